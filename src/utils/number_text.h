// Numbers as text: the shortest round-trip digits of a float in the layouts the driver writes,
// and integer text read with the parser's fault texts.
//
//   std::string out;
//   utils::AppendFloat(out, 1e21, utils::kFloatJson);    // 1e+21
//   utils::AppendFloat(out, 1e21, utils::kFloatPlain);   // 1000000000000000000000
//   auto n = utils::ParseInt64("-42");                   // -42
//   utils::ParseError("ParseInt", "4x", utils::NumberFault::Syntax, utils::QuoteInput::Escaped);
//     // strconv.ParseInt: parsing "4x": invalid syntax
#pragma once

#include <climits>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// ---------------------------------------------------------------------------------------------
// Float text.

// The shortest decimal digits that read back as the same float at its own width.
struct ShortestDigits {
  char digits[24];  // significant digits, no sign, no point: 0.0125 -> "125"
  int count;        // digits used
  int exp10;        // power of ten of the first digit: 0.0125 -> -2; zero -> 0
  bool negative;    // sign bit (also for -0)
};
// v must be finite.
ShortestDigits Shortest(double v);
ShortestDigits Shortest(float v);

// Where plain digits give way to the exponent form d[.ddd]e(+|-)x, by the power of ten of the
// first significant digit.
struct FloatLayout {
  int plainFrom;       // smallest power written in plain digits
  int plainBelow;      // from this power on, exponent form
  int exponentDigits;  // least exponent digits, zero-padded: 1 gives 1e-7, 2 gives 1e-07
};
// Never an exponent: 1e21 -> 1000000000000000000000, 1e-7 -> 0.0000001.
inline constexpr FloatLayout kFloatPlain{INT_MIN, INT_MAX, 2};
// JSON numbers: exponent form outside [1e-6, 1e21), exponent unpadded (1e-7, 1e+21).
inline constexpr FloatLayout kFloatJson{-6, 21, 1};
// A float field in a record's log text: exponent form outside [1e-4, 1e21) (1e-05, 1e+21).
inline constexpr FloatLayout kFloatRecord{-4, 21, 2};
// Shortest %g: exponent form outside [1e-4, 1e6) (1e-05, 1e+06).
inline constexpr FloatLayout kFloatG{-4, 6, 2};

// Appends v in its shortest round-trip digits laid out by layout; NaN and the infinities are
// written as NaN, +Inf and -Inf.
void AppendFloat(std::string& out, double v, const FloatLayout& layout);
void AppendFloat(std::string& out, float v, const FloatLayout& layout);

// ---------------------------------------------------------------------------------------------
// Integer text.

// Why a text is not a number.
enum class NumberFault : uint8_t {
  Syntax,  // "invalid syntax"
  Range,   // "value out of range"
};
std::string_view FaultText(NumberFault fault);

// Digits of a base from 2 to 36 (letters of either case stand for 10 to 35) as a 64-bit
// magnitude. Syntax when there is no digit or a character is not a digit of the base; with
// skipUnderscores every '_' is passed over and the caller judges where they stand. Range when
// the value passes 2^64-1. The whole text is checked: a bad character wins over an overflow.
std::expected<uint64_t, NumberFault> ParseDigits(std::string_view digits, unsigned base,
                                                 bool skipUnderscores = false);

// A sign and a magnitude as an int64; Range outside -2^63 to 2^63-1.
std::expected<int64_t, NumberFault> SignedInt64(bool negative, uint64_t magnitude);

// Decimal int64 text: an optional + or - and at least one digit 0-9, nothing else.
std::expected<int64_t, NumberFault> ParseInt64(std::string_view s);

// How a parse error shows its input between the quotes.
enum class QuoteInput : uint8_t {
  Escaped,  // \" \\ \n \r \t, other control bytes and DEL as \xXX; other bytes as they are
  AsIs,     // the input as it came
};
// "strconv.ParseInt: parsing \"4x\": invalid syntax"
Error ParseError(std::string_view func, std::string_view input, NumberFault fault,
                 QuoteInput quote);

}  // namespace utils
