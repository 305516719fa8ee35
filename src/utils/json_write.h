// JSON writing with the exact output rules of the bus payloads, and the field tables that
// records declare. Reading lives in utils/json.h, which adds simdjson; a unit that only writes
// JSON or names a record's table includes this header alone.
//
//   json::Writer w;
//   w.BeginObject(); w.Key("code"); w.Int(200); w.Key("result"); w.Null(); w.EndObject();
//   if (w.Failed()) return Fail(w.error());   // a non-finite number fails the encoding
//   std::string out = w.Take();
//
//   Result<std::string> s = json::Encode(tag);   // a record, by its table: {"id":"t1",...}
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/value.h"

// The reading side of a field table takes a simdjson element; naming it needs no definition.
namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace json {

using utils::Error;
using utils::Result;
using Element = simdjson::dom::element;

// ---------------------------------------------------------------------------------------------
// Writer: builds one JSON text with no spaces. Commas are placed automatically.
//   strings: <, >, & written as \u003c \u003e \u0026 (as they are with JsonMarkup::Keep);
//   U+2028/U+2029 escaped; invalid UTF-8 replaced by U+FFFD; control characters as \n \r \t
//   or \u00XX (utils::AppendJsonString).
//   float64: shortest round-trip digits; plain decimal for 1e-6 <= |x| < 1e21, otherwise
//   exponent form (1e+21, 1e-7); NaN and infinities fail the encoding.
class Writer {
 public:
  // Escape is the rule of the bus payloads; Keep writes <, > and & as they are (log lines).
  explicit Writer(utils::JsonMarkup markup = utils::JsonMarkup::Escape) : markup_(markup) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);  // shortest digits at 32-bit width
  void Bool(bool v);
  void Null();
  void Bytes(std::span<const uint8_t> b);  // base64 (standard alphabet, padded)
  void Time(const utils::Time& t);         // RFC 3339 with fraction (Go's time JSON form)
  void Value(const utils::Value& v);       // maps in sorted key order; references followed
  void Raw(std::string_view json);         // an already encoded JSON value

  bool Failed() const { return failed_; }
  const Error& error() const { return error_; }
  void Fail(std::string text);
  const std::string& str() const { return out_; }
  std::string Take();
  // Reuse the buffer for another document.
  void Clear();
  // Grows the buffer ahead of a document of about n bytes.
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void Sep();
  utils::JsonMarkup markup_;
  std::string out_;
  std::vector<uint8_t> first_;  // per open container: 1 while nothing written yet
  bool afterKey_ = false;
  bool failed_ = false;
  Error error_;
};

// Appends the escaped form of s (with quotes) to out, by the rule of the bus payloads.
void AppendString(std::string& out, std::string_view s);
// Appends the float64 text of the rules above; returns false for a non-finite value.
bool AppendDouble(std::string& out, double v);
// The same at 32-bit width (shortest digits that read back as the same float).
bool AppendFloat32(std::string& out, float v);
// Standard base64 with padding, and its reverse (line breaks in the input are skipped).
void AppendBase64(std::string& out, std::span<const uint8_t> b);
Result<utils::Bytes> DecodeBase64(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Field tables: one per record, defined where the record's reading is built (json::Field in
// utils/json.h); writing needs only the table.

template <class T>
struct FieldDef {
  std::string_view key;
  Result<void> (*read)(Element, T&);  // null: never read
  void (*write)(Writer&, const T&);   // null: never written
  // The record's text form for log lines, "{Name:value ...}" in table order, where it has one:
  // the field's name there and the writer of its value (null: not in the text form). Fields that
  // share a name in a row (an embedded record whose keys sit inline in the JSON object) are shown
  // once, by the first of them.
  std::string_view name = {};
  void (*text)(std::string&, const T&) = nullptr;
};

template <class T>
struct Fields {
  std::string_view name;  // record name for error texts
  std::vector<FieldDef<T>> fields;
};

template <class T>
concept Record = requires(const T* p) {
  { JsonFields(p) } -> std::convertible_to<const Fields<T>&>;
};

// Writing of the value kinds.
inline void Write(Writer& w, const std::string& v) { w.String(v); }
inline void Write(Writer& w, std::string_view v) { w.String(v); }
inline void Write(Writer& w, const char* v) { w.String(v); }
inline void Write(Writer& w, bool v) { w.Bool(v); }
inline void Write(Writer& w, int64_t v) { w.Int(v); }
inline void Write(Writer& w, int32_t v) { w.Int(v); }
inline void Write(Writer& w, uint64_t v) { w.Uint(v); }
inline void Write(Writer& w, uint32_t v) { w.Uint(v); }
inline void Write(Writer& w, double v) { w.Double(v); }
inline void Write(Writer& w, float v) { w.Float(v); }
inline void Write(Writer& w, const utils::Value& v) { w.Value(v); }
inline void Write(Writer& w, const utils::Bytes& v) { w.Bytes(v); }
inline void Write(Writer& w, const utils::Time& v) { w.Time(v); }

template <Record T>
void Write(Writer& w, const T& v);
template <class T>
void Write(Writer& w, const std::optional<T>& v);
template <class T>
void Write(Writer& w, const std::vector<T>& v);
template <class T, class C>
void Write(Writer& w, const std::map<std::string, T, C>& v);

template <class T>
void Write(Writer& w, const std::optional<T>& v) {
  if (!v) return w.Null();
  Write(w, *v);
}

// A list is written as an array; an empty list as []. Use std::optional<std::vector<T>> where
// an absent list must be null.
template <class T>
void Write(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& x : v) Write(w, x);
  w.EndArray();
}

template <class T, class C>
void Write(Writer& w, const std::map<std::string, T, C>& v) {
  w.BeginObject();
  for (const auto& [k, x] : v) {
    w.Key(k);
    Write(w, x);
  }
  w.EndObject();
}

// Writes the record's fields in table order.
template <Record T>
void WriteFields(Writer& w, const T& v) {
  for (const auto& f : JsonFields(static_cast<const T*>(nullptr)).fields) {
    if (!f.write) continue;
    w.Key(f.key);
    f.write(w, v);
  }
}

template <Record T>
void Write(Writer& w, const T& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.EndObject();
}

template <class T>
Result<std::string> Encode(const T& v) {
  Writer w;
  Write(w, v);
  if (w.Failed()) return std::unexpected(w.error());
  return w.Take();
}

}  // namespace json
