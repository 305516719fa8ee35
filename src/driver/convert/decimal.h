// Decimal: an exact decimal number, coefficient × 10^exponent, for the tag value arithmetic.
//
//   auto a = convert::Decimal::FromFloat64(2.675);          // exactly 2.675, not 2.67499999...
//   a->Round(2).ToFloat64();                                // 2.68
//   convert::Decimal::FromInt64(1).Div(convert::Decimal::FromInt64(3));  // 0.3333333333333333
//
// Add, Sub and Mul are exact; Div gives the quotient to 16 decimal places and Round rounds, both
// half away from zero. Comparison is by value: 2.50 == 2.5.
//
// The coefficient is a boost cpp_int, which keeps values up to 128 bits inside the object: the
// readings and settings a gateway sends (at most 17 significant digits) and the products and
// 16-place quotients made of them stay there and never touch the heap. Only values beyond that
// (very large or very small magnitudes) allocate.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace convert {

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  // Places of a quotient.
  static constexpr int32_t kDivisionPrecision = 16;

  Decimal() = default;  // zero
  Decimal(Int coefficient, int64_t exponent);

  static Decimal FromInt64(int64_t v);
  static Decimal FromUint64(uint64_t v);
  // The shortest decimal that reads back as the same float (0.1 becomes exactly 0.1). A float
  // that is NaN or infinite has no decimal: nullopt.
  static std::optional<Decimal> FromFloat64(double v);
  static std::optional<Decimal> FromFloat32(float v);

  Decimal Add(const Decimal& b) const;
  Decimal Sub(const Decimal& b) const;
  Decimal Mul(const Decimal& b) const;
  // Quotient rounded to kDivisionPrecision places, half away from zero. The caller makes sure b
  // is not zero; a zero divisor gives zero rather than ending the process.
  Decimal Div(const Decimal& b) const;
  // Rounded to n places, half away from zero; a negative n rounds to tens, hundreds and so on.
  Decimal Round(int32_t n) const;

  int Cmp(const Decimal& b) const;  // -1, 0, 1
  bool IsZero() const { return coef_ == 0; }
  int Sign() const { return coef_.sign(); }

  // The nearest 64-bit float. Magnitudes beyond the float range give an infinity of the value's
  // sign (and tiny ones zero): callers that publish the result must check it is finite.
  double ToFloat64() const;
  // Plain decimal text: "2.68", "-0.5", "1230".
  std::string String() const;

  const Int& Coefficient() const { return coef_; }
  int64_t Exponent() const { return exp_; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Cmp(b) <=> 0;
  }
  friend Decimal operator+(const Decimal& a, const Decimal& b) { return a.Add(b); }
  friend Decimal operator-(const Decimal& a, const Decimal& b) { return a.Sub(b); }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return a.Mul(b); }
  friend Decimal operator/(const Decimal& a, const Decimal& b) { return a.Div(b); }

 private:
  // Zero always has exponent 0, so no operation ever aligns to the exponent of a zero.
  void Canonical() {
    if (coef_ == 0) exp_ = 0;
  }

  Int coef_;
  int64_t exp_ = 0;
};

}  // namespace convert
