/*
 * Turns each byte into two hex digits, high half first, so 0xAB gives "ab"; both HexEncode forms
 * end in AppendHex.
 */
#include "utils/hex.h"

namespace utils {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  size_t at = out.size();
  // May reallocate, so bytes must not point into out.
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0f];
  }
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace utils
