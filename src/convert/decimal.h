// Decimal: an exact decimal number, coefficient × 10^exponent, for the tag value arithmetic.
//
//   auto a = convert::Decimal::FromFloat64(2.675);          // exactly 2.675, not 2.67499999...
//   a->Round(2).ToFloat64();                                // 2.68
//   convert::Decimal::FromInt64(1).Div(convert::Decimal::FromInt64(3));  // 0.3333333333333333
//
// Add, Sub and Mul are exact; Div gives the quotient to 16 decimal places and Round rounds, both
// half away from zero. Comparison is by value: 2.50 == 2.5.
//
// The coefficient is a 128-bit integer while it fits (every operation checks for overflow) and a
// boost cpp_int beyond that. The readings and settings a gateway sends (at most 17 significant
// digits) and the products and 16-place quotients made of them stay in the 128-bit form: no heap,
// plain machine arithmetic. Only coefficients beyond 126 bits, far from anything a gateway sends,
// go to the heap.
#pragma once

// cpp_int's inline limb storage trips GCC's maybe-uninitialized analysis in optimised and
// sanitizer builds; the warning is about the library's union, not our use of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/multiprecision/cpp_int.hpp>
#pragma GCC diagnostic pop
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace convert {

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  // Places of a quotient.
  static constexpr int32_t kDivisionPrecision = 16;

  using Small = __int128;

  Decimal() = default;  // zero
  Decimal(const Int& coefficient, int64_t exponent);
  Decimal(Small coefficient, int64_t exponent) : small_(coefficient), exp_(exponent) {
    if (small_ == 0) exp_ = 0;
  }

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
  bool IsZero() const { return !big_ && small_ == 0; }
  int Sign() const;

  // The nearest 64-bit float. Magnitudes beyond the float range give an infinity of the value's
  // sign (and tiny ones zero): callers that publish the result must check it is finite.
  double ToFloat64() const;
  // Plain decimal text: "2.68", "-0.5", "1230".
  std::string String() const;

  Int Coefficient() const;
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
  static Decimal FromBig(Int coefficient, int64_t exponent);

  // General forms on cpp_int, taken when a 128-bit step would overflow.
  Decimal AddBig(const Decimal& b) const;
  Decimal DivBig(const Decimal& b) const;
  Decimal RoundBig(int32_t n) const;
  int CmpBig(const Decimal& b) const;

  // The coefficient is small_ unless big_ is set; big_ holds only coefficients of 126 bits and
  // more. small_ is never -2^127, so its magnitude and negation always exist. Zero always has
  // exponent 0, so nothing ever aligns to a zero's exponent.
  Small small_ = 0;
  std::shared_ptr<const Int> big_;
  int64_t exp_ = 0;
};

}  // namespace convert
