// JSON reading into records through one field table per record, on top of the writing of
// utils/json_write.h. Include this header only where JSON is read or a field table is defined:
// it brings in simdjson.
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
#include <vector>

#include "utils/error.h"
#include "utils/json_write.h"
#include "utils/scratch.h"
#include "utils/time.h"
#include "utils/value.h"

namespace json {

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

namespace detail {
struct ParseSlot;  // a parser and its padded input (json.cpp)
}  // namespace detail

// Parses text with a parser reused per thread. The element is valid until the next Parse on
// the same thread at the same nesting level (see ParseNesting).
Result<Element> Parse(std::string_view text);

// While one lives, Parse on this thread uses a parser of its own, so that a document parsed
// while reading another (a field that holds JSON text) leaves the outer one intact: it holds the
// lease of the parser that made the document being read.
class ParseNesting {
 public:
  ParseNesting();
  ~ParseNesting();
  ParseNesting(const ParseNesting&) = delete;
  ParseNesting& operator=(const ParseNesting&) = delete;

 private:
  utils::ScratchLease<detail::ParseSlot> lease_;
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

}  // namespace json
