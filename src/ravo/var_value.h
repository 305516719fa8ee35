// Reading of a gateway variable's text value as a number.
//
//   ParseVarValue("0x1A")   -> 26       integer forms: optional sign, 0x/0X, 0b/0B, 0o/0O or a
//   ParseVarValue("010")    -> 8        bare leading 0 (octal) prefix, single underscores
//   ParseVarValue("1_000")  -> 1000     between digits, 64-bit signed range
//   ParseVarValue("1.5e3")  -> 1500     a full stop selects the float form: decimal with optional
//   ParseVarValue("1e3")    -> error    exponent, or hexadecimal with a p exponent
//
// The integer form is taken whenever the text has no full stop, so "1e3" is a (bad) integer.
// No spaces are allowed anywhere; values beyond the range of their form are refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace service {

// Integer form (no full stop): the text as a signed 64-bit integer.
utils::Result<int64_t> ParseVarInt(std::string_view s);
// Float form: the text as a 64-bit float; overflow to infinity is refused.
utils::Result<double> ParseVarFloat(std::string_view s);
// Picks the form by the presence of a full stop; the integer form gives its value as a float.
utils::Result<double> ParseVarValue(std::string_view s);

}  // namespace service
