// Dynamic value: a reading or result together with its kind, as a driver hands it to the host.
//
//   utils::Value v = utils::Value::Float64(2.5);
//   utils::Value t = utils::Value::String("12");
//   utils::Value r = utils::Value::Ref(std::make_shared<utils::Value>(v));  // a reference
//   if (v.kind() == utils::Kind::Float64) use(v.AsFloat64());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace utils {

enum class Kind : uint8_t {
  Null,  // absent / JSON null
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Bool,
  String,
  Bytes,
  List,
  Map,
  Ref,  // a reference to another value (may refer to nothing)
};

using Bytes = std::vector<uint8_t>;

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // Null

  static Value Int(int64_t v) { return Value(Kind::Int, v); }
  static Value Int8(int8_t v) { return Value(Kind::Int8, int64_t{v}); }
  static Value Int16(int16_t v) { return Value(Kind::Int16, int64_t{v}); }
  static Value Int32(int32_t v) { return Value(Kind::Int32, int64_t{v}); }
  static Value Int64(int64_t v) { return Value(Kind::Int64, v); }
  static Value Uint(uint64_t v) { return Value(Kind::Uint, v); }
  static Value Uint8(uint8_t v) { return Value(Kind::Uint8, uint64_t{v}); }
  static Value Uint16(uint16_t v) { return Value(Kind::Uint16, uint64_t{v}); }
  static Value Uint32(uint32_t v) { return Value(Kind::Uint32, uint64_t{v}); }
  static Value Uint64(uint64_t v) { return Value(Kind::Uint64, v); }
  static Value Float32(float v) { return Value(Kind::Float32, v); }
  static Value Float64(double v) { return Value(Kind::Float64, v); }
  static Value Bool(bool v) { return Value(Kind::Bool, v); }
  static Value String(std::string v) { return Value(Kind::String, std::move(v)); }
  static Value FromBytes(Bytes v) { return Value(Kind::Bytes, std::move(v)); }
  static Value FromList(List v) { return Value(Kind::List, std::make_shared<List>(std::move(v))); }
  static Value FromMap(Map v) { return Value(Kind::Map, std::make_shared<Map>(std::move(v))); }
  // A reference; a null pointer is a reference to nothing.
  static Value Ref(std::shared_ptr<const Value> target) {
    return Value(Kind::Ref, std::move(target));
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  // Accessors; each requires the matching kind.
  int64_t AsInt() const { return std::get<int64_t>(data_); }     // any signed kind
  uint64_t AsUint() const { return std::get<uint64_t>(data_); }  // any unsigned kind
  float AsFloat32() const { return std::get<float>(data_); }
  double AsFloat64() const { return std::get<double>(data_); }
  bool AsBool() const { return std::get<bool>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(data_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(data_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(data_); }
  // The referenced value, or null for a reference to nothing.
  const Value* Deref() const { return std::get<std::shared_ptr<const Value>>(data_).get(); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data =
      std::variant<std::monostate, int64_t, uint64_t, float, double, bool, std::string, Bytes,
                   std::shared_ptr<List>, std::shared_ptr<Map>, std::shared_ptr<const Value>>;
  template <class T>
  Value(Kind k, T&& v) : kind_(k), data_(std::forward<T>(v)) {}

  Kind kind_ = Kind::Null;
  Data data_;
};

// Name of a kind for messages ("int32", "float64", "string", ...).
std::string_view KindName(Kind k);

}  // namespace utils
