// The metrics listener: an HTTP server in a thread of its own (which serves each connection
// itself, one request per connection) that answers GET /metrics with every metric of a registry in
// the Prometheus text format. One listener of its own, apart from the profiling pages, so that
// scraping can be open where the pages are not.
//
//   auto srv = debug::StartMetrics("127.0.0.1", "9471", registry);   // returns at once
//   srv->Wait(std::chrono::seconds(1));                                // until it listens (tests)
//   srv->Stop();                                                       // or let the pointer go
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
                                                     metrics::Registry& reg, Limits limits);
  explicit MetricsServer(Limits limits);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopping_{false};
};

// Logs "metrics启动: 地址=HOST:PORT" and serves GET /metrics from `reg` (which must outlive the
// server) in a thread of its own; returns at once. An empty host listens on 127.0.0.1. A failure
// to bind or serve is logged at error level and ends only that thread: the driver runs on
// without metrics.
std::shared_ptr<MetricsServer> StartMetrics(std::string host, std::string port,
                                            metrics::Registry& reg, Limits limits = {});

}  // namespace debug
