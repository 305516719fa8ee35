#include "utils/duration.h"

#include <cstdint>
#include <limits>

namespace utils {

namespace {

Error InvalidDuration(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

// Units in nanoseconds, longest names first so that "ms" is not taken for "m".
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading decimal digits into v; false when the value passes 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction; keeps as many as fit and returns the scale (10^n) of the
// kept digits. Digits beyond what fits are dropped, which only loses sub-nanosecond precision.
size_t LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f = f * 10 + uint64_t(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
  return i;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(InvalidDuration(text));
  // A bare number counts as nanoseconds.
  bool allDigits = true;
  for (char c : s) allDigits = allDigits && IsDigit(c);
  if (allDigits) {
    uint64_t v = 0;
    std::string_view rest = s;
    if (!LeadingInt(rest, v)) return Fail(InvalidDuration(text));
    if (v > (uint64_t{1} << 63) - (neg ? 0 : 1)) return Fail(InvalidDuration(text));
    return Duration(neg ? int64_t(0 - v) : int64_t(v));
  }

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) return Fail(InvalidDuration(text));
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(text));
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = LeadingFraction(s, f, scale) > 0;
    }
    if (!pre && !post) return Fail(InvalidDuration(text));  // "." or ".s"
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) {
      return Fail(Error("time: missing unit in duration \"" + std::string(text) + "\""));
    }
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& x : kUnits) {
      if (x.name == unitName) unit = &x;
    }
    if (!unit) {
      return Fail(Error("time: unknown unit \"" + std::string(unitName) + "\" in duration \"" +
                        std::string(text) + "\""));
    }
    if (v > (uint64_t{1} << 63) / unit->ns) return Fail(InvalidDuration(text));
    v *= unit->ns;
    if (f > 0) {
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > (uint64_t{1} << 63)) return Fail(InvalidDuration(text));
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return Fail(InvalidDuration(text));
  }
  if (neg) return Duration(int64_t(0 - total));
  if (total > uint64_t(std::numeric_limits<int64_t>::max())) return Fail(InvalidDuration(text));
  return Duration(int64_t(total));
}

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped) right-to-left ending
// before w; returns the new start and v without its fraction.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = char(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - uint64_t(n) : uint64_t(n);
  if (u < 1000000000) {
    // Under a second: the largest unit that keeps the integer part non-zero.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace utils
