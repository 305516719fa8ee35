/*
 * Coerces a dynamically typed value to text, a float, an integer or a truth value. GetValueByType
 * resolves a reference, picks a getter by the field type's text and wraps the result in a new
 * Value. Each getter deals with signed and unsigned integers before it switches on the remaining
 * kinds. Strings go through the file-local ParseFloat or ParseInt, whose error text ends up inside
 * a longer conversion error. The only state kept between calls is a set of constant FieldType
 * objects, so the calls need no order.
 */
#include "utils/numberx/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "utils/number_text.h"

namespace numberx {

using utils::Error;
using utils::Kind;
using utils::NumberFault;
using utils::Result;
using utils::Value;

namespace {

// Returned only when the field type is none of the four names and the value is neither text,
// number nor truth value.
constexpr std::string_view kOtherKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";
constexpr std::string_view kNoString = "不能转字符串,数据类型未知或错误";
constexpr std::string_view kNoFloat = "不能转浮点数,数据类型未知或错误";
constexpr std::string_view kNoInt = "不能转整型,数据类型未知或错误";
constexpr std::string_view kNoBool = "不能转布尔类型,数据类型未知或错误";

// "strconv.ParseFloat: parsing \"x\": invalid syntax", with the input's quotes and control
// characters escaped.
Error ParserError(std::string_view func, std::string_view text, NumberFault fault) {
  return utils::ParseError(func, text, fault, utils::QuoteInput::Escaped);
}

// Decimal notation only: [+-] digits [. digits] [e [+-] digits], at least one mantissa digit.
bool IsDecimalFloat(std::string_view s) {
  // Stands guard before from_chars, which on its own would also take "inf" and "nan". Digits on
  // both sides of the point share one count, so "5." and ".5" pass while "." fails.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    // An exponent mark needs a digit of its own: "1e" and "1e+" are refused.
    if (ed == 0) return false;
  }
  // Leftover characters, spaces included, refuse the text: "1.5 " stops at 3 of 4.
  return i == n;
}

// Parses text as a 64-bit float; the error is the parser's own text.
Result<double> ParseFloat(std::string_view s) {
  if (!IsDecimalFloat(s)) return utils::Fail(ParserError("ParseFloat", s, NumberFault::Syntax));
  // from_chars takes no leading plus, so the sign is cut off here and applied again at the return.
  // The check above has refused empty text, so body[0] exists.
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow: only overflow is an error, as with any correct parser.
    std::string tmp(body);
    errno = 0;
    // from_chars leaves v unchanged when out of range, so the value has to come from strtod:
    // "1e400" gives infinity and fails with Range, while "1e-400" gives 0 and is returned.
    v = std::strtod(tmp.c_str(), nullptr);
    if (std::isinf(v)) return utils::Fail(ParserError("ParseFloat", s, NumberFault::Range));
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return utils::Fail(ParserError("ParseFloat", s, NumberFault::Syntax));
  }
  return neg ? -v : v;
}

Result<int64_t> ParseInt(std::string_view s) {
  auto v = utils::ParseInt64(s);
  if (!v) return utils::Fail(ParserError("ParseInt", s, v.error()));
  return *v;
}

// "转换值 %s 到 %s 错误,%s"
Error ConvertError(std::string_view text, const FieldType& t, std::string_view why) {
  // The text appears as it came, and for strings once more, escaped, inside the parser's message:
  // 转换值 4x 到 integer 错误,strconv.ParseInt: parsing "4x": invalid syntax.
  return utils::Errorf("转换值 {} 到 {} 错误,{}", text, t.String(), why);
}

// Any name other than float and integer yields the boolean type, so pass only one of these three.
// The objects are static, which keeps the returned reference valid after the call.
const FieldType& Type(std::string_view name) {
  static const FieldType kF{FieldType::kFloat}, kI{FieldType::kInteger}, kB{FieldType::kBoolean};
  return name == FieldType::kFloat ? kF : name == FieldType::kInteger ? kI : kB;
}

// Follows one reference level; a reference to nothing stays as it is (a kind of no use here).
const Value& Deref(const Value& v) {
  // The result refers to the caller's value or its target, not to a copy, so it must not outlive
  // them.
  if (v.kind() == Kind::Ref) {
    if (const Value* t = v.Deref()) return *t;
  }
  return v;
}

}  // namespace

// Returns the constants rather than a view of value_, so the result stays valid after the object
// is gone.
std::string_view FieldType::String() const {
  if (value_ == kString) return kString;
  if (value_ == kBoolean) return kBoolean;
  if (value_ == kInteger) return kInteger;
  if (value_ == kFloat) return kFloat;
  return "UNKNOWN";
}

// The two widths stay separate down to the digit search: 0.1f gives "0.1", but widened to a double
// first it would give "0.10000000149011612".
void AppendPlain(std::string& out, double v) { utils::AppendFloat(out, v, utils::kFloatPlain); }
void AppendPlain(std::string& out, float v) { utils::AppendFloat(out, v, utils::kFloatPlain); }
std::string FormatPlain(double v) {
  std::string s;
  AppendPlain(s, v);
  return s;
}
std::string FormatPlain(float v) {
  std::string s;
  AppendPlain(s, v);
  return s;
}

Result<std::string> GetString(const Value& v) {
  if (v.IsSigned()) return std::to_string(v.AsInt());
  if (v.IsUnsigned()) return std::to_string(v.AsUint());
  switch (v.kind()) {
    case Kind::String:
      return v.AsString();
    case Kind::Float32:
      return FormatPlain(v.AsFloat32());
    case Kind::Float64:
      return FormatPlain(v.AsFloat64());
    case Kind::Bool:
      return std::string(v.AsBool() ? "1" : "0");
    default:
      return utils::Fail(std::string(kNoString));
  }
}

Result<double> GetFloat(const Value& v) {
  // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (v.IsSigned()) return static_cast<double>(v.AsInt());
  if (v.IsUnsigned()) return static_cast<double>(v.AsUint());
  switch (v.kind()) {
    case Kind::String: {
      auto f = ParseFloat(v.AsString());
      if (!f)
        return std::unexpected(
            ConvertError(v.AsString(), Type(FieldType::kFloat), f.error().Text()));
      return *f;
    }
    case Kind::Float32:
      return static_cast<double>(v.AsFloat32());
    case Kind::Float64:
      return v.AsFloat64();
    case Kind::Bool:
      return v.AsBool() ? 1.0 : 0.0;
    default:
      return utils::Fail(std::string(kNoFloat));
  }
}

Result<int64_t> GetInt(const Value& v) {
  if (v.IsSigned()) return v.AsInt();
  // 8-, 16- and 32-bit values fit; 64-bit ones keep their bits (2^63 and up come out negative).
  if (v.IsUnsigned()) return static_cast<int64_t>(v.AsUint());
  auto fromFloat = [](double f) -> Result<int64_t> {
    // Truncation is defined only inside [-2^63, 2^63); NaN compares false everywhere.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
      return std::unexpected(ConvertError(FormatPlain(f), Type(FieldType::kInteger),
                                          utils::FaultText(NumberFault::Range)));
    }
    return static_cast<int64_t>(f);
  };
  switch (v.kind()) {
    case Kind::String: {
      auto i = ParseInt(v.AsString());
      if (!i)
        return std::unexpected(
            ConvertError(v.AsString(), Type(FieldType::kInteger), i.error().Text()));
      return *i;
    }
    case Kind::Float32: {
      // Checked at its own width instead of through fromFloat, so that the error shows the float's
      // short digits. Both bounds are powers of two and therefore exact as floats.
      float f = v.AsFloat32();
      if (!(f >= -9223372036854775808.0f && f < 9223372036854775808.0f)) {
        return std::unexpected(ConvertError(FormatPlain(f), Type(FieldType::kInteger),
                                            utils::FaultText(NumberFault::Range)));
      }
      return static_cast<int64_t>(f);
    }
    case Kind::Float64:
      return fromFloat(v.AsFloat64());
    case Kind::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return utils::Fail(std::string(kNoInt));
  }
}

Result<int64_t> GetBool(const Value& v) {
  if (v.IsSigned()) return v.AsInt() != 0 ? 1 : 0;
  if (v.IsUnsigned()) return v.AsUint() != 0 ? 1 : 0;
  switch (v.kind()) {
    case Kind::String: {
      const std::string& s = v.AsString();
      // Only these exact spellings are words; "TRUE" goes on to the float parser and fails there,
      // while "2" gives 1 and "0.0" gives 0.
      if (s == "true") return 1;
      if (s == "false") return 0;
      auto f = ParseFloat(s);
      if (!f) {
        return std::unexpected(utils::Errorf("转换值 {} 解析浮点到 {} 错误,{}", s,
                                             Type(FieldType::kBoolean).String(), f.error().Text()));
      }
      return *f != 0 ? 1 : 0;
    }
    case Kind::Float32:
      return v.AsFloat32() != 0 ? 1 : 0;  // NaN is not zero
    case Kind::Float64:
      return v.AsFloat64() != 0 ? 1 : 0;
    case Kind::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return utils::Fail(std::string(kNoBool));
  }
}

Result<Value> GetValueByType(const FieldType& valueType, const Value& in) {
  // A reference still left after this step matches no case in the getters and ends in their error
  // for unknown kinds.
  const Value& v = Deref(in);
  const std::string& t = valueType.value();
  if (t == FieldType::kFloat) {
    auto r = GetFloat(v);
    if (!r) return std::unexpected(r.error());
    return Value::Float64(*r);
  }
  if (t == FieldType::kString) {
    auto r = GetString(v);
    if (!r) return std::unexpected(r.error());
    return Value::String(std::move(*r));
  }
  if (t == FieldType::kBoolean) {
    auto r = GetBool(v);
    if (!r) return std::unexpected(r.error());
    return Value::Int64(*r);
  }
  if (t == FieldType::kInteger) {
    auto r = GetInt(v);
    if (!r) return std::unexpected(r.error());
    return Value::Int64(*r);
  }
  // From here on the field type is none of the four names. Text is returned unparsed, so "12"
  // stays a string.
  if (v.kind() == Kind::String) return v;
  // Integers take the float path too: 7 becomes 7.0, with the rounding of large values described
  // in GetFloat.
  if (v.IsInteger() || v.IsFloat() || v.kind() == Kind::Bool) {
    auto r = GetFloat(v);
    if (!r) return std::unexpected(r.error());
    return Value::Float64(*r);
  }
  return utils::Fail(std::string(kOtherKind));
}

}  // namespace numberx
