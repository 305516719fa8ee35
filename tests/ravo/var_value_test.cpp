/*
 * Checks how the text of a reported variable becomes a double. Text with a full stop is read as a
 * float and other text as a signed 64-bit integer with optional base prefix and underscores. One
 * table of texts covers accepted values, refusals and the limits of both ranges, and a separate
 * test fixes the error wording.
 */
#include "ravo/var_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

struct Case {
  const char* text;
  std::optional<double> want;  // nullopt: refused
};

TEST(VarValue, ReadsIntegerAndFloatForms) {
  // The integer limits sit in neighbouring rows: 2^63 - 1 is accepted and 2^63 refused, while the
  // negative side reaches -2^63. In 0x1.8p1 the mantissa is 1.5 and the exponent doubles it to 3.
  const Case cases[] = {
      {"12", 12},
      {"0x1A", 26},
      {"0X1a", 26},
      {"010", 8},  // a bare leading zero is octal
      {"08", std::nullopt},
      {"0", 0},
      {"-0", 0},
      {"0b101", 5},
      {"0B_1", 1},  // an underscore may follow the base prefix
      {"0o17", 15},
      {"0O17", 15},
      {"0x", std::nullopt},
      {"-7", -7},
      {"+7", 7},
      {"1_000", 1000},
      {"1__000", std::nullopt},
      {"_1000", std::nullopt},
      {"1000_", std::nullopt},
      {"1e3", std::nullopt},  // no full stop: read as an integer
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"--1", std::nullopt},
      {"9223372036854775807", 9223372036854775807.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0xFFFFFFFFFFFFFFFFF", std::nullopt},
      {"3.5", 3.5},
      {"1.5e3", 1500},
      {"-1.5E-3", -0.0015},
      {"+.5", 0.5},
      {"5.", 5},
      {".", std::nullopt},
      {"1.5e", std::nullopt},
      {"1.5e+", std::nullopt},
      {"1_000.25", 1000.25},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1.5e1_0", 1.5e10},
      {"0x1.8p1", 3},
      {"0x1.8", std::nullopt},  // a hexadecimal float needs its exponent
      {"1.2.3", std::nullopt},
      {"1.5 ", std::nullopt},
      {"1.5x", std::nullopt},
      {"1.0e400", std::nullopt},  // beyond the float range
      {"1.0e-400", 0},            // underflow rounds to zero
      {"2.5e-320", 2.5e-320},     // a subnormal keeps its rounded value
      {"inf.", std::nullopt},
      {"nan.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = service::ParseVarValue(c.text);
    if (!c.want) {
      // The streamed value is evaluated only if the check fails, and then a value is present to
      // read.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Exact comparison is intended: the parser must round just as the compiler rounds the literal.
    // Negative zero still equals 0.
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(VarValue, ErrorNamesTheText) {
  auto r = service::ParseVarValue("08");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "strconv.ParseInt: parsing \"08\": invalid syntax");
}

}  // namespace
