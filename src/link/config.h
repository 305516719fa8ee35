// Settings block `driverGrpc`: where the driver manager listens and how the link to it is paced.
//
//   auto addr = fmt::format("{}:{}", cfg.Host, cfg.Port);
//   auto [ctx, cancel] = utils::WithTimeout(parent, cfg.Timeout);
//
// The settings loader fills it; the values below (zero but for MaxCommands) are what an unloaded
// record holds.
#pragma once

#include <cstdint>
#include <string>

#include "utils/duration.h"
#include "utils/tls.h"

namespace drivergrpc {

struct Health {
  utils::Duration RequestTime{};  // time limit of one health call
  int64_t Retry = 0;              // repeated health calls after a failed one
};

struct Config {
  std::string Host;            // driver manager host
  int64_t Port = 0;            // driver manager port
  drivergrpc::Health Health;   // health check pacing
  utils::Duration WaitTime{};  // pause between links, health cycles and stream reopenings
  utils::Duration Timeout{};   // time limit of a dial and of each driver request
  int64_t Limit = 0;           // largest gRPC message sent or received, in MiB
  // Commands (run, write and batch run requests) in progress at once; one more is answered at
  // once with an error. Bounded even in a record the loader did not fill.
  int64_t MaxCommands = 256;
  utils::TlsConfig TLS;  // off: a plaintext channel
};

}  // namespace drivergrpc
