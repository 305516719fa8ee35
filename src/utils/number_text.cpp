#include "utils/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class F>
ShortestDigits ShortestOf(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // [-]d[.ddd]e(+|-)xx[x]: the exponent is read from the end, the digits from the front.
  const char* end = res.ptr;
  const char* e = end;
  int exp = 0;
  int scale = 1;
  while (*--e != '+' && *e != '-') {
    exp += (*e - '0') * scale;
    scale *= 10;
  }
  ShortestDigits d{};
  d.exp10 = *e == '-' ? -exp : exp;
  --e;  // the 'e'
  d.negative = buf[0] == '-';
  for (const char* p = buf + (d.negative ? 1 : 0); p < e; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  return d;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
// a * 10^k stays below 2^51 for a below kScaledBelow[k].
constexpr double kScaledBelow[] = {2.25e15, 2.25e14, 2.25e13, 2.25e12, 2.25e11,
                                   2.25e10, 2.25e9,  2.25e8,  2.25e7};

// Most readings are short decimals (1853.646, 46.34, 826266173). For those, the digits come from
// one multiplication: a = |v| is scaled by the largest 10^k (k <= 8) that keeps a * 10^k below
// 2^51, and m = round(a * 10^k) is tried.
//  - m / 10^k == a (both exact doubles, so the division rounds correctly, as reading the text
//    m e-k would) proves that the decimal m e-k reads back as v.
//  - At that size one unit of a, times 10^k, is below 1/2, so at most one decimal with k places
//    reads back as v, and the rounding error of the product (at most 1/8) cannot make round()
//    miss it. Any decimal with k places or fewer that reads back as v is therefore m e-k, and
//    the shortest digits are m's without its trailing zeros, as the general algorithm gives.
// Anything else (more than k places, very small, very large) takes the general path.
bool ShortDecimal(double v, ShortestDigits& d) {
  const double a = std::fabs(v);
  if (!(a < kScaledBelow[0]) || !(a >= 1e-300)) return false;
  int k = 8;
  while (a >= kScaledBelow[k]) --k;
  const double s = a * kPow10[k];
  const double m = std::nearbyint(s);
  if (m == 0 || std::fabs(s - m) > 0.375 || m / kPow10[k] != a) return false;
  char text[24];
  auto r = std::to_chars(text, text + sizeof text, uint64_t(m));
  const int len = int(r.ptr - text);
  int count = len;
  while (count > 1 && text[count - 1] == '0') --count;
  d = ShortestDigits{};
  std::copy(text, text + count, d.digits);
  d.count = count;
  d.exp10 = len - 1 - k;
  d.negative = std::signbit(v);
  return true;
}

template <class F>
void AppendFloatImpl(std::string& out, F v, const FloatLayout& layout) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  const ShortestDigits d = Shortest(v);
  if (d.negative) out += '-';
  if (d.exp10 < layout.plainFrom || d.exp10 >= layout.plainBelow) {
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, size_t(d.count - 1));
    }
    out += 'e';
    out += d.exp10 < 0 ? '-' : '+';
    char exp[12];
    auto r = std::to_chars(exp, exp + sizeof exp, d.exp10 < 0 ? -d.exp10 : d.exp10);
    for (auto n = r.ptr - exp; n < layout.exponentDigits; ++n) out += '0';
    out.append(exp, size_t(r.ptr - exp));
    return;
  }
  int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out.append(d.digits, size_t(d.count));
  } else if (point >= d.count) {
    out.append(d.digits, size_t(d.count));
    out.append(size_t(point - d.count), '0');
  } else {
    out.append(d.digits, size_t(point));
    out += '.';
    out.append(d.digits + point, size_t(d.count - point));
  }
}

}  // namespace

ShortestDigits Shortest(double v) {
  ShortestDigits d;
  if (ShortDecimal(v, d)) return d;
  return ShortestOf(v);
}
ShortestDigits Shortest(float v) { return ShortestOf(v); }

void AppendFloat(std::string& out, double v, const FloatLayout& layout) {
  AppendFloatImpl(out, v, layout);
}
void AppendFloat(std::string& out, float v, const FloatLayout& layout) {
  AppendFloatImpl(out, v, layout);
}

std::string_view FaultText(NumberFault fault) {
  return fault == NumberFault::Syntax ? "invalid syntax" : "value out of range";
}

std::expected<uint64_t, NumberFault> ParseDigits(std::string_view digits, unsigned base,
                                                 bool skipUnderscores) {
  uint64_t n = 0;
  bool any = false;
  bool overflow = false;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = unsigned(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = unsigned(c - 'A') + 10;
    } else if (c == '_' && skipUnderscores) {
      continue;
    } else {
      return std::unexpected(NumberFault::Syntax);
    }
    if (d >= base) return std::unexpected(NumberFault::Syntax);
    any = true;
    if (overflow) continue;  // the rest still has to be digits
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (!any) return std::unexpected(NumberFault::Syntax);
  if (overflow) return std::unexpected(NumberFault::Range);
  return n;
}

std::expected<int64_t, NumberFault> SignedInt64(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
  if (negative ? magnitude > kMinMagnitude : magnitude >= kMinMagnitude) {
    return std::unexpected(NumberFault::Range);
  }
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

std::expected<int64_t, NumberFault> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseDigits(s, 10);
  if (!magnitude) return std::unexpected(magnitude.error());
  return SignedInt64(negative, *magnitude);
}

Error ParseError(std::string_view func, std::string_view input, NumberFault fault,
                 QuoteInput quote) {
  std::string text = "strconv.";
  text += func;
  text += ": parsing \"";
  if (quote == QuoteInput::AsIs) {
    text += input;
  } else {
    for (char ch : input) {
      auto c = uint8_t(ch);
      switch (c) {
        case '"':
          text += "\\\"";
          break;
        case '\\':
          text += "\\\\";
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            text += "\\x";
            text += kHexDigits[c >> 4];
            text += kHexDigits[c & 0x0F];
          } else {
            text += ch;
          }
      }
    }
  }
  text += "\": ";
  text += FaultText(fault);
  return Error(std::move(text));
}

}  // namespace utils
