// Pieces of the line forms, shared by the logger and its tests.
#pragma once

#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

// JSON string with quotes: \" \\ \n \r \t, other control bytes as \u00XX, U+2028 and U+2029
// escaped, invalid UTF-8 as \ufffd; everything else (<, >, & and non-ASCII) as it is.
void AppendJsonString(std::string& out, std::string_view s);

// A key or value of a key=value line: bare when it is safe, otherwise quoted with escapes.
void AppendTextString(std::string& out, std::string_view s);
// Whether a key=value text needs quotes: empty, a space, '=', '"', a control character, a
// non-printable or space character outside ASCII, or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// A float64 in the shortest %g form: exponent form below 1e-4 and from 1e+06 on (1e+06,
// 1.5e-05), plain digits otherwise; NaN, +Inf, -Inf.
std::string GoFloatText(double v);

// The output InitLogger writes to for these settings.
SinkPtr OutputFor(const Config& cfg);

}  // namespace logger
