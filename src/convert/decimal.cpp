#include "convert/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include "utils/number_text.h"

namespace convert {

using Int = Decimal::Int;
using Small = Decimal::Small;
using U128 = unsigned __int128;

namespace {

constexpr Small kSmallMin = static_cast<Small>(U128{1} << 127);
constexpr int kMaxPow = 38;  // 10^38 is the largest power of ten in the signed 128-bit range

constexpr std::array<U128, kMaxPow + 1> kPow10 = [] {
  std::array<U128, kMaxPow + 1> a{};
  a[0] = 1;
  for (int i = 1; i <= kMaxPow; ++i) a[i] = a[i - 1] * 10;
  return a;
}();

// v × 10^n in place (n >= 0); false when the result leaves the 128-bit form.
bool ScaleSmall(Small& v, int64_t n) {
  if (n == 0 || v == 0) return true;
  if (n > kMaxPow) return false;
  Small r;
  if (__builtin_mul_overflow(v, static_cast<Small>(kPow10[n]), &r) || r == kSmallMin) return false;
  v = r;
  return true;
}

U128 Magnitude(Small v) { return v < 0 ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v); }

// num ÷ den rounded half away from zero (both magnitudes, den > 0).
U128 DivRoundSmall(U128 num, U128 den) {
  U128 q = num / den, r = num % den;
  if (r >= den - r) ++q;
  return q;
}

Int ToInt(Small v) {
  U128 m = Magnitude(v);
  Int r = static_cast<uint64_t>(m >> 64);
  r <<= 64;
  r += static_cast<uint64_t>(m);
  if (v < 0) r = -r;
  return r;
}

// 10^n as a cpp_int (n >= 0).
Int Pow10Big(int64_t n) {
  if (n <= kMaxPow) {
    Int r = static_cast<uint64_t>(kPow10[n] >> 64);
    r <<= 64;
    r += static_cast<uint64_t>(kPow10[n]);
    return r;
  }
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

void ScaleBig(Int& x, int64_t n) {
  if (n > 0) x *= Pow10Big(n);
}

// |q| of num ÷ den rounded half away from zero; num and den positive.
Int DivRoundBig(const Int& num, const Int& den) {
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

// Appends the decimal digits of m (no sign) to p; returns the end. Needs 40 bytes.
char* Digits(char* p, U128 m) {
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  uint64_t chunks[3];
  int n = 0;
  do {
    chunks[n++] = static_cast<uint64_t>(m % kChunk);
    m /= kChunk;
  } while (m != 0);
  p = std::to_chars(p, p + 20, chunks[n - 1]).ptr;
  for (int i = n - 2; i >= 0; --i) {
    char tmp[20];
    char* t = std::to_chars(tmp, tmp + sizeof tmp, chunks[i]).ptr;
    for (auto pad = 19 - (t - tmp); pad > 0; --pad) *p++ = '0';
    for (char* c = tmp; c != t; ++c) *p++ = *c;
  }
  return p;
}

// The shortest digits of a float as coefficient and exponent: -1.25e-03 -> -125e-5.
template <class F>
Decimal FromShortest(F v) {
  const utils::ShortestDigits d = utils::Shortest(v);
  int64_t coef = 0;
  for (int i = 0; i < d.count; ++i) coef = coef * 10 + (d.digits[i] - '0');
  return Decimal(Small{d.negative ? -coef : coef}, int64_t{d.exp10} - (d.count - 1));
}

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Text "digits e exp" read as the nearest float; out of range gives infinity or zero.
double ParseScaled(const char* first, const char* last, size_t digitCount, int64_t exp) {
  double v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    v = static_cast<int64_t>(digitCount) + exp > 0 ? HUGE_VAL : 0.0;
  }
  return v;
}

}  // namespace

Decimal::Decimal(const Int& coefficient, int64_t exponent) : exp_(exponent) {
  *this = FromBig(coefficient, exponent);
}

Decimal Decimal::FromBig(Int c, int64_t exponent) {
  if (c == 0) return Decimal();
  // The magnitude's 64-bit limbs, lowest first.
  const auto& be = c.backend();
  static_assert(sizeof(*be.limbs()) == sizeof(uint64_t));
  if (be.size() == 1 || (be.size() == 2 && be.limbs()[1] < (uint64_t{1} << 62))) {
    U128 m = be.limbs()[0];
    if (be.size() == 2) m |= U128{be.limbs()[1]} << 64;
    auto s = static_cast<Small>(m);
    return Decimal(c.sign() < 0 ? -s : s, exponent);
  }
  Decimal d;
  d.big_ = std::make_shared<const Int>(std::move(c));
  d.exp_ = exponent;
  return d;
}

Int Decimal::Coefficient() const { return big_ ? *big_ : ToInt(small_); }

int Decimal::Sign() const {
  if (big_) return big_->sign();
  return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
}

Decimal Decimal::FromInt64(int64_t v) { return Decimal(Small{v}, 0); }
Decimal Decimal::FromUint64(uint64_t v) { return Decimal(static_cast<Small>(v), 0); }

std::optional<Decimal> Decimal::FromFloat64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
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
  if (!big_ && !b.big_) {
    Small x = small_, y = b.small_, r;
    int64_t e = std::min(exp_, b.exp_);
    if (ScaleSmall(x, exp_ - e) && ScaleSmall(y, b.exp_ - e) && !__builtin_add_overflow(x, y, &r) &&
        r != kSmallMin) {
      return Decimal(r, e);
    }
  }
  return AddBig(b);
}

Decimal Decimal::AddBig(const Decimal& b) const {
  Int x = Coefficient(), y = b.Coefficient();
  int64_t e = std::min(exp_, b.exp_);
  ScaleBig(x, exp_ - e);
  ScaleBig(y, b.exp_ - e);
  return FromBig(x + y, e);
}

Decimal Decimal::Sub(const Decimal& b) const {
  if (b.IsZero()) return *this;
  Decimal nb;
  if (b.big_) {
    nb.big_ = std::make_shared<const Int>(-*b.big_);
  } else {
    nb.small_ = -b.small_;  // never overflows: the small form excludes -2^127
  }
  nb.exp_ = b.exp_;
  return Add(nb);
}

Decimal Decimal::Mul(const Decimal& b) const {
  if (IsZero() || b.IsZero()) return Decimal();
  if (!big_ && !b.big_) {
    Small r;
    if (!__builtin_mul_overflow(small_, b.small_, &r) && r != kSmallMin) {
      return Decimal(r, exp_ + b.exp_);
    }
  }
  return FromBig(Coefficient() * b.Coefficient(), exp_ + b.exp_);
}

Decimal Decimal::Div(const Decimal& b) const {
  if (b.IsZero() || IsZero()) return Decimal();
  if (!big_ && !b.big_) {
    // coef / b.coef × 10^(exp_ - b.exp_), wanted as a whole count of 10^-16.
    int64_t k = exp_ - b.exp_ + kDivisionPrecision;
    auto num = static_cast<Small>(Magnitude(small_));  // the small form excludes -2^127
    auto den = static_cast<Small>(Magnitude(b.small_));
    if (k >= 0 ? ScaleSmall(num, k) : ScaleSmall(den, -k)) {
      auto q = static_cast<Small>(DivRoundSmall(static_cast<U128>(num), static_cast<U128>(den)));
      bool neg = (small_ < 0) != (b.small_ < 0);
      return Decimal(neg ? -q : q, -int64_t{kDivisionPrecision});
    }
  }
  return DivBig(b);
}

Decimal Decimal::DivBig(const Decimal& b) const {
  int64_t k = exp_ - b.exp_ + kDivisionPrecision;
  Int a = Coefficient(), c = b.Coefficient();
  Int num = abs(a), den = abs(c);
  if (k >= 0) {
    ScaleBig(num, k);
  } else {
    ScaleBig(den, -k);
  }
  Int q = DivRoundBig(num, den);
  if (a.sign() * c.sign() < 0) q = -q;
  return FromBig(std::move(q), -int64_t{kDivisionPrecision});
}

Decimal Decimal::Round(int32_t n) const {
  int64_t target = -int64_t{n};
  if (IsZero() || exp_ >= target) return *this;  // already at n places or fewer
  int64_t shift = target - exp_;
  if (!big_) {
    // |coefficient| < 2^127 < 10^39 / 2: from 39 places on every digit goes.
    if (shift > kMaxPow) return Decimal();
    auto q = static_cast<Small>(DivRoundSmall(Magnitude(small_), kPow10[shift]));
    return Decimal(small_ < 0 ? -q : q, target);
  }
  return RoundBig(n);
}

Decimal Decimal::RoundBig(int32_t n) const {
  int64_t target = -int64_t{n};
  int64_t shift = target - exp_;
  const Int& c = *big_;
  // Every digit goes: the value is below half a unit of the n-th place.
  if (shift >= DigitsUpperBound(c)) return Decimal();
  Int q = DivRoundBig(Int(abs(c)), Pow10Big(shift));
  if (c.sign() < 0) q = -q;
  return FromBig(std::move(q), target);
}

int Decimal::Cmp(const Decimal& b) const {
  int sa = Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (!big_ && !b.big_) {
    Small x = small_, y = b.small_;
    int64_t e = std::min(exp_, b.exp_);
    if (ScaleSmall(x, exp_ - e) && ScaleSmall(y, b.exp_ - e)) return x < y ? -1 : (x > y ? 1 : 0);
  }
  return CmpBig(b);
}

int Decimal::CmpBig(const Decimal& b) const {
  Int x = Coefficient(), y = b.Coefficient();
  int64_t e = std::min(exp_, b.exp_);
  ScaleBig(x, exp_ - e);
  ScaleBig(y, b.exp_ - e);
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double Decimal::ToFloat64() const {
  if (IsZero()) return 0.0;
  bool neg = Sign() < 0;
  double v;
  if (!big_) {
    U128 m = Magnitude(small_);
    // Exact fast path: coefficient and power of ten are both exact doubles, and one IEEE
    // multiplication or division rounds correctly.
    if (m <= (U128{1} << 53) && exp_ >= -22 && exp_ <= 22) {
      auto c = static_cast<double>(static_cast<uint64_t>(m));
      v = exp_ >= 0 ? c * kExactPowers[exp_] : c / kExactPowers[-exp_];
    } else {
      char buf[72];
      char* p = Digits(buf, m);
      size_t nd = static_cast<size_t>(p - buf);
      *p++ = 'e';
      p = std::to_chars(p, buf + sizeof buf, exp_).ptr;
      v = ParseScaled(buf, p, nd, exp_);
    }
  } else {
    std::string s = Int(abs(*big_)).str();
    size_t nd = s.size();
    s += 'e';
    s += std::to_string(exp_);
    v = ParseScaled(s.data(), s.data() + s.size(), nd, exp_);
  }
  return neg ? -v : v;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits;
  if (big_) {
    digits = Int(abs(*big_)).str();
  } else {
    char buf[48];
    digits.assign(buf, Digits(buf, Magnitude(small_)));
  }
  std::string out;
  if (Sign() < 0) out += '-';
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
