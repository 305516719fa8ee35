/*
 * Builds JSON text in one growing string and converts bytes to and from base64. The writing calls
 * of Writer that add a key or a value first go through Sep, which decides on a comma from two
 * pieces of shared state: the stack of open containers and the flag left by Key. Callers therefore
 * pair each Begin with its End and write one value after each Key. A non-finite number does not
 * stop the writing: the error is kept until the caller asks for it, and Clear resets it.
 */
#include "utils/json_write.h"

#include <charconv>
#include <cmath>

#include "utils/number_text.h"

namespace json {

using utils::Fail;

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Shortest round-trip digits; exponent form outside [1e-6, 1e21) with the exponent written
// without leading zeros ("1e-7", "1e+21"). Plain decimals are laid out from the shortest digits
// (1.2345678901234567e19 -> "12345678901234567000"), not from the exact binary value that a
// fixed-notation to_chars would print.
template <class F>
bool AppendFloat(std::string& out, F v) {
  // Returns before anything is appended, so the caller can put its own text in place of the
  // number.
  if (!std::isfinite(v)) return false;
  // Whole numbers of moderate size are common readings: written as the integer, without the
  // detour through the digits. For a double that is its shortest form; a float32 beyond 2^24
  // gets its exact integer value here (123456792, where the shortest digits say 123456790).
  if (std::fabs(v) < F(1e15) && v == F(int64_t(v)) && !(v == 0 && std::signbit(v))) {
    // The magnitude test stands first in the condition because casting a value beyond the int64
    // range is undefined. Negative zero is kept out since the integer 0 would lose its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), int64_t(v));
    out.append(buf, size_t(r.ptr - buf));
    return true;
  }
  utils::AppendFloat(out, v, utils::kFloatJson);
  return true;
}

void AppendBase64Impl(std::string& out, const uint8_t* p, size_t n) {
  size_t at = out.size();
  // Every started group of three bytes takes four characters: n = 4 gives 6 / 3 * 4 = 8. The exact
  // size is set up front because the code below writes through a raw pointer.
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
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
      // Padding can only be the third or fourth character of a group, as a single digit carries 6
      // bits and cannot fill a byte.
      if (have < 2) return bad(pos);
      ++padding;
      ++have;
      if (have == 4) {
        // The break skips the loop's own increment, so step past this '=' here; after it the next
        // loop accepts line breaks only.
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
      // Two digits hold 12 bits, of which the top 8 are the byte: "TQ==" leaves acc at 0x4D0,
      // which gives 0x4D.
      out.push_back(uint8_t(acc >> 4));
    } else {
      // Three digits hold 18 bits, the low 2 being filler: "TWE=" leaves acc at 0x13584, which
      // gives 0x4D and 0x61.
      out.push_back(uint8_t(acc >> 10));
      out.push_back(uint8_t(acc >> 2));
    }
  } else if (have != 0) {
    // Text that stops inside a group without padding is reported at its end: "TWF" fails at byte
    // 3. Empty input gets past this and yields no bytes.
    return bad(s.size());
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  utils::AppendJsonString(out, s, utils::JsonMarkup::Escape);
}

// ---------------------------------------------------------------------------------------------
// Writer.

void Writer::Sep() {
  // A value right after its key takes no comma, and the flag is used up so that the next entry
  // gets one.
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
  // Must run before the push: the comma belongs to the enclosing container, whose entry is still
  // on top of the stack.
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
  // The comma goes before the key, and the flag set below silences Sep for the value: a second
  // entry adds ,"b": and then 2 alone.
  Sep();
  utils::AppendJsonString(out_, k, markup_);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  utils::AppendJsonString(out_, s, markup_);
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
    // This is the member Fail, which hides utils::Fail here. The null keeps the text well formed
    // while the recorded error makes Encode return a failure.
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
  // The base64 alphabet has no character that JSON must escape, so the quotes are added directly.
  out_ += '"';
  AppendBase64Impl(out_, b.data(), b.size());
  out_ += '"';
}

void Writer::Time(const utils::Time& t) {
  Sep();
  out_ += '"';
  utils::AppendRFC3339(out_, t, utils::Fraction::Nano);
  out_ += '"';
}

void Writer::Value(const utils::Value& v) {
  using utils::Kind;
  // Lists, maps and references recurse into this method, so the call depth follows the nesting of
  // the value.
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
  // Reached only for a kind outside the cases above; a key already written still gets a value.
  Null();
}

void Writer::Raw(std::string_view json) {
  // The text is neither checked nor escaped, so the caller must pass exactly one complete JSON
  // value.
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
  // A moved-from string has unspecified content, so it is replaced by an empty one. The failure
  // state stays as it was: Failed still answers for the text taken, and reuse after an error needs
  // Clear.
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

}  // namespace json
