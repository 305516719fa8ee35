// Lower-case hexadecimal text of bytes: "abc" -> "616263"; empty stays empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace utils {

std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const uint8_t> bytes);
// Appends without allocating a temporary.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

}  // namespace utils
