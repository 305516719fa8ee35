#include "driver/convert/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace convert {

using Int = Decimal::Int;

namespace {

constexpr int kTablePowers = 39;  // 10^0 .. 10^38 fit in 128 bits and so stay inline

const std::array<Int, kTablePowers>& PowerTable() {
  static const std::array<Int, kTablePowers> t = [] {
    std::array<Int, kTablePowers> a;
    a[0] = 1;
    for (int i = 1; i < kTablePowers; ++i) a[i] = a[i - 1] * 10;
    return a;
  }();
  return t;
}

// 10^n for n >= 0.
Int Pow10(int64_t n) {
  if (n < kTablePowers) return PowerTable()[n];
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

// Multiplies x by 10^n in place (n >= 0).
void ScaleUp(Int& x, int64_t n) {
  if (n <= 0) return;
  if (n < kTablePowers) {
    x *= PowerTable()[n];
  } else {
    x *= Pow10(n);
  }
}

// |q| rounded half away from zero: q = num / den with a remainder, num and den positive.
Int DivRoundHalfUp(const Int& num, const Int& den) {
  Int q, r;
  boost::multiprecision::divide_qr(num, den, q, r);
  r <<= 1;
  if (r >= den) ++q;
  return q;
}

// An upper bound of the count of decimal digits of |x| (x != 0).
int64_t DigitsUpperBound(const Int& x) {
  auto msb = static_cast<int64_t>(boost::multiprecision::msb(Int(abs(x))));
  return msb * 30103 / 100000 + 2;
}

// Parses the shortest scientific text of a float ("-1.25e-03") into coefficient and exponent.
template <class F>
Decimal FromShortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t epos = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  bool neg = sci[0] == '-';
  int64_t coef = 0;
  int fracDigits = 0;
  bool afterPoint = false;
  for (size_t i = neg ? 1 : 0; i < epos; ++i) {
    if (sci[i] == '.') {
      afterPoint = true;
      continue;
    }
    coef = coef * 10 + (sci[i] - '0');
    if (afterPoint) ++fracDigits;
  }
  return Decimal(Int(neg ? -coef : coef), int64_t{exp10} - fracDigits);
}

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

Decimal::Decimal(Int coefficient, int64_t exponent)
    : coef_(std::move(coefficient)), exp_(exponent) {
  Canonical();
}

Decimal Decimal::FromInt64(int64_t v) { return Decimal(Int(v), 0); }
Decimal Decimal::FromUint64(uint64_t v) { return Decimal(Int(v), 0); }

std::optional<Decimal> Decimal::FromFloat64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Whole numbers below 2^53 are their own shortest form; skip the digit generation.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return FromInt64(static_cast<int64_t>(v));
  }
  return FromShortest(v);
}

std::optional<Decimal> Decimal::FromFloat32(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  return FromShortest(v);
}

Decimal Decimal::Add(const Decimal& b) const {
  if (b.IsZero()) return *this;
  if (IsZero()) return b;
  if (exp_ == b.exp_) return Decimal(coef_ + b.coef_, exp_);
  if (exp_ > b.exp_) {
    Int x = coef_;
    ScaleUp(x, exp_ - b.exp_);
    x += b.coef_;
    return Decimal(std::move(x), b.exp_);
  }
  Int y = b.coef_;
  ScaleUp(y, b.exp_ - exp_);
  y += coef_;
  return Decimal(std::move(y), exp_);
}

Decimal Decimal::Sub(const Decimal& b) const {
  Decimal nb;
  nb.coef_ = -b.coef_;
  nb.exp_ = b.exp_;
  return Add(nb);
}

Decimal Decimal::Mul(const Decimal& b) const {
  if (IsZero() || b.IsZero()) return Decimal();
  return Decimal(coef_ * b.coef_, exp_ + b.exp_);
}

Decimal Decimal::Div(const Decimal& b) const {
  if (b.IsZero() || IsZero()) return Decimal();
  // coef_*10^exp_ / (b.coef_*10^b.exp_) = (coef_ / b.coef_) * 10^(exp_-b.exp_); the quotient
  // is wanted as an integer count of 10^-16.
  int64_t k = exp_ - b.exp_ + kDivisionPrecision;
  Int num = abs(coef_);
  Int den = abs(b.coef_);
  if (k >= 0) {
    ScaleUp(num, k);
  } else {
    ScaleUp(den, -k);
  }
  Int q = DivRoundHalfUp(num, den);
  if (coef_.sign() * b.coef_.sign() < 0) q = -q;
  return Decimal(std::move(q), -kDivisionPrecision);
}

Decimal Decimal::Round(int32_t n) const {
  int64_t target = -int64_t{n};
  if (IsZero() || exp_ >= target) return *this;  // already at n places or fewer
  int64_t shift = target - exp_;
  // Every digit goes: the value is below half a unit of the n-th place.
  if (shift >= DigitsUpperBound(coef_)) return Decimal();
  Int q = DivRoundHalfUp(abs(coef_), Pow10(shift));
  if (coef_.sign() < 0) q = -q;
  return Decimal(std::move(q), target);
}

int Decimal::Cmp(const Decimal& b) const {
  int sa = coef_.sign(), sb = b.coef_.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int c;
  if (exp_ == b.exp_) {
    c = coef_.compare(b.coef_);
  } else if (exp_ > b.exp_) {
    Int x = coef_;
    ScaleUp(x, exp_ - b.exp_);
    c = x.compare(b.coef_);
  } else {
    Int y = b.coef_;
    ScaleUp(y, b.exp_ - exp_);
    c = coef_.compare(y);
  }
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double Decimal::ToFloat64() const {
  if (IsZero()) return 0.0;
  Int mag = abs(coef_);
  bool neg = coef_.sign() < 0;
  // Exact fast path: both the coefficient and the power of ten are exact doubles, and a single
  // IEEE multiplication or division rounds correctly.
  if (mag <= (int64_t{1} << 53) && exp_ >= -22 && exp_ <= 22) {
    double c = static_cast<double>(static_cast<int64_t>(mag));
    double r = exp_ >= 0 ? c * kExactPowers[exp_] : c / kExactPowers[-exp_];
    return neg ? -r : r;
  }
  char buf[96];
  char* p = buf;
  char* end = buf + sizeof buf;
  std::string big;
  if (mag <= std::numeric_limits<uint64_t>::max()) {
    p = std::to_chars(p, end, static_cast<uint64_t>(mag)).ptr;
  } else if (boost::multiprecision::msb(mag) < 128) {
    // Up to 39 digits: three chunks of 19 digits, formatted without leaving the stack.
    static const Int kChunk = PowerTable()[19];
    uint64_t chunks[3];
    int n = 0;
    Int q, r, rest = mag;
    while (rest != 0) {
      boost::multiprecision::divide_qr(rest, kChunk, q, r);
      chunks[n++] = static_cast<uint64_t>(r);
      rest = q;
    }
    p = std::to_chars(p, end, chunks[n - 1]).ptr;
    for (int i = n - 2; i >= 0; --i) {
      char tmp[20];
      char* t = std::to_chars(tmp, tmp + sizeof tmp, chunks[i]).ptr;
      for (auto pad = 19 - (t - tmp); pad > 0; --pad) *p++ = '0';
      p = std::copy(tmp, t, p);
    }
  } else {
    big = mag.str();
  }
  if (big.empty()) {
    *p++ = 'e';
    p = std::to_chars(p, end, exp_).ptr;
  } else {
    big += 'e';
    big += std::to_string(exp_);
  }
  const char* first = big.empty() ? buf : big.data();
  const char* last = big.empty() ? p : big.data() + big.size();
  double v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of the float range: infinity when the magnitude is large, zero when it is tiny.
    int64_t digits = static_cast<int64_t>(boost::multiprecision::msb(mag)) * 30103 / 100000 + 1;
    v = digits + exp_ > 0 ? HUGE_VAL : 0.0;
  }
  return neg ? -v : v;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits = Int(abs(coef_)).str();
  std::string out;
  if (coef_.sign() < 0) out += '-';
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  auto frac = static_cast<size_t>(-exp_);
  if (digits.size() > frac) {
    out.append(digits, 0, digits.size() - frac);
    out += '.';
    out.append(digits, digits.size() - frac);
  } else {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  }
  // Trailing fraction zeros say nothing about the value.
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace convert
