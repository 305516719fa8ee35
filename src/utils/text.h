// Text helpers shared by every part: UTF-8 decoding, JSON string escaping, ASCII case folding.
//
//   std::string out;
//   utils::AppendJsonString(out, "a<b\n", utils::JsonMarkup::Escape);  // "a\u003cb\n"
//   utils::AppendJsonString(out, "a<b\n", utils::JsonMarkup::Keep);    // "a<b\n"
//   utils::EqualFold("Password", "password");                          // true
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// What DecodeRune gives for a byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kBadRune = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at s[i] (i < s.size()) and sets width to its length. Overlong
// forms, surrogates, values above U+10FFFF and cut-off sequences are invalid: they give kBadRune
// with a width of 1, so that a caller steps over one byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& width);

// How a JSON string writes <, > and &.
enum class JsonMarkup : uint8_t {
  Escape,  // as \u003c, \u003e, \u0026: the bus payloads, safe to embed in an HTML page
  Keep,    // as they are: the JSON log lines
};

// Appends s as a JSON string with its quotes: \" \\ \n \r \t, other control bytes as \u00XX,
// U+2028 and U+2029 escaped (they end lines in JavaScript), invalid UTF-8 replaced by \ufffd;
// <, > and & by markup; everything else, valid UTF-8 included, as it is.
void AppendJsonString(std::string& out, std::string_view s, JsonMarkup markup);

// The head of s for a log line: at most `max` bytes, cut back to the start of a UTF-8 sequence
// so that a multi-byte character is never split. Long outside input is shown by its head and
// its size.
std::string_view Head(std::string_view s, size_t max);

// ASCII case folding: only A-Z and a-z are matched across case, whatever the C locale says.
bool EqualFold(std::string_view a, std::string_view b);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

}  // namespace utils
