// Readings of gateway variables: no input may crash the reader, and plain decimal texts must
// read as the C library reads them.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ravo/var_value.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]?(0|[1-9][0-9]*): a leading zero would select the octal form.
bool PlainInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

// [+-]?[0-9]*\.[0-9]*([eE][+-]?[0-9]+)? with at least one mantissa digit.
bool PlainFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto got = service::ParseVarValue(s);
  std::string text(s);  // strtoll and strtod need a terminated text

  if (PlainInteger(s)) {
    errno = 0;
    char* end = nullptr;
    long long want = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size()) return 0;
    if (errno == ERANGE) {
      if (got) std::abort();  // beyond the 64-bit range
    } else if (!got || *got != static_cast<double>(want)) {
      std::abort();
    }
  } else if (PlainFloat(s)) {
    char* end = nullptr;
    double want = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return 0;
    if (std::isinf(want)) {
      if (got) std::abort();  // overflow to infinity is refused
    } else if (got && *got != want) {
      std::abort();
    }
  }
  if (got && !std::isfinite(*got)) std::abort();
  return 0;
}
