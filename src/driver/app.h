// The host: the one `App` a driver runs in. It owns the platform bus client, the link to the
// driver manager (Client) and the previous values of the range rules, and it turns a driver's
// points, warnings and log lines into bus messages.
//
//   int main(int argc, char** argv) {
//     driver::LoadSettingsOrExit(argc, argv);
//     auto app = driver::NewApp();                 // exits 2 on a bad identity or bus
//     app->Start(std::make_shared<MyDriver>());    // returns never: exit 0 after SIGTERM/SIGINT
//   }
//
// Tests build the host with NewAppWith and inject the bus, the link and the exit function.
#pragma once

#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "conn/mq/mq.h"
#include "driver/client.h"
#include "driver/driver.h"
#include "utils/context.h"
#include "utils/error.h"

namespace mq {
struct Config;
}

namespace driver {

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

// The seams of the host, each with the process's real behaviour as default.
struct AppOptions {
  using OpenMQ = std::function<utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
      const mq::Config&)>;
  // Opens the platform bus (default mq::NewMQ).
  OpenMQ openMQ;
  // Makes the link to the driver manager for Start (default: a new Client).
  std::function<std::shared_ptr<Client>()> newClient;
  // The device-to-table caches used when a point or warning names no table (default: the
  // snapshot of the link made by Start; none before Start).
  std::function<std::shared_ptr<const Client::TableCache>()> tables;
  // Ends the process (default: flush the standard streams and exit). When it returns, as in
  // tests, NewAppWith returns null and Start returns.
  std::function<void(int status)> exit;
  // Writes an abort message (default: the text and a line break on the standard error output).
  std::function<void(std::string_view text)> abort;
  // Skips InitLogger so that a test keeps the logger it installed.
  bool keepLogger = false;
};

class app final : public App {
 public:
  explicit app(AppOptions opts);
  ~app() override;

  utils::Result<void> FindDevice(const utils::Context& ctx, const std::string& table,
                                 const std::string& id, const Decoder& into) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id, const utils::Value& msg) override;
  void LogError(const std::string& table, const std::string& id, const utils::Value& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const utils::Value& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const utils::Value& msg) override;
  utils::Result<void> RunLog(const utils::Context& ctx, const entity::Log& l) override;
  [[noreturn]] void Start(std::shared_ptr<Driver> d) override;
  utils::Result<void> UpdateTableData(const utils::Context& ctx, const std::string& table,
                                      const std::string& id,
                                      const utils::Value::Map& fields) override;
  utils::Result<void> WriteEvent(const utils::Context& ctx, const entity::Event& e) override;
  utils::Result<void> WritePoints(const utils::Context& ctx, const entity::Point& p) override;
  utils::Result<void> WriteWarning(const utils::Context& ctx, const entity::Warn& w) override;
  utils::Result<void> WriteWarningRecovery(const utils::Context& ctx, const std::string& tableId,
                                           const std::string& dataId,
                                           const entity::WarnRecovery& w) override;

  // The body of Start: starts the link, waits for SIGTERM or SIGINT (which must be blocked in
  // every thread, as NewApp arranges), shuts down and returns the exit status (0).
  int Serve(std::shared_ptr<Driver> d);

  // For tests and the start-up: the pieces NewApp fills.
  void SetMQ(std::shared_ptr<mq::MQ> bus, std::function<void()> clean);
  void SetClient(std::shared_ptr<Client> cli);
  void SetPprof(std::shared_ptr<PprofServer> srv) { pprof_ = std::move(srv); }
  std::shared_ptr<Client> client() const { return std::atomic_load(&cli); }
  // The previous value saved under a cache key ("table__device__tag"), for tests.
  std::optional<double> CachedValue(const std::string& key) const;

 private:
  friend std::shared_ptr<app> NewAppWith(AppOptions opts);
  utils::Result<void> writePoints(const utils::Context& ctx, const std::string& tableId,
                                  const entity::Point& p);
  // The table of a device from the link's device-to-table caches.
  utils::Result<std::string> resolveTable(const std::string& device);
  void driverLog(std::string_view level, const std::string& table, const std::string& id,
                 const utils::Value& msg);

  AppOptions opts_;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<Client> cli;  // set by Start (read with std::atomic_load)
  std::function<void()> clean;
  tbb::concurrent_hash_map<std::string, double> cacheValue;
  std::shared_ptr<PprofServer> pprof_;
};

// Builds the host from Cfg: checks the identity settings, fills the logger's service identity,
// initialises the logger, logs the settings, opens the platform bus and starts the profiling
// endpoint when enabled. Ends the process with status 2 on a missing identity or a bus that
// cannot be opened. Blocks SIGTERM and SIGINT first, so that Start can wait for them.
std::shared_ptr<App> NewApp();
// The same with injected seams; returns null where the process would have ended.
std::shared_ptr<app> NewAppWith(AppOptions opts);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it creates afterwards.
void BlockStopSignals();

}  // namespace driver
