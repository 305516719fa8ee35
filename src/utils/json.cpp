#include "utils/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace json {

using utils::Fail;

// ---------------------------------------------------------------------------------------------
// Text pieces.

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes below 0x80 that are written as they are; everything else below 0x80 is escaped.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = false;
    safe[int('\\')] = false;
    safe[int('<')] = false;
    safe[int('>')] = false;
    safe[int('&')] = false;
  }
};
constexpr SafeTable kSafe;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start
// one (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t ValidUtf8At(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c0 = b(i);
  size_t n = s.size() - i;
  auto cont = [](uint8_t c) { return (c & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(b(i + 1))) return 0;
    cp = (uint32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return 0;
    uint8_t c1 = b(i + 1), c2 = b(i + 2);
    uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(c2)) return 0;
    cp = (uint32_t(c0 & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) | (c2 & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return 0;
    uint8_t c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(c2) || !cont(c3)) return 0;
    cp = (uint32_t(c0 & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) | (uint32_t(c2 & 0x3F) << 6) |
         (c3 & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0x0F];
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = ValidUtf8At(s, i, cp);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but they end lines in JavaScript sources that embed the text.
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

namespace {

// Shortest round-trip digits; exponent form outside [1e-6, 1e21) with the exponent written
// without leading zeros ("1e-7", "1e+21"). Plain decimals are laid out from the shortest digits
// (1.2345678901234567e19 -> "12345678901234567000"), not from the exact binary value that a
// fixed-notation to_chars would print.
template <class F>
bool AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  F a = std::fabs(v);
  // Whole numbers of moderate size are common readings: their shortest form is the integer.
  if (a < F(1e15) && v == F(int64_t(v)) && !(v == 0 && std::signbit(v))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), int64_t(v));
    out.append(buf, size_t(r.ptr - buf));
    return true;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  char* end = res.ptr;
  // buf: [-]d[.ddd]e(+|-)xx[x]; the exponent is the last few characters.
  char* e = end - 3;
  while (*e != 'e') --e;
  int exp10 = 0;
  for (char* q = e + 2; q < end; ++q) exp10 = exp10 * 10 + (*q - '0');
  if (e[1] == '-') exp10 = -exp10;
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    char* digits = e + 2;
    char* first = digits;
    while (first + 1 < end && *first == '0') ++first;
    out.append(buf, size_t(digits - buf));
    out.append(first, size_t(end - first));
    return true;
  }
  char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Collect the significant digits without the point.
  char digits[32];
  int n = 0;
  for (char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  if (n == 1 && digits[0] == '0') {
    out += '0';
    return true;
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out.append(digits, size_t(n));
  } else if (point >= n) {
    out.append(digits, size_t(n));
    out.append(size_t(point - n), '0');
  } else {
    out.append(digits, size_t(point));
    out += '.';
    out.append(digits + point, size_t(n - point));
  }
  return true;
}

void AppendBase64Impl(std::string& out, const uint8_t* p, size_t n) {
  size_t at = out.size();
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = kBase64[(v >> 6) & 63];
    *o++ = kBase64[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = kBase64[v >> 18];
    *o++ = kBase64[(v >> 12) & 63];
    *o++ = kBase64[(v >> 6) & 63];
    *o++ = '=';
  }
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool AppendDouble(std::string& out, double v) { return AppendFloat(out, v); }
bool AppendFloat32(std::string& out, float v) { return AppendFloat(out, v); }

void AppendBase64(std::string& out, std::span<const uint8_t> b) {
  AppendBase64Impl(out, b.data(), b.size());
}

Result<utils::Bytes> DecodeBase64(std::string_view s) {
  utils::Bytes out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // digits in the current group of four
  int padding = 0;  // '=' seen
  size_t pos = 0;
  auto bad = [&](size_t at) {
    return Fail(utils::Errorf("illegal base64 data at input byte {}", at));
  };
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\r' || c == '\n') continue;  // line breaks are tolerated
    if (c == '=') {
      if (have < 2) return bad(pos);
      ++padding;
      ++have;
      if (have == 4) {
        ++pos;
        break;
      }
      continue;
    }
    if (padding > 0) return bad(pos);
    int d = Base64Digit(c);
    if (d < 0) return bad(pos);
    acc = (acc << 6) | uint32_t(d);
    if (++have == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      have = 0;
    }
  }
  for (; pos < s.size(); ++pos) {
    if (s[pos] != '\r' && s[pos] != '\n') return bad(pos);
  }
  if (padding > 0) {
    // The group ended in "==" (one byte) or "=" (two bytes).
    if (padding == 2) {
      out.push_back(uint8_t(acc >> 4));
    } else {
      out.push_back(uint8_t(acc >> 10));
      out.push_back(uint8_t(acc >> 2));
    }
  } else if (have != 0) {
    return bad(s.size());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer.

void Writer::Sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = 0;
  } else {
    out_ += ',';
  }
}

void Writer::BeginObject() {
  Sep();
  out_ += '{';
  first_.push_back(1);
}

void Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(1);
}

void Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, size_t(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, size_t(r.ptr - buf));
}

namespace {
const char* NonFiniteText(double v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}
}  // namespace

void Writer::Double(double v) {
  Sep();
  if (!AppendDouble(out_, v)) {
    Fail(NonFiniteText(v));
    out_ += "null";
  }
}

void Writer::Float(float v) {
  Sep();
  if (!AppendFloat32(out_, v)) {
    Fail(NonFiniteText(double(v)));
    out_ += "null";
  }
}

void Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Sep();
  out_ += "null";
}

void Writer::Bytes(std::span<const uint8_t> b) {
  Sep();
  out_ += '"';
  AppendBase64Impl(out_, b.data(), b.size());
  out_ += '"';
}

void Writer::Time(const utils::Time& t) {
  Sep();
  out_ += '"';
  utils::AppendRFC3339Nano(out_, t);
  out_ += '"';
}

void Writer::Value(const utils::Value& v) {
  using utils::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return Null();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return Int(v.AsInt());
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return Uint(v.AsUint());
    case Kind::Float32:
      return Float(v.AsFloat32());
    case Kind::Float64:
      return Double(v.AsFloat64());
    case Kind::Bool:
      return Bool(v.AsBool());
    case Kind::String:
      return String(v.AsString());
    case Kind::Bytes:
      return Bytes(v.AsBytes());
    case Kind::List:
      BeginArray();
      for (const auto& x : v.AsList()) Value(x);
      return EndArray();
    case Kind::Map:
      BeginObject();
      for (const auto& [k, x] : v.AsMap()) {
        Key(k);
        Value(x);
      }
      return EndObject();
    case Kind::Ref: {
      const utils::Value* target = v.Deref();
      if (!target) return Null();
      return Value(*target);
    }
  }
  Null();
}

void Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
}

void Writer::Fail(std::string text) {
  if (failed_) return;  // the first failure is the one worth reporting
  failed_ = true;
  error_ = Error(std::move(text));
}

std::string Writer::Take() {
  std::string s = std::move(out_);
  out_ = std::string();
  first_.clear();
  afterKey_ = false;
  return s;
}

void Writer::Clear() {
  out_.clear();
  first_.clear();
  afterKey_ = false;
  failed_ = false;
  error_ = Error();
}

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

using simdjson::dom::element_type;

std::string NumberText(Element e) {
  std::string s;
  switch (e.type()) {
    case element_type::INT64:
      return std::to_string(int64_t(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return std::to_string(uint64_t(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      AppendFloat(s, double(e.get_double().value_unsafe()));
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

constexpr std::string_view kIntoValue = " into value of type ";
constexpr std::string_view kIntoField = " into field ";

template <class I>
Result<void> ReadInteger(Element e, I& out, std::string_view wanted) {
  if (e.is_null()) return {};
  switch (e.type()) {
    case element_type::INT64: {
      int64_t v = e.get_int64().value_unsafe();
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
      if (v > uint64_t(std::numeric_limits<I>::max())) {
        return std::unexpected(Unmarshal(Found(e), wanted));
      }
      out = I(v);
      return {};
    }
    default:
      return std::unexpected(Unmarshal(Found(e), wanted));
  }
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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
  if (size_t at = t.find(kIntoValue); at != std::string::npos) {
    // "... into value of type int64" -> "... into field Tag.id of type int64"
    std::string text = t.substr(0, at);
    text += kIntoField;
    text += path;
    text += " of type ";
    text += t.substr(at + kIntoValue.size());
    return Error(std::move(text));
  }
  if (size_t at = t.find(kIntoField); at != std::string::npos) {
    // A nested record's error: "into field Inner.x" -> "into field Outer.inner.x".
    size_t nameStart = at + kIntoField.size();
    size_t dot = t.find('.', nameStart);
    if (dot != std::string::npos) {
      std::string text = t.substr(0, nameStart);
      text += path;
      text += t.substr(dot);
      return Error(std::move(text));
    }
  }
  return Error(path + ": " + t);
}

int MatchField(std::span<const std::string_view> keys, std::string_view member) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == member) return int(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFoldAscii(keys[i], member)) return int(i);
  }
  return -1;
}

Result<void> Read(Element e, std::string& out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return std::unexpected(TypeError(e, "string"));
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
  if (e.get_double().get(d)) return std::unexpected(TypeError(e, "float64"));
  out = d;
  return {};
}

Result<void> Read(Element e, float& out) {
  if (e.is_null()) return {};
  double d;
  if (e.get_double().get(d)) return std::unexpected(TypeError(e, "float32"));
  if (std::fabs(d) > double(std::numeric_limits<float>::max())) {
    return std::unexpected(TypeError(e, "float32"));
  }
  out = float(d);
  return {};
}

Result<void> Read(Element e, utils::Value& out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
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
    out.clear();
    return {};
  }
  std::string_view s;
  if (e.get_string().get(s)) return std::unexpected(TypeError(e, "bytes"));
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

// One parser and one padded input buffer per nesting level and thread: no allocation once they
// have grown. A document decoded while another one is being read (a field holding JSON text)
// gets the next level, so the outer document stays valid.
struct ParseSlot {
  simdjson::dom::parser parser;
  std::string padded;
};
thread_local std::deque<ParseSlot> tSlots;
thread_local size_t tDepth = 0;

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// True when the digits (no sign, no leading zeros) exceed the integer range simdjson accepts:
// above 18446744073709551615, or for a negative number above 9223372036854775808.
bool BeyondInt64(std::string_view digits, bool negative) {
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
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

ParseNesting::ParseNesting() { ++tDepth; }
ParseNesting::~ParseNesting() { --tDepth; }

Result<Element> Parse(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return Fail("unexpected end of JSON input");
  while (tSlots.size() <= tDepth) tSlots.emplace_back();
  ParseSlot& slot = tSlots[tDepth];
  auto parse = [&slot](std::string_view src, Element& root) {
    if (slot.padded.size() < src.size() + simdjson::SIMDJSON_PADDING) {
      slot.padded.resize(src.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(slot.padded.data(), src.data(), src.size());
    std::memset(slot.padded.data() + src.size(), 0, simdjson::SIMDJSON_PADDING);
    return slot.parser.parse(slot.padded.data(), src.size(), false).get(root);
  };
  Element root;
  auto err = parse(text, root);
  if (err == simdjson::NUMBER_ERROR) {
    std::string widened;
    if (WidenBigIntegers(text, widened)) err = parse(widened, root);
  }
  if (err) {
    if (err == simdjson::CAPACITY || err == simdjson::MEMALLOC) {
      return Fail(std::string("json: cannot parse document: ") + simdjson::error_message(err));
    }
    return Fail(std::string("json: invalid JSON: ") + simdjson::error_message(err));
  }
  return root;
}

}  // namespace json
