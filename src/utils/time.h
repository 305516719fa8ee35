// A point in time with the zone offset it was given in (RFC 3339 keeps the offset).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};  // the instant
  int32_t offsetSeconds = 0;                              // east of UTC

  // The current time in the host's local zone, from the system clock. Parts that a test needs to
  // stop or move read it through an injected utils::TimeSource (LocalNow) instead.
  static Time Now();
  static Time FromUnixMillis(int64_t ms, int32_t offsetSeconds = 0);
  int64_t UnixMillis() const;
  friend bool operator==(const Time&, const Time&) = default;
};

// The one writer of time texts: every RFC 3339 and date text of the process (bus payloads, JSON
// times, log lines) comes from AppendRFC3339 and AppendDateTime below.
//
//   AppendRFC3339(out, t);                    // 2024-03-05T07:08:09+08:00
//   AppendRFC3339(out, t, Fraction::Nano);    // 2024-03-05T07:08:09.12+08:00 (Z for UTC)
//   AppendRFC3339(out, t, Fraction::Millis);  // 2024-03-05T07:08:09.120+08:00
//   AppendDateTime(out, t, '/');              // 2024/03/05 07:08:09
//
// A Time reaches from 1677 to 2262 only, so its year always has four digits; AppendYear says
// what a year outside 0-9999 would look like, in one place.
enum class Fraction {
  None,    // whole seconds
  Millis,  // always three digits
  Nano,    // up to nine digits, trailing zeros dropped, none for a whole second
};
void AppendRFC3339(std::string& out, const Time& t, Fraction f = Fraction::None);
// The date and the clock of a time in its own offset, "2024-03-05 07:08:09": the date's parts
// joined by `dateSep`, no zone.
void AppendDateTime(std::string& out, const Time& t, char dateSep = '-');
// A year of a date text: four digits from 0 to 9999; beyond, every digit it has, with a minus
// sign before year 0 ("-0001", "10000"), as ISO 8601 writes expanded years.
void AppendYear(std::string& out, int year);

// The same as strings.
std::string FormatRFC3339(const Time& t);      // whole seconds
std::string FormatRFC3339Nano(const Time& t);  // Fraction::Nano (Go's JSON form of a time)
// Parses RFC 3339 (fraction optional, Z or +hh:mm).
Result<Time> ParseRFC3339(std::string_view s);
// Appends the zone offset of RFC 3339: Z for UTC, otherwise +hh:mm or -hh:mm.
void AppendZoneOffset(std::string& out, int32_t offsetSeconds);
// Calendar fields of a time in its own offset.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};
Civil ToCivil(const Time& t);

// Local wall-clock text "2024-03-05 07:08:09", in the time's own offset (AppendDateTime).
std::string FormatLocalDateTime(const Time& t);

// The instant in the host's local zone (the offset in force at that instant).
Time LocalTime(std::chrono::sys_time<std::chrono::nanoseconds> utc);

}  // namespace utils
