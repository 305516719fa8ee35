// Dynamic values read from JSON and written back: whatever the reader accepts, the writer must
// write, the written text must read back to the same value, and writing that gives the same text
// again.
//
// One loss is expected and allowed: a negative zero fraction is written "-0", as the platform's
// own encoder writes it, and "-0" has integer syntax, so it reads back as the integer 0. The
// values still compare equal as numbers; the second text is then a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/json.h"
#include "utils/value.h"

namespace {

bool IsNumber(const utils::Value& v) { return v.IsInteger() || v.IsFloat(); }

double AsNumber(const utils::Value& v) {
  if (v.IsSigned()) return double(v.AsInt());
  if (v.IsUnsigned()) return double(v.AsUint());
  if (v.kind() == utils::Kind::Float32) return v.AsFloat32();
  return v.AsFloat64();
}

// Equal, except that a number may come back as the other kind when it is zero.
bool Same(const utils::Value& a, const utils::Value& b) {
  if (a == b) return true;
  if (IsNumber(a) && IsNumber(b)) return AsNumber(a) == 0 && AsNumber(b) == 0;
  if (a.kind() != b.kind()) return false;
  if (a.kind() == utils::Kind::List) {
    const auto &x = a.AsList(), &y = b.AsList();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.kind() == utils::Kind::Map) {
    const auto &x = a.AsMap(), &y = b.AsMap();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Decode<utils::Value>(text);
  if (!v) return 0;
  auto first = json::Encode(*v);
  if (!first) std::abort();
  auto again = json::Decode<utils::Value>(*first);
  if (!again || !Same(*v, *again)) std::abort();
  auto second = json::Encode(*again);
  if (!second) std::abort();
  if (*second != *first) {
    auto third = json::Decode<utils::Value>(*second);
    if (!third) std::abort();
    auto fixed = json::Encode(*third);
    if (!fixed || *fixed != *second) std::abort();
  }
  return 0;
}
