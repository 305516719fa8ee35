// The profiling endpoint: an HTTP server in a thread of its own that serves run-time diagnostics
// under /debug/ (CPU profile, heap, threads, gRPC channelz).
//
//   auto srv = debug::StartPprof("", "6060");            // 127.0.0.1:6060; returns at once
//   srv->Wait(std::chrono::seconds(1));                   // until it listens (tests)
//   srv->Stop();                                          // or let the pointer go
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "debug/http_server.h"

namespace debug {

// Settings block `pprof`.
struct Config {
  bool Enable = false;
  std::string Host;  // empty: the loopback interface only (see StartPprof)
  std::string Port;
};

// The longest CPU profile a request may ask for, in seconds.
inline constexpr int64_t kMaxProfileSeconds = 60;

// A running profiling endpoint (see StartPprof).
class PprofServer {
 public:
  ~PprofServer();  // stops the server and waits for its thread
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Waits until the server accepts connections or has given up; false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  // True once the serving thread has ended (after a failure or Stop).
  bool Ended() const { return ended_.load(); }
  // Stops serving and waits for the serving thread to end.
  void Stop();

 private:
  friend std::shared_ptr<PprofServer> StartPprof(std::string host, std::string port, Limits limits);
  explicit PprofServer(Limits limits);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ended_{false};
};

// The listen address of the profiling endpoint: "[host]:port" when the host holds a colon (an
// IPv6 literal), otherwise "host:port". It only joins: an empty host gives ":port", which
// StartPprof never listens on (see PprofHost).
std::string PprofAddress(std::string_view host, std::string_view port);

// The host the endpoint listens on for the configured one: an empty host means 127.0.0.1.
//
// The pages are unauthenticated and show the command line, the threads and the heap of the
// process, and a profile request keeps a CPU profiler running; so an empty host deliberately
// keeps them on the loopback interface instead of every interface. Listening wider takes an
// explicit host such as "0.0.0.0" or "::".
std::string PprofHost(std::string host);

// Logs "pprof启动: 地址=..." with the address actually listened on (PprofAddress of PprofHost)
// and serves the diagnostics pages under /debug/ in a thread of its own; returns at once. A
// failure to bind or serve is logged at error level and ends only that thread.
std::shared_ptr<PprofServer> StartPprof(std::string host, std::string port, Limits limits = {});

}  // namespace debug
