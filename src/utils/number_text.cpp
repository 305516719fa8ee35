#include "utils/number_text.h"

#include <charconv>
#include <cmath>

namespace utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class F>
ShortestDigits ShortestOf(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));  // [-]d[.ddd]e(+|-)xx[x]
  size_t epos = sci.find('e');
  ShortestDigits d{};
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  d.exp10);
  d.negative = sci[0] == '-';
  for (size_t i = d.negative ? 1 : 0; i < epos; ++i) {
    if (sci[i] != '.') d.digits[d.count++] = sci[i];
  }
  return d;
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

ShortestDigits Shortest(double v) { return ShortestOf(v); }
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
