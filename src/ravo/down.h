// Write request to a Ravo gateway, published on "/<gatewaySn>/down".
//
//   ravo::RavoDown d{.CmdID = ravo::kCmdWrite, .DevID = 7, .VarID = 3,
//                    .WriteValue = "1.500000", .Ts = "1700000000"};
//   json::Encode(d);
//     // {"cmdId":87,"devId":7,"varId":3,"writeValue":"1.500000","ts":"1700000000"}
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "utils/json.h"

namespace ravo {

// Command number of "write one variable".
inline constexpr int64_t kCmdWrite = 87;

struct RavoDown {
  int64_t CmdID = 0;
  int64_t DevID = 0;
  int64_t VarID = 0;
  std::string WriteValue;
  std::string Ts;  // whole seconds since 1970-01-01 00:00 UTC, as decimal text
};

const json::Fields<RavoDown>& JsonFields(const RavoDown*);

}  // namespace ravo

template <>
struct fmt::formatter<ravo::RavoDown> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const ravo::RavoDown& d, fmt::format_context& ctx) const;
};
