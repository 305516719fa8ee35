// JSON writing with the exact output rules of the bus payloads, and JSON reading into records
// through one field table per record.
//
// Writing:
//   json::Writer w;
//   w.BeginObject(); w.Key("code"); w.Int(200); w.Key("result"); w.Null(); w.EndObject();
//   if (w.Failed()) return Fail(w.error());   // a non-finite number fails the encoding
//   std::string out = w.Take();
//
// Records: a record declares its table once and gets Read/Write for free:
//   struct Tag { std::string ID; std::optional<int32_t> Fixed; };
//   inline const json::Fields<Tag>& JsonFields(const Tag*) {
//     static const json::Fields<Tag> f{"Tag", {json::Field<&Tag::ID>("id"),
//                                              json::Field<&Tag::Fixed>("fixed")}};
//     return f;
//   }
//   Result<Tag> t = json::Decode<Tag>(R"({"ID":"t1"})");   // keys without regard to case
//   Result<std::string> s = json::Encode(*t);                 // {"id":"t1","fixed":null}
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"
#include "utils/value.h"

namespace json {

using utils::Error;
using utils::Result;
using Element = simdjson::dom::element;

// ---------------------------------------------------------------------------------------------
// Writer: builds one JSON text with no spaces. Commas are placed automatically.
//   strings: <, >, & written as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8
//   replaced by U+FFFD; control characters as \n \r \t or \u00XX.
//   float64: shortest round-trip digits; plain decimal for 1e-6 <= |x| < 1e21, otherwise
//   exponent form (1e+21, 1e-7); NaN and infinities fail the encoding.
class Writer {
 public:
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
  std::string out_;
  std::vector<uint8_t> first_;  // per open container: 1 while nothing written yet
  bool afterKey_ = false;
  bool failed_ = false;
  Error error_;
};

// Appends the escaped form of s (with quotes) to out.
void AppendString(std::string& out, std::string_view s);
// Appends the float64 text of the rules above; returns false for a non-finite value.
bool AppendDouble(std::string& out, double v);
// The same at 32-bit width (shortest digits that read back as the same float).
bool AppendFloat32(std::string& out, float v);
// Standard base64 with padding, and its reverse (line breaks in the input are skipped).
void AppendBase64(std::string& out, std::span<const uint8_t> b);
Result<utils::Bytes> DecodeBase64(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Field tables.

template <class T>
struct FieldDef {
  std::string_view key;
  Result<void> (*read)(Element, T&);  // null: never read
  void (*write)(Writer&, const T&);   // null: never written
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

// "json: cannot unmarshal string into value of type int64"
Error TypeError(Element found, std::string_view wanted);
// Adds "Record.key" to a field's reading error.
Error FieldError(std::string_view record, std::string_view key, const Error& inner);
// Index of the field for a member name: exact match first, then ASCII case-insensitive; -1.
int MatchField(std::span<const std::string_view> keys, std::string_view member);

// Reading of the value kinds. Each fails with a clear text naming the JSON type found and the
// type wanted; record reading adds the record and key.
Result<void> Read(Element e, std::string& out);
Result<void> Read(Element e, bool& out);
Result<void> Read(Element e, int64_t& out);  // integers only: 1.0 or 1e3 fail
Result<void> Read(Element e, int32_t& out);  // integers in range only
Result<void> Read(Element e, uint64_t& out);
Result<void> Read(Element e, uint32_t& out);
Result<void> Read(Element e, double& out);
Result<void> Read(Element e, float& out);
Result<void> Read(Element e, utils::Value& out);  // every number a Float64; null -> Null
Result<void> Read(Element e, utils::Bytes& out);  // base64 text
Result<void> Read(Element e, utils::Time& out);   // RFC 3339 text

template <Record T>
Result<void> Read(Element e, T& out);
template <class T>
Result<void> Read(Element e, std::optional<T>& out);
template <class T>
Result<void> Read(Element e, std::vector<T>& out);
template <class T, class C>
Result<void> Read(Element e, std::map<std::string, T, C>& out);

template <class T>
Result<void> Read(Element e, std::optional<T>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = Read(e, v); !r) return r;
  out = std::move(v);
  return {};
}

template <class T>
Result<void> Read(Element e, std::vector<T>& out) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return std::unexpected(TypeError(e, "array"));
  out.clear();
  out.reserve(arr.size());
  for (Element item : arr) {
    T v{};
    if (auto r = Read(item, v); !r) return r;
    out.push_back(std::move(v));
  }
  return {};
}

template <class T, class C>
Result<void> Read(Element e, std::map<std::string, T, C>& out) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return std::unexpected(TypeError(e, "object"));
  out.clear();
  for (auto field : obj) {
    T v{};
    if (auto r = Read(field.value, v); !r) return r;
    out[std::string(field.key)] = std::move(v);
  }
  return {};
}

template <Record T>
Result<void> Read(Element e, T& out) {
  const Fields<T>& table = JsonFields(static_cast<const T*>(nullptr));
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return std::unexpected(TypeError(e, table.name));
  // Keys are fixed per table; build the lookup list once.
  static const std::vector<std::string_view> keys = [&] {
    std::vector<std::string_view> k;
    for (const auto& f : table.fields) k.push_back(f.key);
    return k;
  }();
  for (auto member : obj) {
    int i = MatchField(keys, member.key);
    if (i < 0 || !table.fields[i].read) continue;
    if (auto r = table.fields[i].read(member.value, out); !r) {
      return std::unexpected(FieldError(table.name, table.fields[i].key, r.error()));
    }
  }
  return {};
}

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

// A field bound to a data member: json::Field<&Tag::ID>("id").
template <auto Member>
struct MemberTraits;
template <class C, class M, M C::*P>
struct MemberTraits<P> {
  using Class = C;
  using Type = M;
};

template <auto Member>
FieldDef<typename MemberTraits<Member>::Class> Field(std::string_view key) {
  using C = typename MemberTraits<Member>::Class;
  return FieldDef<C>{key, [](Element e, C& c) -> Result<void> { return Read(e, c.*Member); },
                     [](Writer& w, const C& c) { Write(w, c.*Member); }};
}

// ---------------------------------------------------------------------------------------------
// Documents.

// Parses text with a parser reused per thread. The element is valid until the next Parse on
// the same thread at the same nesting level (see ParseNesting).
Result<Element> Parse(std::string_view text);

// While one lives, Parse on this thread uses a parser of its own, so that a document parsed
// while reading another (a field that holds JSON text) leaves the outer one intact.
struct ParseNesting {
  ParseNesting();
  ~ParseNesting();
  ParseNesting(const ParseNesting&) = delete;
  ParseNesting& operator=(const ParseNesting&) = delete;
};

template <class T>
Result<void> DecodeInto(std::string_view text, T& out) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  ParseNesting nested;
  return Read(*doc, out);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto r = DecodeInto(text, out); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
Result<std::string> Encode(const T& v) {
  Writer w;
  Write(w, v);
  if (w.Failed()) return std::unexpected(w.error());
  return w.Take();
}

}  // namespace json
