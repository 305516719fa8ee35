// Duration text both ways.
#include "utils/duration.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using utils::Duration;

// Units add up, so "1m30s" is 60 s + 30 s = 90 s, and a number may lack digits on one side of its
// point (".5s", "1.s").
TEST(Duration, Parse) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  // The last two rows are the ends of the signed 64-bit range. The minimum lies one nanosecond
  // further from zero than the maximum, so negating a parsed positive count cannot reach it
  // without extra care.
  const Case cases[] = {
      {"0", 0ns},
      {"5", 5ns},  // a bare number is nanoseconds
      {"-5", -5ns},
      {"0s", 0ns},
      {"60s", 60s},
      {"+60s", 60s},
      {"-1.5s", -1500ms},
      {"1m30s", 90s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},  // micro sign
      {"2\xCE\xBCs", 2us},  // Greek mu
      {"10ns", 10ns},
      {"1.000000001s", 1s + 1ns},
      {"0.1h", 6min},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = utils::ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->count(), c.want.count());
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string text;
  };
  // A unit runs up to the next digit or point, so "1s-2s" reports "s-". The last rows overflow and
  // must fail instead of wrapping: 2562048h is the first whole hour past the maximum, and
  // 9223372036854775808 is 2^63, one past the largest count.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775808", R"(time: invalid duration "9223372036854775808")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = utils::ParseDuration(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.text);
  }
}

// Below one second a single unit carries the fraction (1500ns is 1.5 microseconds). From one
// minute up the smaller units appear even when zero, as in "2h0m0s".
TEST(Duration, Format) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {2us, "2\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {1ms + 1ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(utils::FormatDuration(c.in), c.want);
    // The text must parse back to the same count, at both ends of the range too.
    auto back = utils::ParseDuration(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), c.in.count());
  }
}

}  // namespace
