// Number coercion: turns a dynamically typed value, as a driver hands it to the host, into one of
// four field types (text, truth value, integer, float).
//
//   numberx::GetValueByType(numberx::FieldType(), utils::Value::Bool(true));   // Float64 1
//   numberx::GetValueByType(numberx::FieldType("integer"), Value::Float64(-3.9));  // Int64 -3
//   numberx::GetString(utils::Value::Float32(0.1f));   // "0.1"
//   numberx::GetBool(utils::Value::String("0.0"));     // 0
//
// Every operation returns its result or an Error with a fixed text; none stops the process,
// whatever the value's kind. The package holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/value.h"

namespace numberx {

// The type a field value is coerced to: "string", "boolean", "integer" or "float" (compared
// exactly, letter case included). Any other content, the empty one included, means "keep the
// value's own kind": text stays text, numbers and truth values become 64-bit floats.
class FieldType {
 public:
  static constexpr std::string_view kString = "string";
  static constexpr std::string_view kBoolean = "boolean";
  static constexpr std::string_view kInteger = "integer";
  static constexpr std::string_view kFloat = "float";

  FieldType() = default;
  explicit FieldType(std::string_view v) : value_(v) {}

  // The type's name when it is one of the four, "UNKNOWN" otherwise.
  std::string_view String() const;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Coerces v by valueType. A reference is followed one level (a reference to a reference, or to
// nothing, then counts as a value of no known kind). "boolean" gives the integer 1 or 0.
utils::Result<utils::Value> GetValueByType(const FieldType& valueType, const utils::Value& v);

// Text of v: integers in base 10, floats in the shortest plain notation at their own width,
// truth values "1"/"0".
utils::Result<std::string> GetString(const utils::Value& v);
// 64-bit float of v; text is parsed in decimal notation (sign, fraction, exponent).
utils::Result<double> GetFloat(const utils::Value& v);
// Signed 64-bit integer of v: unsigned 64-bit values keep their bits, floats are truncated toward
// zero (NaN and floats outside the int64 range fail), text is parsed as base-10 digits.
utils::Result<int64_t> GetInt(const utils::Value& v);
// 1 or 0: text "true"/"false" exactly, otherwise text is parsed as a float; numbers are 1 when
// not zero (NaN is not zero).
utils::Result<int64_t> GetBool(const utils::Value& v);

// Shortest decimal text that reads back as the same float, never with an exponent:
// 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001", 2.0 -> "2", 0.1f -> "0.1".
// NaN and infinities give "NaN", "+Inf", "-Inf".
std::string FormatPlain(double v);
std::string FormatPlain(float v);
void AppendPlain(std::string& out, double v);
void AppendPlain(std::string& out, float v);

}  // namespace numberx
