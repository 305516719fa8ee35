// The paced load and the flood of gateway-sim, on the driver's own event-loop library (libmosquitto
// driven by mqtt::Loop). A load generator must cost less than what it measures: on a two-core
// machine the general client's thread pair, its locks and a token object per message took a good
// part of a core from the process under test.
//
//   sim::PacedLoad load{.host = "127.0.0.1", .port = 1883, .perSecond = 10000, .total = 300000};
//   auto r = sim::RunPaced(load, next, stop);  // perSecond 0: a flood
//   // r.sent reports in r.seconds, the longest wait past a due time r.lateMs, or r.error
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

struct PacedLoad {
  std::string host;
  int port = 1883;
  std::string username, password;
  double perSecond =
      1;  // reports per second, all gateways together; 0: as fast as the broker takes them
  int64_t total = 0;  // reports to send
};

struct PacedOutcome {
  int64_t sent = 0;
  double seconds = 0;
  double lateMs = 0;
  std::string error;  // empty when every report was handed to the socket
};

// The next report to publish: its topic and its payload, valid until the next call. Called on
// the loop thread.
using NextReport = std::function<void(const std::string*& topic, const std::string*& payload)>;

PacedOutcome RunPaced(const PacedLoad& load, const NextReport& next, const std::atomic<bool>& stop);

}  // namespace sim
