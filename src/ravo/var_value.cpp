#include "ravo/var_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "utils/number_text.h"

namespace service {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

utils::Error syntaxError(std::string_view fn, std::string_view s) {
  return utils::ParseError(fn, s, utils::NumberFault::Syntax, utils::QuoteInput::AsIs);
}
utils::Error rangeError(std::string_view fn, std::string_view s) {
  return utils::ParseError(fn, s, utils::NumberFault::Range, utils::QuoteInput::AsIs);
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

utils::Result<int64_t> ParseVarInt(std::string_view s0) {
  constexpr std::string_view fn = "ParseInt";
  if (s0.empty()) return utils::Fail(syntaxError(fn, s0));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return utils::Fail(syntaxError(fn, s0));
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // A bare "0" leaves no digits after its octal prefix: it is zero.
  auto n = digits.empty() ? std::expected<uint64_t, utils::NumberFault>(0)
                          : utils::ParseDigits(digits, base, /*skipUnderscores=*/true);
  if (!n && n.error() == utils::NumberFault::Syntax) return utils::Fail(syntaxError(fn, s0));
  if (digits.find('_') != std::string_view::npos && !underscoreOK(s)) {
    return utils::Fail(syntaxError(fn, s0));
  }
  if (!n) return utils::Fail(rangeError(fn, s0));
  auto v = utils::SignedInt64(neg, *n);
  if (!v) return utils::Fail(rangeError(fn, s0));
  return *v;
}

utils::Result<double> ParseVarFloat(std::string_view s) {
  constexpr std::string_view fn = "ParseFloat";
  // Check the whole text against the grammar first; the conversion below only sees valid
  // numbers with the underscores removed.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return utils::Fail(syntaxError(fn, s));
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return utils::Fail(syntaxError(fn, s));
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return utils::Fail(syntaxError(fn, s));  // a hexadecimal float needs its p exponent
  }
  if (i != s.size()) return utils::Fail(syntaxError(fn, s));
  if (underscores && !underscoreOK(s)) return utils::Fail(syntaxError(fn, s));

  if (!hex && !underscores) {
    // Plain decimal text, the usual reading: the standard conversion rounds exactly as strtod
    // and needs no terminated copy. Out of range (either way) is decided by strtod below.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    double v = 0;
    auto r = std::from_chars(first, s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  char small[64];
  std::string large;
  char* buf = small;
  if (s.size() >= sizeof(small)) {
    large.resize(s.size() + 1);
    buf = large.data();
  }
  size_t n = 0;
  for (char c : s) {
    if (c != '_') buf[n++] = c;
  }
  buf[n] = '\0';
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf, &end);
  if (end != buf + n) return utils::Fail(syntaxError(fn, s));
  // Underflow towards zero keeps the rounded value; only overflow is refused.
  if (errno == ERANGE && std::isinf(v)) return utils::Fail(rangeError(fn, s));
  return v;
}

utils::Result<double> ParseVarValue(std::string_view s) {
  if (s.find('.') == std::string_view::npos) {
    auto i = ParseVarInt(s);
    if (!i) return utils::Fail(i.error());
    return static_cast<double>(*i);
  }
  return ParseVarFloat(s);
}

}  // namespace service
