/*
 * Turns JSON text into simdjson elements and copies those into C++ values. Parse copies the text
 * into a per-thread slot and returns the root element, which refers to memory of that slot's
 * parser, so it has to be read before the slot is parsed into again. The Read overloads then
 * convert one element each, recursing for nested dynamic values, and describe a mismatch with a
 * text built by Unmarshal. FieldError rewrites that text at each record level to name the field,
 * so the two functions depend on the same wording.
 */
#include "utils/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "utils/text.h"

namespace json {

using utils::Fail;

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

using simdjson::dom::element_type;

// value_unsafe skips simdjson's error check, which is sound here because the switch has already
// established the type. Non-numbers give an empty text.
std::string NumberText(Element e) {
  std::string s;
  switch (e.type()) {
    case element_type::INT64:
      return std::to_string(int64_t(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return std::to_string(uint64_t(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      AppendDouble(s, double(e.get_double().value_unsafe()));
      return s;
    default:
      return s;
  }
}

// The JSON type as error texts name it; numbers carry their value ("number 1.5").
std::string Found(Element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number " + NumberText(e);
  }
}

// Gives texts such as "json: cannot unmarshal string into value of type bool", with the reason in
// brackets at the end if there is one.
Error Unmarshal(std::string_view found, std::string_view wanted, std::string_view why = {}) {
  std::string text = "json: cannot unmarshal ";
  text += found;
  text += " into value of type ";
  text += wanted;
  if (!why.empty()) {
    text += " (";
    text += why;
    text += ')';
  }
  return Error(std::move(text));
}

// Must match the phrase Unmarshal writes, spaces included, or FieldError no longer finds the place
// to insert the field path.
constexpr std::string_view kIntoValue = " into value of type ";
constexpr std::string_view kIntoField = " into field ";

// Stores the number only if it fits I, so out keeps its old value on failure.
template <class I>
Result<void> ReadInteger(Element e, I& out, std::string_view wanted) {
  // Null counts as success and leaves the target untouched, so a default set beforehand survives.
  if (e.is_null()) return {};
  switch (e.type()) {
    case element_type::INT64: {
      int64_t v = e.get_int64().value_unsafe();
      // The bounds are compared in a type wide enough for both sides. For int32, 2147483648 is
      // refused; for unsigned targets the v < 0 test must come first, since -1 cast to uint64_t
      // would become a huge value.
      if constexpr (std::is_signed_v<I>) {
        if (v < int64_t(std::numeric_limits<I>::min()) ||
            v > int64_t(std::numeric_limits<I>::max())) {
          return std::unexpected(Unmarshal(Found(e), wanted));
        }
      } else {
        if (v < 0 || uint64_t(v) > uint64_t(std::numeric_limits<I>::max())) {
          return std::unexpected(Unmarshal(Found(e), wanted));
        }
      }
      out = I(v);
      return {};
    }
    case element_type::UINT64: {
      // Only values above the int64 range come here.
      uint64_t v = e.get_uint64().value_unsafe();
      // Given that range, the test passes for uint64 and fails for the narrower types and int64.
      if (v > uint64_t(std::numeric_limits<I>::max())) {
        return std::unexpected(Unmarshal(Found(e), wanted));
      }
      out = I(v);
      return {};
    }
    // Doubles end up here too, even whole ones: 1.0 is refused for an integer target.
    default:
      return std::unexpected(Unmarshal(Found(e), wanted));
  }
}

}  // namespace

Error TypeError(Element found, std::string_view wanted) { return Unmarshal(Found(found), wanted); }

Error FieldError(std::string_view record, std::string_view key, const Error& inner) {
  const std::string& t = inner.Text();
  std::string path;
  path.reserve(record.size() + key.size() + 1);
  path += record;
  path += '.';
  path += key;
  // Only the innermost level finds this phrase, because the rewrite replaces it with the field
  // form that outer levels look for next.
  if (size_t at = t.find(kIntoValue); at != std::string::npos) {
    // "... into value of type int64" -> "... into field Tag.id of type int64"
    std::string text = t.substr(0, at);
    // A password's value never shows in an error: the text travels back to the driver manager
    // and into log lines. "number 123456" becomes "number".
    constexpr std::string_view kNumber = "json: cannot unmarshal number ";
    // The cut also removes the space after "number", since kIntoField starts with one.
    if (utils::EqualFold(key, "password") && text.starts_with(kNumber))
      text.resize(kNumber.size() - 1);
    text += kIntoField;
    text += path;
    text += " of type ";
    text += t.substr(at + kIntoValue.size());
    return Error(std::move(text));
  }
  if (size_t at = t.find(kIntoField); at != std::string::npos) {
    // A nested record's error: "into field Inner.x" -> "into field Outer.inner.x".
    size_t nameStart = at + kIntoField.size();
    // The first dot ends the inner record's name. Replacing only that name keeps the deeper path:
    // "Inner.a.b" under Outer and key inner becomes "Outer.inner.a.b".
    size_t dot = t.find('.', nameStart);
    if (dot != std::string::npos) {
      std::string text = t.substr(0, nameStart);
      text += path;
      text += t.substr(dot);
      return Error(std::move(text));
    }
  }
  // Texts with neither phrase just get the path in front.
  return Error(path + ": " + t);
}

// An exact match anywhere wins over an earlier one that differs in case: with keys "ID" and "id",
// member "id" gives 1 and "Id" gives 0. Returns -1 if nothing matches.
int MatchField(std::span<const std::string_view> keys, std::string_view member) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == member) return int(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (utils::EqualFold(keys[i], member)) return int(i);
  }
  return -1;
}

Result<void> Read(Element e, std::string& out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return std::unexpected(TypeError(e, "string"));
  // Copies the characters, because s views parser memory that a later parse reuses.
  out.assign(s);
  return {};
}

Result<void> Read(Element e, bool& out) {
  if (e.is_null()) return {};
  bool b;
  if (e.get_bool().get(b)) return std::unexpected(TypeError(e, "bool"));
  out = b;
  return {};
}

Result<void> Read(Element e, int64_t& out) { return ReadInteger(e, out, "int64"); }
Result<void> Read(Element e, int32_t& out) { return ReadInteger(e, out, "int32"); }
Result<void> Read(Element e, uint64_t& out) { return ReadInteger(e, out, "uint64"); }
Result<void> Read(Element e, uint32_t& out) { return ReadInteger(e, out, "uint32"); }

Result<void> Read(Element e, double& out) {
  if (e.is_null()) return {};
  double d;
  // get_double also converts integer elements, so 3 is accepted and read as 3.0.
  if (e.get_double().get(d)) return std::unexpected(TypeError(e, "float64"));
  out = d;
  return {};
}

Result<void> Read(Element e, float& out) {
  if (e.is_null()) return {};
  double d;
  if (e.get_double().get(d)) return std::unexpected(TypeError(e, "float32"));
  // Only the magnitude is checked: 1e39 is refused, while 0.1 is stored rounded to the nearest
  // float.
  if (std::fabs(d) > double(std::numeric_limits<float>::max())) {
    return std::unexpected(TypeError(e, "float32"));
  }
  out = float(d);
  return {};
}

Result<void> Read(Element e, utils::Value& out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      // Unlike the typed overloads that skip null, this one overwrites the old value, as null is
      // itself a dynamic value.
      out = utils::Value();
      return {};
    case element_type::BOOL:
      out = utils::Value::Bool(e.get_bool().value_unsafe());
      return {};
    case element_type::STRING:
      out = utils::Value::String(std::string(e.get_string().value_unsafe()));
      return {};
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      // Integers become float64 as well, so those beyond 2^53 can lose digits: 9007199254740993
      // reads as 9007199254740992.
      out = utils::Value::Float64(e.get_double().value_unsafe());
      return {};
    case element_type::ARRAY: {
      utils::Value::List list;
      simdjson::dom::array arr = e.get_array().value_unsafe();
      list.reserve(arr.size());
      for (Element item : arr) {
        utils::Value v;
        if (auto r = Read(item, v); !r) return r;
        list.push_back(std::move(v));
      }
      out = utils::Value::FromList(std::move(list));
      return {};
    }
    case element_type::OBJECT: {
      utils::Value::Map map;
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (auto field : obj) {
        utils::Value v;
        if (auto r = Read(field.value, v); !r) return r;
        // With a repeated key the last member wins.
        map.insert_or_assign(std::string(field.key), std::move(v));
      }
      out = utils::Value::FromMap(std::move(map));
      return {};
    }
  }
  return std::unexpected(TypeError(e, "value"));
}

Result<void> Read(Element e, utils::Bytes& out) {
  if (e.is_null()) {
    // Null empties the bytes instead of keeping what was there.
    out.clear();
    return {};
  }
  std::string_view s;
  if (e.get_string().get(s)) return std::unexpected(TypeError(e, "bytes"));
  // Decodes into a separate result first, so bad base64 leaves out unchanged.
  auto b = DecodeBase64(s);
  if (!b) return std::unexpected(Unmarshal("string", "bytes", b.error().Text()));
  out = std::move(*b);
  return {};
}

Result<void> Read(Element e, utils::Time& out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return std::unexpected(TypeError(e, "time"));
  auto t = utils::ParseRFC3339(s);
  if (!t) return std::unexpected(Unmarshal("string", "time", t.error().Text()));
  out = *t;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Documents.

namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// True when the digits (no sign, no leading zeros) exceed the integer range simdjson accepts:
// above 18446744073709551615, or for a negative number above 9223372036854775808.
bool BeyondInt64(std::string_view digits, bool negative) {
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  // Without leading zeros, more digits means a larger number, and at equal length text order
  // equals numeric order, so no wide arithmetic is needed.
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// simdjson refuses integers beyond 64 bits although they are valid JSON; such a literal is read
// as a float64 (as a dynamic value reads every number) by giving it a fraction. Returns false
// when nothing needed rewriting.
bool WidenBigIntegers(std::string_view text, std::string& out) {
  out.clear();
  bool changed = false;
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (inString) {
      out += c;
      // Takes the escaped character along with its backslash, so that \" does not end the string
      // and digits after it stay text.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || IsDigitChar(c)) {
      size_t start = i;
      bool negative = c == '-';
      if (negative) ++i;
      size_t digitsStart = i;
      while (i < text.size() && IsDigitChar(text[i])) ++i;
      std::string_view digits = text.substr(digitsStart, i - digitsStart);
      bool integer = i >= text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
      out.append(text.substr(start, i - start));
      // 18446744073709551616 has as many digits as the limit but is one above it, so it becomes
      // 18446744073709551616.0; 18446744073709551615 stays as it is.
      if (integer && BeyondInt64(digits, negative)) {
        out += ".0";
        changed = true;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return changed;
}

}  // namespace

namespace detail {

struct ParseSlot {
  simdjson::dom::parser parser;
  std::string padded;
};

}  // namespace detail

namespace {

// One parser and one padded input buffer per nesting level and thread: no allocation once they
// have grown. A document decoded while another one is being read (a field holding JSON text)
// gets the next level, so the outer document stays valid.
thread_local utils::Scratch<detail::ParseSlot> tSlots;

}  // namespace

// The lease lasts as long as this object. Parse takes none itself and only asks for Next(), so
// hold a ParseNesting while reading a document if the reading may parse another.
ParseNesting::ParseNesting() : lease_(tSlots.Take()) {}
ParseNesting::~ParseNesting() = default;

// The text is copied, so the caller may free it once this returns; the returned element depends on
// the slot instead.
Result<Element> Parse(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  // Blank input is answered before a slot is touched.
  if (blank) return Fail("unexpected end of JSON input");
  detail::ParseSlot& slot = tSlots.Next();
  auto parse = [&slot](std::string_view src, Element& root) {
    // The buffer only grows, so it can be longer than the current document; the length passed to
    // the parser is src.size().
    if (slot.padded.size() < src.size() + simdjson::SIMDJSON_PADDING) {
      slot.padded.resize(src.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(slot.padded.data(), src.data(), src.size());
    // simdjson may read past the end of the document, and a reused buffer still holds bytes of an
    // earlier one there.
    std::memset(slot.padded.data() + src.size(), 0, simdjson::SIMDJSON_PADDING);
    // The false tells simdjson that the padding is already present, so it makes no padded copy of
    // its own.
    return slot.parser.parse(slot.padded.data(), src.size(), false).get(root);
  };
  Element root;
  auto err = parse(text, root);
  if (err == simdjson::NUMBER_ERROR) {
    std::string widened;
    // The rewrite costs a second pass, so it runs only after a number error. If nothing was
    // widened, the first error stands. The local string may go away afterwards because parse
    // copies it into the slot.
    if (WidenBigIntegers(text, widened)) err = parse(widened, root);
  }
  if (err) {
    // These two concern size or memory, so the message does not call the document invalid.
    if (err == simdjson::CAPACITY || err == simdjson::MEMALLOC) {
      return Fail(std::string("json: cannot parse document: ") + simdjson::error_message(err));
    }
    return Fail(std::string("json: invalid JSON: ") + simdjson::error_message(err));
  }
  return root;
}

}  // namespace json
