/*
 * Checks the decimal type from conversion through arithmetic and back to double, and checks that
 * ordinary values need no heap memory. Small tables pin known results, while a reference on
 * unbounded integers recomputes sums, products, quotients and roundings for coefficients around
 * the 128-bit limits. The global operator new is replaced for the whole program, so the allocation
 * test can compare a counter before and after its work.
 */
#include "convert/decimal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

// Counts heap allocations so a test can show the decimal keeps gateway-sized values inline.
namespace {
// Atomic because the replaced operator new serves every thread of the test program, including
// library code.
std::atomic<long> gAllocs{0};
}  // namespace

// The replaced pair matches malloc with free; the compiler cannot see that through inlined
// library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough, as only the total matters and no other data is published through it.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced as well, so that memory obtained from malloc above goes back
// through free whichever form is called.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using convert::Decimal;

Decimal D(double v) { return *Decimal::FromFloat64(v); }

// The decimal takes the shortest digits that read back as the same float, not the exact binary
// value, so 0.1 stays "0.1". 16777217 has no float of its own and is already 16777216 before
// conversion. Negative zero loses its sign, and NaN and infinities give no decimal.
TEST(DecimalTest, FromFloatIsShortestRoundTrip) {
  struct Case {
    Decimal got;
    const char* want;
  } cases[] = {
      {D(0.1), "0.1"},
      {D(2.675), "2.675"},
      {D(-2.675), "-2.675"},
      {D(1e21), "1000000000000000000000"},
      {D(1e-7), "0.0000001"},
      {D(123456789012345678.0), "123456789012345680"},
      {*Decimal::FromFloat32(0.1f), "0.1"},
      {*Decimal::FromFloat32(16777217.0f), "16777216"},
      {D(-0.0), "0"},
      {Decimal::FromInt64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Decimal::FromUint64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got.String(), c.want);
  }
  EXPECT_FALSE(Decimal::FromFloat64(std::nan("")).has_value());
  EXPECT_FALSE(Decimal::FromFloat64(-HUGE_VAL).has_value());
  EXPECT_FALSE(Decimal::FromFloat32(std::numeric_limits<float>::infinity()).has_value());
}

// Sums and products are exact, while quotients keep 16 places with halves rounded away from zero:
// 5e-17 / 1 becomes 1e-16. Division by zero yields 0. Negative places round left of the point, so
// at -4 the value 5000 is exactly half and goes up to 10000, while 1234 goes to 0.
TEST(DecimalTest, Arithmetic) {
  struct Case {
    const char* name;
    Decimal got;
    const char* want;
  } cases[] = {
      {"add exact", D(0.1) + D(0.2), "0.3"},
      {"sub", D(1) - D(2.5), "-1.5"},
      {"mul exact", D(1.1) * D(1.1), "1.21"},
      {"div 16 places", D(1) / D(3), "0.3333333333333333"},
      {"div rounds half away", D(2) / D(3), "0.6666666666666667"},
      {"div negative rounds away", D(-2) / D(3), "-0.6666666666666667"},
      {"div exact", D(8) / D(16), "0.5"},
      {"div large exponent gap", D(1e20) / D(1e-20), "10000000000000000000000000000000000000000"},
      {"div tiny quotient", D(1) / D(1e20), "0"},
      {"div half of last place", D(5e-17) / D(1), "0.0000000000000001"},
      {"div by zero gives zero", D(5) / D(0), "0"},
      {"round 2.675", D(2.675).Round(2), "2.68"},
      {"round -2.675", D(-2.675).Round(2), "-2.68"},
      {"round 2.665", D(2.665).Round(2), "2.67"},
      {"round 1.25 to 1", D(1.25).Round(1), "1.3"},
      {"round 2.5 to 0", D(2.5).Round(0), "3"},
      {"round -2.5 to 0", D(-2.5).Round(0), "-3"},
      {"round -1 of 1234", D(1234).Round(-1), "1230"},
      {"round -1 of 1235", D(1235).Round(-1), "1240"},
      {"round -2 of 1250", D(1250).Round(-2), "1300"},
      {"round -4 of 1234", D(1234).Round(-4), "0"},
      {"round -4 of 5000", D(5000).Round(-4), "10000"},
      {"round -2^31 of 5", D(5).Round(std::numeric_limits<int32_t>::min()), "0"},
      {"round beyond places", D(1.5).Round(std::numeric_limits<int32_t>::max()), "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.String(), c.want);
  }
}

// Equality looks at the value, not at its parts: 250 * 10^-2 and 25 * 10^-1 are both 2.5, and a
// zero with exponent 7 equals the default zero.
TEST(DecimalTest, CompareByValue) {
  Decimal a(250, -2), b(25, -1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Cmp(b), 0);
  EXPECT_LT(D(-1), D(0));
  EXPECT_LT(D(0), D(1e-300));
  EXPECT_GT(D(1e300), D(-1e300));
  EXPECT_LT(D(0.1), D(0.10000000000000002));
  EXPECT_EQ(Decimal(0, 7), Decimal());
  // Rounding a value to zero at a far position must not leave an exponent that later
  // arithmetic would have to align to.
  Decimal z = D(5).Round(-1000000);
  EXPECT_EQ((z + D(1)).String(), "1");
}

// The comparisons are exact, with no tolerance, so each result has to be the nearest double. The
// largest uint64 becomes 2^64, and a product too small for a double becomes 0.
TEST(DecimalTest, ToFloat64IsNearest) {
  struct Case {
    Decimal in;
    double want;
  } cases[] = {
      {D(0.1), 0.1},
      {D(0.1) + D(0.2), 0.3},  // not 0.30000000000000004
      {D(1) / D(3), 0.3333333333333333},
      {D(1e308) * D(10), HUGE_VAL},  // beyond the float range: infinite, not a crash
      {D(-1e308) * D(10), -HUGE_VAL},
      {D(1e-300) * D(1e-300), 0.0},
      {Decimal::FromUint64(std::numeric_limits<uint64_t>::max()), 18446744073709551616.0},
      {Decimal(Decimal::Int("123456789012345678901234567890"), -10),
       12345678901234567890.1234567890},
      {D(4.35) * D(100), 435.0},
      // Beyond 64 bits: the inner zeros of the coefficient must survive.
      {Decimal(Decimal::Int("100000000000000000007"), -20), 1.0000000000000000},
      {Decimal(Decimal::Int("-340282366920938463463374607431768211455"), -38), -3.4028236692093846},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.String());
    EXPECT_EQ(c.in.ToFloat64(), c.want);
  }
}

// Exact results worked on unbounded integers, to check the 128-bit form where its steps overflow.
struct Ref {
  Decimal::Int c;
  int64_t e;
  // The exponent must not be negative; the callers arrange their differences so that it never is.
  static Decimal::Int P(int64_t n) { return boost::multiprecision::pow(Decimal::Int(10), n); }
  std::string Add(const Ref& b) const {
    // Aligning to the smaller exponent scales both coefficients up, so no digits are lost.
    int64_t m = std::min(e, b.e);
    return Decimal(c * P(e - m) + b.c * P(b.e - m), m).String();
  }
  std::string Mul(const Ref& b) const { return Decimal(c * b.c, e + b.e).String(); }
  std::string Div(const Ref& b) const {
    // Scales so that the integer quotient counts units of 10^-16. For 2 / 3, k is 16 and 2 * 10^16
    // / 3 gives 6666666666666666 with remainder 2; twice 2 is at least 3, so the last digit
    // becomes 7. The divisor must not be zero, which holds for the coefficients used below.
    int64_t k = e - b.e + 16;
    // Works on absolute values and restores the sign at the end, which makes halves round away
    // from zero for both signs.
    Decimal::Int num = abs(c) * (k > 0 ? P(k) : 1), den = abs(b.c) * (k < 0 ? P(-k) : 1);
    Decimal::Int q = num / den, r = num % den;
    if (2 * r >= den) ++q;
    return Decimal(c.sign() * b.c.sign() < 0 ? Decimal::Int(-q) : q, -16).String();
  }
  std::string Round(int32_t n) const {
    // No digits lie beyond the requested place, so the value is unchanged; this also keeps the
    // power below positive.
    if (e >= -n) return Decimal(c, e).String();
    Decimal::Int p = P(-n - e), q = abs(c) / p, r = abs(c) % p;
    if (2 * r >= p) ++q;
    return Decimal(c.sign() < 0 ? Decimal::Int(-q) : q, -n).String();
  }
};

TEST(DecimalTest, OverflowFallsBackToExactArithmetic) {
  using Int = Decimal::Int;
  const Int two126 = Int(1) << 126;
  // These sit around the edges of signed 64-bit and 128-bit integers. -(2^127) is the lowest
  // signed 128-bit value, whose negation no longer fits, and 2^200 does not fit at all.
  const std::vector<Int> coefs = {1,
                                  -7,
                                  Int(1) << 63,
                                  Int("99999999999999999999999999999999999999"),  // 10^38 - 1
                                  -(two126 - 1),
                                  two126 + 5,
                                  -(Int(1) << 127),
                                  Int(1) << 200};
  // Between -20 and 17 lie 37 powers of ten, so aligning two values for a sum or comparison
  // overflows 128 bits for all but the smallest coefficients.
  const int64_t exps[] = {0, -20, 17};
  std::vector<Ref> vals;
  for (const auto& c : coefs) {
    for (int64_t e : exps) vals.push_back({c, e});
  }
  for (const auto& a : vals) {
    Decimal da(a.c, a.e);
    // The coefficient must come back as given, also when it is too large for 128 bits.
    EXPECT_EQ(da.Coefficient(), a.c);
    for (int32_t n : {-3, 0, 2}) {
      SCOPED_TRACE(da.String() + " round " + std::to_string(n));
      EXPECT_EQ(da.Round(n).String(), a.Round(n));
    }
    for (const auto& b : vals) {
      Decimal db(b.c, b.e);
      SCOPED_TRACE(da.String() + " and " + db.String());
      EXPECT_EQ(da.Add(db).String(), a.Add(b));
      EXPECT_EQ(da.Sub(db).String(), a.Add(Ref{-b.c, b.e}));
      EXPECT_EQ(da.Mul(db).String(), a.Mul(b));
      EXPECT_EQ(da.Div(db).String(), a.Div(b));
      // Cmp and Sub must agree on the order of each pair, and swapping the operands must flip the
      // sign.
      EXPECT_EQ(da.Cmp(db), da.Sub(db).Sign());
      EXPECT_EQ(da.Cmp(db), -db.Cmp(da));
    }
  }
}

TEST(DecimalTest, GatewaySizedValuesStayOffTheHeap) {
  // Warm the static tables first.
  (void)(D(1) / D(3)).Round(2).ToFloat64();
  long before = gAllocs.load();
  double sink = 0;
  // The counter sees the whole program, so the loop must not do anything else that allocates, such
  // as building trace strings.
  for (double reading : {12.0, 23.456, -7.125, 1234.5678901234567, 0.1}) {
    Decimal r = D(reading);
    // The usual scaling of 4..20 onto 0..100 in decimals; a reading of 12 gives 8 / 16 * 100 = 50.
    Decimal scaled = D(0) + (r - D(4)) / (D(20) - D(4)) * (D(100) - D(0));
    Decimal rate = (scaled - D(99.5)) / D(99.5) * D(100);
    sink += scaled.Round(2).Mul(D(0.5)).ToFloat64() + rate.ToFloat64();
    sink += (scaled < D(100)) ? 1 : 0;
  }
  EXPECT_EQ(gAllocs.load() - before, 0);
  // Using the sum keeps the loop's results observable, so the calculations cannot be dropped as
  // unused.
  EXPECT_NE(sink, 0);
}

}  // namespace
