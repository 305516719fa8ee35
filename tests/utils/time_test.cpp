// Time text forms, parsing and the current time.
#include "utils/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace std::chrono;

// The day and time are UTC. The offset, in seconds east of UTC, is only carried along and never
// added to the instant, so the tests can check that the formatters apply it.
utils::Time At(sys_days day, nanoseconds inDay, int32_t offset) {
  return utils::Time{day + inDay, offset};
}

TEST(Time, FormatsInItsOwnOffset) {
  // 2024-03-04T23:08:09.120Z seen from +08:00 is the next day.
  auto t = At(2024y / March / 4, 23h + 8min + 9s + 120ms, 8 * 3600);
  EXPECT_EQ(utils::FormatRFC3339(t), "2024-03-05T07:08:09+08:00");
  // The Nano form drops trailing zeros from the fraction, so 120 ms is written .12, and a whole
  // second has no fraction at all.
  EXPECT_EQ(utils::FormatRFC3339Nano(t), "2024-03-05T07:08:09.12+08:00");
  EXPECT_EQ(utils::FormatLocalDateTime(t), "2024-03-05 07:08:09");

  auto z = At(1970y / January / 1, 0s, 0);
  EXPECT_EQ(utils::FormatRFC3339(z), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utils::FormatRFC3339Nano(z), "1970-01-01T00:00:00Z");

  // One second past midnight UTC less nine and a half hours is 14:30:01 on the day before. The
  // sign covers hours and minutes together, so -34200 seconds reads -09:30.
  auto west = At(2023y / December / 31, 1s, -(9 * 3600 + 30 * 60));
  EXPECT_EQ(utils::FormatRFC3339Nano(west), "2023-12-30T14:30:01-09:30");
  // The count since 1970 is negative here, yet the fraction still counts upwards from the whole
  // second below it: 1 ns after 20:17:00 ends in .000000001.
  auto before1970 = At(1969y / July / 20, 20h + 17min + 1ns, 0);
  EXPECT_EQ(utils::FormatRFC3339Nano(before1970), "1969-07-20T20:17:00.000000001Z");
}

// Every text form of a time, as the bus payloads (whole seconds, Nano) and the log lines (Nano in
// JSON lines, Millis in text lines, the plain date before the logger is set up) write it.
TEST(Time, TextForms) {
  struct Case {
    sys_time<nanoseconds> utc;
    int32_t offset;
    const char* seconds;
    const char* nano;
    const char* millis;
    const char* plain;
  };
  // Most rows share this instant, so that they differ only in the fraction or the offset under
  // test.
  const auto base = sys_days(2024y / March / 5) + 7h + 8min + 9s;
  const Case cases[] = {
      {base, 0, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000Z",
       "2024/03/05 07:08:09"},
      {base + 120ms, 0, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.12Z",
       "2024-03-05T07:08:09.120Z", "2024/03/05 07:08:09"},
      {base + 1ns, 0, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000000001Z",
       "2024-03-05T07:08:09.000Z", "2024/03/05 07:08:09"},
      {base + 999999999ns, 0, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.999999999Z",
       "2024-03-05T07:08:09.999Z", "2024/03/05 07:08:09"},
      {base, 8 * 3600, "2024-03-05T15:08:09+08:00", "2024-03-05T15:08:09+08:00",
       "2024-03-05T15:08:09.000+08:00", "2024/03/05 15:08:09"},
      {base + 5ms, -(5 * 3600 + 1800), "2024-03-05T01:38:09-05:30", "2024-03-05T01:38:09.005-05:30",
       "2024-03-05T01:38:09.005-05:30", "2024/03/05 01:38:09"},
      // The offset moves the date across a year and a leap day.
      {sys_days(2023y / December / 31) + 23h + 30min, 3600, "2024-01-01T00:30:00+01:00",
       "2024-01-01T00:30:00+01:00", "2024-01-01T00:30:00.000+01:00", "2024/01/01 00:30:00"},
      {sys_days(2024y / March / 1) + 30min, -3600, "2024-02-29T23:30:00-01:00",
       "2024-02-29T23:30:00-01:00", "2024-02-29T23:30:00.000-01:00", "2024/02/29 23:30:00"},
      // Before 1970 and the ends of the years a Time can hold.
      {sys_days(1969y / July / 20) + 20h + 17min + 1ns, 0, "1969-07-20T20:17:00Z",
       "1969-07-20T20:17:00.000000001Z", "1969-07-20T20:17:00.000Z", "1969/07/20 20:17:00"},
      {sys_days(1678y / January / 1), 0, "1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z",
       "1678-01-01T00:00:00.000Z", "1678/01/01 00:00:00"},
      {sys_days(2262y / January / 1) - 1ns, 14 * 3600, "2262-01-01T13:59:59+14:00",
       "2262-01-01T13:59:59.999999999+14:00", "2262-01-01T13:59:59.999+14:00",
       "2262/01/01 13:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nano);
    const utils::Time t{c.utc, c.offset};
    // The Append functions add to the text they are given, so each form needs its own empty
    // string.
    std::string seconds, nano, millis, plain;
    utils::AppendRFC3339(seconds, t);
    utils::AppendRFC3339(nano, t, utils::Fraction::Nano);
    // Millis has three digits even for a whole second, and it cuts rather than rounds: 999999999
    // ns gives .999 and 1 ns gives .000. Rounding up would have to carry into the seconds.
    utils::AppendRFC3339(millis, t, utils::Fraction::Millis);
    // This form has neither fraction nor offset, but its date and time are still shifted by the
    // offset: 07:08:09 UTC at +08:00 reads 15:08:09.
    utils::AppendDateTime(plain, t, '/');
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(nano, c.nano);
    EXPECT_EQ(millis, c.millis);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(utils::FormatRFC3339(t), c.seconds);
    EXPECT_EQ(utils::FormatRFC3339Nano(t), c.nano);
  }
}

// Years outside 0-9999 cannot come from a Time, but the rule for them is the writer's own:
// ISO 8601's expanded form, never a shorter or wrapped year.
TEST(Time, YearsOutsideFourDigits) {
  struct Case {
    int year;
    const char* text;
  };
  const Case cases[] = {
      {std::numeric_limits<int>::min(), "-2147483648"},
      {-10000, "-10000"},
      {-9999, "-9999"},
      {-1, "-0001"},
      {0, "0000"},
      {1, "0001"},
      {999, "0999"},
      {9999, "9999"},
      {10000, "10000"},
      {std::numeric_limits<int>::max(), "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    // Starting from a non-empty text shows that the year is appended and does not replace what is
    // there.
    std::string out = "x";
    // The sign is not one of the four padded digits, so -1 becomes -0001. The smallest int has no
    // positive counterpart in an int, so its digits cannot be had by plain negation.
    utils::AppendYear(out, c.year);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(Time, UnixMillis) {
  // The count is milliseconds since 1970 in UTC, here 23:08:09.120 on March 4. The offset of 3600
  // only moves the text, to 00:08:09 the next day.
  auto t = utils::Time::FromUnixMillis(1709593689120, 3600);
  EXPECT_EQ(t.UnixMillis(), 1709593689120);
  EXPECT_EQ(utils::FormatRFC3339Nano(t), "2024-03-05T00:08:09.12+01:00");
  EXPECT_EQ(utils::Time::FromUnixMillis(-1).UnixMillis(), -1);
  utils::Time sub{sys_time<nanoseconds>(nanoseconds(-1)), 0};
  // Division that truncates towards zero would give 0 for -1 ns, putting the instant in the wrong
  // millisecond.
  EXPECT_EQ(sub.UnixMillis(), -1);  // floors, like a wall clock
}

TEST(Time, ParseRoundTripsAndRejects) {
  // These inputs are already in the form the Nano writer produces, so parsing and formatting must
  // give back the same text. One with a fraction such as .50 would come back as .5.
  for (std::string_view s :
       {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09.5+08:00",
        "2024-02-29T23:59:59.999999999-05:30", "1678-01-01T00:00:00Z", "2262-01-01T00:00:00Z"}) {
    SCOPED_TRACE(s);
    auto t = utils::ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(utils::FormatRFC3339Nano(*t), s);
  }
  auto t = utils::ParseRFC3339("2024-03-05T07:08:09.123+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->UnixMillis(), 1709593689123);
  EXPECT_EQ(t->offsetSeconds, 8 * 3600);
  // Besides broken syntax, the list has fields out of range (month 13, hour 24, minute 60), a day
  // that 2023 lacks, and well-formed dates in years that the nanosecond count cannot hold.
  for (std::string_view s :
       {"", "2024-03-05", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
        "2023-02-29T07:08:09Z", "2024-03-05T24:00:00Z", "2024-03-05T07:60:09Z",
        "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09+0800", "2024-03-05T07:08:09Zjunk",
        "0001-01-01T00:00:00Z", "2263-01-01T00:00:00Z"}) {
    SCOPED_TRACE(s);
    auto r = utils::ParseRFC3339(s);
    // This has to stop the test on failure, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("parsing time \"")) << r.error().Text();
  }
}

TEST(Time, NowCarriesTheHostsOffset) {
  auto now = utils::Time::Now();
  // The expected offset is looked up for the instant held in now, not for a second reading of the
  // clock, so a change of the zone's offset between two readings cannot fail the test.
  EXPECT_EQ(now.offsetSeconds, utils::LocalTime(now.utc).offsetSeconds);
}

}  // namespace
