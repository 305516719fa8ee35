/*
 * Turns instants into calendar text and back. The writers first split a time into fields with
 * ToCivil, which applies the offset, and then append them digit by digit to the caller's string,
 * so nothing here depends on the C locale. The Format functions only reserve space and call the
 * Append ones. ParseRFC3339 goes the other way: it checks each field, subtracts the offset to get
 * UTC and keeps the offset beside the instant.
 */
#include "utils/time.h"

#include <ctime>

namespace utils {

namespace {

using namespace std::chrono;

// Asks the C library for the host zone's offset at this very instant, so daylight saving is taken
// into account. When the conversion fails, the time is treated as UTC.
int32_t LocalOffset(time_t secs) {
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return int32_t(tm.tm_gmtoff);
}

// Writes the two lowest decimal digits; the % 10 on the tens keeps the character a digit even for
// v above 99.
void Put2(std::string& out, unsigned v) {
  out += char('0' + v / 10 % 10);
  out += char('0' + v % 10);
}

void PutDateTime(std::string& out, const Civil& c, char dateSep, char between) {
  AppendYear(out, c.year);
  out += dateSep;
  Put2(out, c.month);
  out += dateSep;
  Put2(out, c.day);
  out += between;
  Put2(out, c.hour);
  out += ':';
  Put2(out, c.minute);
  out += ':';
  Put2(out, c.second);
}

}  // namespace

void AppendZoneOffset(std::string& out, int32_t offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  out += offsetSeconds < 0 ? '-' : '+';
  // Widened before the sign is flipped, since the magnitude of INT32_MIN does not fit an int32_t.
  // For example -19800 gives 19800, written as 05 and 30 after the minus.
  auto a = unsigned(offsetSeconds < 0 ? -int64_t(offsetSeconds) : offsetSeconds);
  Put2(out, a / 3600);
  out += ':';
  Put2(out, a / 60 % 60);
}

Civil ToCivil(const Time& t) {
  auto local = t.utc + seconds(t.offsetSeconds);
  // floor rounds toward the past, so inDay is never negative, even before 1970: one nanosecond
  // before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto inDay = local - day;
  auto secs = duration_cast<seconds>(inDay);
  Civil c;
  c.year = int(ymd.year());
  c.month = unsigned(ymd.month());
  c.day = unsigned(ymd.day());
  c.hour = unsigned(secs.count() / 3600);
  c.minute = unsigned(secs.count() / 60 % 60);
  c.second = unsigned(secs.count() % 60);
  c.nanos = uint32_t((inDay - secs).count());
  return c;
}

Time Time::Now() { return LocalTime(time_point_cast<nanoseconds>(system_clock::now())); }

// The offset does not shift the instant; it only decides how the time is later shown.
Time Time::FromUnixMillis(int64_t ms, int32_t offsetSeconds) {
  Time t;
  t.utc = sys_time<nanoseconds>(milliseconds(ms));
  t.offsetSeconds = offsetSeconds;
  return t;
}

// Floors instead of truncating toward zero: one nanosecond before the epoch gives -1, not 0.
int64_t Time::UnixMillis() const { return floor<milliseconds>(utc.time_since_epoch()).count(); }

Time LocalTime(std::chrono::sys_time<std::chrono::nanoseconds> utc) {
  Time t;
  t.utc = utc;
  t.offsetSeconds = LocalOffset(time_t(floor<seconds>(utc.time_since_epoch()).count()));
  return t;
}

void AppendYear(std::string& out, int year) {
  // Widened first: the magnitude of INT_MIN does not fit an int.
  int64_t y = year;
  if (y < 0) {
    out += '-';
    y = -y;
  }
  if (y > 9999) {
    char digits[20];
    int n = 0;
    // Collects the digits from the last to the first; the loop below writes them back in reading
    // order.
    for (; y > 0; y /= 10) digits[n++] = char('0' + y % 10);
    while (n > 0) out += digits[--n];
    return;
  }
  // The century and the rest, each padded to two digits: 2024 is 20 and 24, 7 is 00 and 07.
  Put2(out, unsigned(y / 100));
  Put2(out, unsigned(y % 100));
}

void AppendRFC3339(std::string& out, const Time& t, Fraction f) {
  const Civil c = ToCivil(t);
  PutDateTime(out, c, '-', 'T');
  switch (f) {
    case Fraction::None:
      break;
    case Fraction::Millis: {
      // Cut, not rounded: 999999999 ns gives .999, so the fraction never carries into the second
      // already written.
      const unsigned ms = c.nanos / 1000000;
      out += '.';
      out += char('0' + ms / 100);
      out += char('0' + ms / 10 % 10);
      out += char('0' + ms % 10);
      break;
    }
    case Fraction::Nano:
      if (c.nanos != 0) {
        char digits[9];
        uint32_t n = c.nanos;
        // Fills all nine places from the right, which keeps leading zeros: 5000000 becomes
        // 005000000 and is then trimmed to 005.
        for (int i = 8; i >= 0; --i) {
          digits[i] = char('0' + n % 10);
          n /= 10;
        }
        int len = 9;
        while (digits[len - 1] == '0') --len;  // stops at a non-zero digit: nanos != 0
        out += '.';
        out.append(digits, size_t(len));
      }
      break;
  }
  AppendZoneOffset(out, t.offsetSeconds);
}

void AppendDateTime(std::string& out, const Time& t, char dateSep) {
  PutDateTime(out, ToCivil(t), dateSep, ' ');
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out, t);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendRFC3339(out, t, Fraction::Nano);
  return out;
}

std::string FormatLocalDateTime(const Time& t) {
  std::string out;
  out.reserve(19);
  AppendDateTime(out, t);
  return out;
}

namespace {

// Reads exactly n digits at `at`, with no sign or space allowed. The length is checked first, so
// callers may pass a position past the end. On failure v may be unset or hold a partial number.
bool Digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

Error ParseError(std::string_view s, std::string_view why) {
  return Error("parsing time \"" + std::string(s) + "\": " + std::string(why));
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // The size test comes first because the separators are indexed directly. 20 is the shortest
  // valid text: 19 characters of date and clock plus Z.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(ParseError(s, "not RFC 3339 (want 2006-01-02T15:04:05Z07:00)"));
  }
  if (month < 1 || month > 12) return Fail(ParseError(s, "month out of range"));
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // ok() knows the length of each month and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return Fail(ParseError(s, "day out of range"));
  if (hour > 23) return Fail(ParseError(s, "hour out of range"));
  if (minute > 59) return Fail(ParseError(s, "minute out of range"));
  // A leap second written as :60 is refused too.
  if (second > 59) return Fail(ParseError(s, "second out of range"));
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000000 ns, the next a tenth of that: .12 gives 120000000. After
      // nine digits scale is 0, so further digits are accepted but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return Fail(ParseError(s, "missing fraction digits"));
  }
  int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The order matters: each index is known to be inside the text before it is read.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om)) {
      return Fail(ParseError(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(ParseError(s, "zone offset out of range"));
    // East is positive: -05:30 gives -19800. It is subtracted from the local clock below to reach
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Fail(ParseError(s, "missing zone offset"));
  }
  // i now stands just after the zone, so anything left over makes the whole text invalid.
  if (i != s.size()) return Fail(ParseError(s, "extra text after the zone offset"));
  // The instant is held in 64-bit nanoseconds (years 1678 to 2262); refuse what does not fit
  // rather than wrap around to another date.
  int64_t secs = (sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset))
                     .time_since_epoch()
                     .count();
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return Fail(ParseError(s, "year out of range"));
  }
  Time t;
  t.utc = sys_time<nanoseconds>(nanoseconds(ns));
  t.offsetSeconds = offset;
  return t;
}

}  // namespace utils
