// Password masking of configuration texts before they are logged. No input may crash it, and a
// password that a JSON reader would take from the document must not survive in the output.
//
// The check is kept to the cases where it is certain: a JSON object without backslashes (raw
// text equals decoded text), a "password" member (any letter case, any depth) whose string
// value has at least 3 letters, digits, '_' or '-' and not only '*', and that value occurring
// nowhere in the raw text except inside such password values. Then no occurrence may be left.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo_driver.h"
#include "utils/json.h"

namespace {

bool IsPasswordKey(std::string_view k) {
  constexpr std::string_view want = "password";
  if (k.size() != want.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

bool Checkable(std::string_view s) {
  if (s.size() < 3) return false;
  bool allStars = true;
  for (char c : s) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '_' || c == '-';
    if (!word) return false;
    allStars = false;
  }
  return !allStars;
}

size_t Count(std::string_view text, std::string_view s) {
  size_t n = 0;
  for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

// The string values of password members, at any depth.
void Passwords(json::Element e, std::vector<std::string_view>& out) {
  simdjson::dom::object obj;
  simdjson::dom::array arr;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    for (auto field : obj) {
      if (IsPasswordKey(field.key) && field.value.is_string()) {
        out.push_back(field.value.get_string().value_unsafe());
      }
      Passwords(field.value, out);
    }
  } else if (e.get_array().get(arr) == simdjson::SUCCESS) {
    for (auto v : arr) Passwords(v, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string masked = service::MaskPasswords(text);

  if (text.find('\\') != std::string_view::npos) return 0;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return 0;
  std::vector<std::string_view> secrets;
  Passwords(*doc, secrets);
  for (auto s : secrets) {
    if (!Checkable(s)) continue;
    // Without escapes each password value holds its occurrences literally in the raw text.
    size_t inPasswords = 0;
    for (auto p : secrets) inPasswords += Count(p, s);
    if (Count(text, s) != inPasswords) continue;  // also written elsewhere: may stay there
    if (masked.find(s) != std::string::npos) std::abort();
  }
  return 0;
}
