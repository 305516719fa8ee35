// Reaching the driver manager once, as the link dials it, without starting a link: one channel
// with the link's credentials and message limits, and one health call with the identity. What
// the configuration check dials.
//
//   auto r = drivergrpc::Probe(cfg.DriverGrpc, cfg.Identity(), 5s);
//   if (r) fmt::print("{}\n", *r);          // "SERVING"
//   else fmt::print("{}\n", r.error());     // "... connect ...: Connection refused"
#pragma once

#include <chrono>
#include <string>

#include "driver/identity.h"
#include "link/config.h"
#include "utils/error.h"

namespace drivergrpc {

// The health reply's status ("SERVING", "NOT_SERVING", "UNKNOWN", "SERVICE_UNKNOWN"), or why no
// reply came within `limit` (the connection's own error when the channel could not connect).
// Blocks the caller.
utils::Result<std::string> Probe(const Config& cfg, const driver::Identity& id,
                                 std::chrono::milliseconds limit);

}  // namespace drivergrpc
