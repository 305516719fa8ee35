// Duration text: "60s", "1m30s", "1.5h", "300ms", "2us" / "2µs", "10ns"; a plain number is
// nanoseconds. FormatDuration writes the same form (0s, 1.5s, 1m30s, 2h0m0s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace utils
