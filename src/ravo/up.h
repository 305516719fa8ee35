// Uplink report of a Ravo gateway, published on "/sys/<gatewaySn>/up".
//
//   ravo::RavoUp up;
//   if (auto r = json::DecodeInto(payload, up); !r) ...;   // wrong JSON types fail the report
//   if (auto r = ravo::DecodeReport(payload, up); !r) ...; // the same, reusing up's buffers
//   if (up.CmdID == ravo::kCmdReport) for (const auto& dev : up.DevList) ...
//   fmt::format("{}", up);   // {CmdID:103 GwSn:GW01 GwName: DevList:[{DevID:7 ...}]}
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace ravo {

// Report kind of a data report; every other kind is ignored by the driver.
inline constexpr int64_t kCmdReport = 103;

// One variable of a device entry: the reading of gateway variable VarID.
struct Var {
  std::string VarName;
  std::string VarValue;  // the reading as text (integer or decimal)
  std::string ReadTime;
  int64_t VarID = 0;
  int64_t IsWarn = 0;
};

// One device behind the gateway; DevID is matched against a device's configured uid.
struct Dev {
  int64_t DevID = 0;
  std::string DevNo;
  std::vector<Var> VarList;
};

struct RavoUp {
  int64_t CmdID = 0;
  std::string GwSn;
  std::string GwName;
  std::vector<Dev> DevList;
};

const json::Fields<Var>& JsonFields(const Var*);
const json::Fields<Dev>& JsonFields(const Dev*);
const json::Fields<RavoUp>& JsonFields(const RavoUp*);

// Decodes a report into `up`, reusing the lists and texts it holds from an earlier report (no
// allocation once they have grown to the gateway's usual report). The outcome, record and error
// text alike, is that of json::DecodeInto into a fresh RavoUp; after a failure `up` holds
// unspecified values.
utils::Result<void> DecodeReport(std::string_view text, RavoUp& up);

}  // namespace ravo

// "%+v" forms: field names and values, lists as [a b].
template <>
struct fmt::formatter<ravo::Var> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const ravo::Var& v, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<ravo::Dev> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const ravo::Dev& d, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<ravo::RavoUp> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const ravo::RavoUp& u, fmt::format_context& ctx) const;
};
