// The gateway driver's metrics: one block of series per gateway session, resolved when the
// session is made, and one for the commands. Counting through a block is a relaxed atomic add;
// a null block counts nothing (metrics switched off).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "metrics/metrics.h"

namespace service {

// Why a gateway report, or part of it, did not become points.
enum class Drop : size_t {
  TooLarge,   // above gateway.maxPayload, not read
  NotJson,    // not JSON, or a field of the wrong JSON type
  OtherKind,  // a report kind other than data
  NoDevice,   // a data report naming no device of the session's group
  BadValue,   // a reading that is not a number, or a point the host refused (once per report)
  Count,
};

// The label value of each Drop, in its order.
inline constexpr std::array<const char*, size_t(Drop::Count)> kDropReasons = {
    "too_large", "not_json", "other_kind", "no_device", "bad_value"};

struct GatewayMetrics {
  std::string broker;  // the label values
  std::string sn;
  std::shared_ptr<metrics::Gauge> connected;
  std::shared_ptr<metrics::Gauge> stale;
  std::shared_ptr<metrics::Gauge> idle;  // seconds since the last report, read at scrape time
  std::shared_ptr<metrics::Counter> reports;
  std::shared_ptr<metrics::Counter> points;
  std::array<std::shared_ptr<metrics::Counter>, size_t(Drop::Count)> dropped;

  void Dropped(Drop why) const { dropped[size_t(why)]->Inc(); }

  // The series of the session on `broker` ("host:port") for gateway `sn`; `idleSeconds` is
  // called at scrape time.
  static std::unique_ptr<GatewayMetrics> Make(metrics::Registry& reg, const std::string& broker,
                                              const std::string& sn,
                                              std::function<double()> idleSeconds);
};

// Why a command failed.
enum class CommandFailure : size_t {
  Invalid,   // the command could not be read or its parameters not written as text
  NoDevice,  // no device of the configuration has its id
  Connect,   // the gateway broker could not be reached or refused the connection
  Lost,      // the connection broke before every write request was acknowledged
  Deadline,  // the request's deadline passed
  Canceled,  // the driver closed while it ran
  Publish,   // a write request could not be made or published
  Count,
};

struct CommandMetrics {
  std::shared_ptr<metrics::Counter> sent;
  std::array<std::shared_ptr<metrics::Counter>, size_t(CommandFailure::Count)> failed;
  std::shared_ptr<metrics::Histogram> duration;

  static std::unique_ptr<CommandMetrics> Make(metrics::Registry& reg);
};

}  // namespace service
