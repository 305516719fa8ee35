// A point in time with the zone offset it was given in (RFC 3339 keeps the offset).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};  // the instant
  int32_t offsetSeconds = 0;                              // east of UTC

  // The current time in the host's local zone.
  static Time Now();
  static Time FromUnixMillis(int64_t ms, int32_t offsetSeconds = 0);
  int64_t UnixMillis() const;
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with whole seconds: 2024-03-05T07:08:09+08:00, or ...Z for a zero offset.
std::string FormatRFC3339(const Time& t);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped (JSON form of a time).
std::string FormatRFC3339Nano(const Time& t);
// Parses RFC 3339 (fraction optional, Z or +hh:mm).
Result<Time> ParseRFC3339(std::string_view s);
// Appends the FormatRFC3339Nano text to out (no temporary string).
void AppendRFC3339Nano(std::string& out, const Time& t);
// Appends the zone offset of RFC 3339: Z for UTC, otherwise +hh:mm or -hh:mm.
void AppendZoneOffset(std::string& out, int32_t offsetSeconds);
// Calendar fields of a time in its own offset.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};
Civil ToCivil(const Time& t);

// Local wall-clock text "2024-03-05 07:08:09", in the time's own offset.
std::string FormatLocalDateTime(const Time& t);

// The instant in the host's local zone (the offset in force at that instant).
Time LocalTime(std::chrono::sys_time<std::chrono::nanoseconds> utc);

// Replaces the clock behind Time::Now, for tests that need a fixed or stepped time; an empty
// function restores the real clock. Safe to call while other threads read the time.
using NowFunc = std::function<Time()>;
void SetNowForTest(NowFunc now);

}  // namespace utils
