// The metrics listener: an HTTP server in a thread of its own that answers GET /metrics with
// every metric of a registry in the Prometheus text format, and, given the health sources, the
// health endpoints /livez and /readyz and the status page /status (health.h). One listener of its
// own, apart from the profiling pages, so that scraping can be open where the pages are not.
//
//   auto srv = debug::StartMetrics("127.0.0.1", "9471", registry, health);   // returns at once
//   srv->Wait(std::chrono::seconds(1));                                        // until it listens
//   srv->Stop();                                                               // or let it go
//
// Two workers answer (http_server.h): a scrape and a probe read atomics and take each metric
// family's lock briefly, never the event loop, so they are short; slow clients wait on the
// serving thread instead and never hold a worker while they send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "debug/health.h"
#include "debug/http_server.h"

namespace metrics {
class Registry;
}

namespace debug {

// Settings block `metrics`.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;  // empty: 127.0.0.1
  int64_t Port = 0;
};

// A running metrics listener (see StartMetrics).
class MetricsServer {
 public:
  ~MetricsServer();  // stops the server and waits for its thread
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Waits until the server accepts connections or has given up; false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  // True once the serving thread has ended (after a failure or Stop).
  bool Ended() const { return ended_.load(); }
  // Stops serving and waits for the serving thread to end.
  void Stop();

 private:
  friend std::shared_ptr<MetricsServer> StartMetrics(std::string host, std::string port,
                                                     metrics::Registry& reg, HealthSources health,
                                                     Limits limits);
  explicit MetricsServer(Limits limits);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ended_{false};
};

// Logs "metrics启动: 地址=HOST:PORT" and serves GET /metrics from `reg` (which must outlive the
// server), and the health endpoints from `health`, in a thread of its own; returns at once. An
// empty host listens on 127.0.0.1. A failure to bind or serve is logged at error level and ends
// only that thread: the driver runs on without metrics.
std::shared_ptr<MetricsServer> StartMetrics(std::string host, std::string port,
                                            metrics::Registry& reg, HealthSources health = {},
                                            Limits limits = {});

}  // namespace debug
