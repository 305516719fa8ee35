/*
 * Runs tables of dynamic values through the conversions to text, 64-bit float, 64-bit integer and
 * a 0-or-1 boolean, and through the entry point that picks the result kind from a type name. A row
 * expects either a value or the exact error text, so a change of wording breaks a test just as a
 * wrong number does. Conversion errors on text carry the input twice: raw in the outer message and
 * quoted in the parser's part.
 */
#include "utils/numberx/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using numberx::FieldType;
using utils::Value;

// Expected when no known type is named and the value is neither text, number nor bool, directly or
// behind one reference.
constexpr const char* kOtherKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

// Names match exactly: no case folding, no trimming, and "bool" is not short for "boolean".
// Anything else becomes UNKNOWN.
TEST(FieldTypeTest, StringIsExact) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"float", "float"},     {"string", "string"}, {"boolean", "boolean"},
               {"integer", "integer"}, {"Float", "UNKNOWN"}, {"", "UNKNOWN"},
               {"bool", "UNKNOWN"},    {"float ", "UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FieldType(c.in).String(), c.want);
  }
}

// A result is either a value or an error text.
struct Want {
  Value value;
  std::string error;
};

Want Ok(Value v) { return {std::move(v), ""}; }
Want Err(std::string e) { return {Value(), std::move(e)}; }

// An ASSERT that fails here returns from this helper, not from the calling loop, so the remaining
// rows still run; the caller's SCOPED_TRACE tells which row it was.
void Check(const utils::Result<Value>& got, const Want& want) {
  if (!want.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The kind is part of the result: "integer" of 3.9 must be an Int64 holding 3, not a float of
  // the same value.
  EXPECT_EQ(got->kind(), want.value.kind());
  EXPECT_TRUE(*got == want.value);
}

// An empty or unknown type name keeps text as text and turns numbers and bools into Float64. The
// largest uint64, 2^64 - 1, has no exact double and rounds to 2^64, hence the expected
// 18446744073709551616.0.
TEST(GetValueByTypeTest, Table) {
  // Wraps a value in one level of reference; nesting the call gives the two-level row.
  auto ref = [](Value v) { return Value::Ref(std::make_shared<Value>(std::move(v))); };
  struct Case {
    const char* name;
    const char* type;
    Value in;
    Want want;
  } cases[] = {
      // Own kind: text stays text, everything numeric becomes a 64-bit float.
      {"own bool", "", Value::Bool(true), Ok(Value::Float64(1))},
      {"own text", "", Value::String("12"), Ok(Value::String("12"))},
      {"own ref float", "", ref(Value::Float64(2.5)), Ok(Value::Float64(2.5))},
      {"own bytes", "", Value::FromBytes({1, 2}), Err(kOtherKind)},
      {"own max uint64", "", Value::Uint64(std::numeric_limits<uint64_t>::max()),
       Ok(Value::Float64(18446744073709551616.0))},
      {"own int8", "", Value::Int8(-7), Ok(Value::Float64(-7))},
      {"own float32", "", Value::Float32(0.5f), Ok(Value::Float64(0.5))},
      {"own null", "", Value(), Err(kOtherKind)},
      {"own list", "", Value::FromList({Value::Int(1)}), Err(kOtherKind)},
      // Only one level of reference is followed.
      {"own ref ref", "", ref(ref(Value::Float64(1))), Err(kOtherKind)},
      {"own ref to nothing", "", Value::Ref(nullptr), Err(kOtherKind)},
      {"unknown type keeps kind", "Float", Value::Int(3), Ok(Value::Float64(3))},
      // Typed.
      {"integer of -3.9", "integer", Value::Float64(-3.9), Ok(Value::Int64(-3))},
      {"integer of 3.9", "integer", Value::Float64(3.9), Ok(Value::Int64(3))},
      {"boolean of true", "boolean", Value::Bool(true), Ok(Value::Int64(1))},
      {"boolean of yes", "boolean", Value::String("yes"),
       Err("转换值 yes 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"yes\": invalid "
           "syntax")},
      {"float of text", "float", Value::String("1.5e2"), Ok(Value::Float64(150))},
      {"string of int", "string", Value::Int32(-12), Ok(Value::String("-12"))},
      {"string of ref to nothing", "string", Value::Ref(nullptr),
       Err("不能转字符串,数据类型未知或错误")},
      {"integer of map", "integer", Value::FromMap({}), Err("不能转整型,数据类型未知或错误")},
      {"float of bytes", "float", Value::FromBytes({}), Err("不能转浮点数,数据类型未知或错误")},
      {"boolean of list", "boolean", Value::FromList({}), Err("不能转布尔类型,数据类型未知或错误")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check(numberx::GetValueByType(FieldType(c.type), c.in), c.want);
  }
}

// No exponent is used at either end: 1e21 is written out in full and 1e-7 as 0.0000001. The
// largest float has the shortest digits 34028235, filled up with zeros to 39 places. Bools become
// digits, so false is "0".
TEST(GetStringTest, PlainShortestAtOwnWidth) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value::Float32(0.1f), "0.1"},
      {Value::Float64(0.1f), "0.10000000149011612"},  // the float32 widened: its own digits
      {Value::Float64(3.141592653589793), "3.141592653589793"},
      {Value::Float64(1e21), "1000000000000000000000"},
      {Value::Float64(1e-7), "0.0000001"},
      {Value::Float64(2.0), "2"},
      {Value::Float64(-0.5), "-0.5"},
      {Value::Float64(123456.789), "123456.789"},
      {Value::Float32(16777216.0f), "16777216"},
      {Value::Float32(3.4028235e38f), "340282350000000000000000000000000000000"},
      {Value::Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::Uint64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value::Bool(false), "0"},
      {Value::String("abc"), "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = numberx::GetString(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  auto bad = numberx::GetString(Value::FromBytes({1}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "不能转字符串,数据类型未知或错误");
}

// The whole text must be a decimal number: a leading space, a bare exponent, "nan" and hex are
// syntax errors, while "5." and "-.5" pass. Overflow is an error of range, yet underflow quietly
// gives 0.
TEST(GetFloatTest, Text) {
  struct Case {
    const char* in;
    double want;
    // Null means success is expected. In rows with an error the 0 in want is a filler that is not
    // compared.
    const char* error;
  } cases[] = {
      {"12.5", 12.5, nullptr},
      {"+1e3", 1000, nullptr},
      {"-.5", -0.5, nullptr},
      {"5.", 5, nullptr},
      {"1e-400", 0, nullptr},  // underflow is not an error
      {"1e400", 0,
       "转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {" 1", 0, "转换值  1 到 float 错误,strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"", 0, "转换值  到 float 错误,strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e", 0, "转换值 1e 到 float 错误,strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"nan", 0, "转换值 nan 到 float 错误,strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      {"0x10", 0, "转换值 0x10 到 float 错误,strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = numberx::GetFloat(Value::String(c.in));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // Exact comparison works because 12.5, 1000, -0.5, 5 and 0 all have exact doubles.
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The source kind decides how strict the conversion is. The text "1.5" is a syntax error, but a
// float drops its fraction toward zero, so -3.9 gives -3. The text 9223372036854775808 is out of
// range, but a uint64 of that value, 2^63, wraps to the smallest int64. As a double 2^63 fails
// too, and its message shows the shortest digits, 9223372036854776000; -2^63 is the lowest value
// that fits.
TEST(GetIntTest, Table) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value in;
    int64_t want;
    const char* error;
  } cases[] = {
      {"text", Value::String("-42"), -42, nullptr},
      {"text plus", Value::String("+7"), 7, nullptr},
      {"text min", Value::String("-9223372036854775808"), std::numeric_limits<int64_t>::min(),
       nullptr},
      {"text too big", Value::String("9223372036854775808"), 0,
       "转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"text fraction", Value::String("1.5"), 0,
       "转换值 1.5 到 integer 错误,strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"uint32", Value::Uint32(4000000000u), 4000000000, nullptr},
      {"uint64 high bit", Value::Uint64(uint64_t{1} << 63), std::numeric_limits<int64_t>::min(),
       nullptr},
      {"float truncates", Value::Float64(-3.9), -3, nullptr},
      {"float32 truncates", Value::Float32(2.75f), 2, nullptr},
      {"bool", Value::Bool(true), 1, nullptr},
      // Floats without an integer value fail instead of producing an undefined result.
      {"NaN", Value::Float64(kNaN), 0, "转换值 NaN 到 integer 错误,value out of range"},
      {"too big", Value::Float64(1e19), 0,
       "转换值 10000000000000000000 到 integer 错误,value out of range"},
      {"2^63", Value::Float64(9223372036854775808.0), 0,
       "转换值 9223372036854776000 到 integer 错误,value out of range"},
      {"-2^63 fits", Value::Float64(-9223372036854775808.0), std::numeric_limits<int64_t>::min(),
       nullptr},
      {"float32 inf", Value::Float32(std::numeric_limits<float>::infinity()), 0,
       "转换值 +Inf 到 integer 错误,value out of range"},
      {"bytes", Value::FromBytes({}), 0, "不能转整型,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = numberx::GetInt(c.in);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The exact words "true" and "false" are accepted; the other texts here are read as a float and
// compared with zero, so "-2" gives 1, "0.0" gives 0, and "TRUE" fails with the float parser's
// error. NaN is not equal to zero and counts as 1, while -0.0 equals zero and gives 0.
TEST(GetBoolTest, Table) {
  struct Case {
    const char* name;
    Value in;
    // The result is an integer 0 or 1 rather than a bool, matching the Int64 that the "boolean"
    // type yields above.
    int64_t want;
    const char* error;
  } cases[] = {
      {"true", Value::String("true"), 1, nullptr},
      {"false", Value::String("false"), 0, nullptr},
      {"0.0", Value::String("0.0"), 0, nullptr},
      {"-2", Value::String("-2"), 1, nullptr},
      {"1", Value::String("1"), 1, nullptr},
      {"TRUE", Value::String("TRUE"), 0,
       "转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"TRUE\": invalid syntax"},
      {"t", Value::String("t"), 0,
       "转换值 t 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"t\": invalid syntax"},
      {"NaN float", Value::Float64(std::nan("")), 1, nullptr},
      {"zero float32", Value::Float32(-0.0f), 0, nullptr},
      {"uint", Value::Uint8(0), 0, nullptr},
      {"int", Value::Int16(-1), 1, nullptr},
      {"map", Value::FromMap({}), 0, "不能转布尔类型,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = numberx::GetBool(c.in);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
