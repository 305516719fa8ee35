// The profiling endpoint: an HTTP server in a thread of its own that serves run-time diagnostics
// under /debug/ (CPU profile, heap, threads, gRPC channelz).
//
//   auto srv = debug::StartPprof("127.0.0.1", "6060");   // returns at once
//   srv->Wait(std::chrono::seconds(1));                   // until it listens (tests)
//   srv->Stop();                                          // or let the pointer go
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace debug {

// Settings block `pprof`.
struct Config {
  bool Enable = false;
  std::string Host;  // empty: every interface
  std::string Port;
};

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
  friend std::shared_ptr<PprofServer> StartPprof(std::string host, std::string port);
  PprofServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopping_{false};
};

// The listen address of the profiling endpoint: "[host]:port" when the host holds a colon (an
// IPv6 literal), otherwise "host:port"; an empty host gives ":port" (every interface).
std::string PprofAddress(std::string_view host, std::string_view port);

// Logs "pprof启动: 地址=..." and serves the diagnostics pages under /debug/ in a thread of its
// own; returns at once. A failure to bind or serve is logged at error level and ends only that
// thread.
std::shared_ptr<PprofServer> StartPprof(std::string host, std::string port);

}  // namespace debug
