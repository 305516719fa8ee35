// The host: the one `App` a driver runs in. It owns the platform bus client, the link to the
// driver manager, the device-to-table caches of the last start request and the previous values
// of the range rules, and it turns a driver's points, warnings and log lines into bus messages.
//
//   host::Config cfg{identity, "g1", logConfig, busConfig, settingsText};
//   auto app = host::NewApp(cfg, {.newLink = makeGrpcLink});   // exits 2 on a bad identity or bus
//   app->Start(std::make_shared<MyDriver>());                  // never returns: exit 0 on SIGTERM
//   app->Exit(0);                                   // any thread: drain, then end with status 0
//
// The host owns the end of the process. A stop signal (SIGTERM, SIGINT) or an Exit request (the
// driver's own exits: a second start, a lost gateway session) wakes Start, which drains before
// it ends the process: the driver stops reading (StopReading), the link stops, the bus closes
// (its unconfirmed publications into the spool) and the spool closes, synced. The drain is
// bounded: mq.closeTimeout after an Exit request, two seconds more after a stop signal (the time
// the driver's own stop gives the process). A drain that overruns it is cut off with one error
// line naming the step it was in and what it leaves.
//
// Tests build the host with NewAppWith and inject the bus, the link, the clock and the exit
// function.
#pragma once

#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bus/config.h"
#include "bus/mq.h"
#include "driver/driver.h"
#include "driver/identity.h"
#include "driver/link.h"
#include "logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time_source.h"

namespace convert {
class Decimal;
}  // namespace convert

namespace host {

// What the host is built from.
struct Config {
  driver::Identity Identity;
  std::string GroupID;  // the first group id; a start request may replace it
  logger::Config Log;   // its service identity is filled from Identity
  mq::Config MQ;
  // The whole settings record in its "{Name:value ...}" form with passwords masked, logged at
  // debug level once the logger is up.
  std::string SettingsText;
};

// The device-to-table caches filled by the last start request whose configuration parsed.
struct TableCache {
  // device id -> the last table (in document order) listing the device
  std::unordered_map<std::string, std::string> cacheConfig;
  // device id -> every table listing the device
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;
};

// The seams of the host, each with the process's real behaviour as default.
struct AppOptions {
  using OpenMQ = std::function<utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
      const mq::Config&)>;
  // Opens the platform bus (default mq::NewMQ).
  OpenMQ openMQ;
  // Makes the link to the driver manager for Start; it reads the host's group id. Required for
  // Start.
  std::function<std::shared_ptr<driver::Link>(std::shared_ptr<const driver::GroupId>)> newLink;
  // Ends the process (default utils::ExitProcess). When it returns, as in tests, NewAppWith
  // returns null and Start returns.
  std::function<void(int status)> exit;
  // Writes an abort message (default: the text and a line break on the standard error output).
  std::function<void(std::string_view text)> abort;
  // Skips InitLogger so that a test keeps the logger it installed.
  bool keepLogger = false;
  // The host's clock (default utils::RealTime()); must outlive the host and the publication
  // contexts it hands out. It measures the drain's bound, stamps a point given no time, a warning
  // and a driver log line, and bounds each publication by mq.timeout.
  utils::TimeSource* time = nullptr;
  // Publications handed to the bus and not yet confirmed, for the line of a drain that is cut
  // off (main: the loop's flow gate count). Any thread. Null: the line does not count them.
  std::function<size_t()> unsettled;
};

class Host final : public driver::App {
 public:
  Host(Config cfg, AppOptions opts);
  ~Host() override;

  utils::Result<void> FindDevice(const utils::Context& ctx, const std::string& table,
                                 const std::string& id, const driver::Decoder& into) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id, const utils::Value& msg) override;
  void LogError(const std::string& table, const std::string& id, const utils::Value& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const utils::Value& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const utils::Value& msg) override;
  utils::Result<void> RunLog(const utils::Context& ctx, const entity::Log& l) override;
  [[noreturn]] void Start(std::shared_ptr<driver::Driver> d) override;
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
  // every thread, as NewApp arranges) or an Exit request, drains and returns the exit status (0
  // after a signal, the requested one after Exit).
  int Serve(std::shared_ptr<driver::Driver> d);

  // Asks for the end of the process with `status`: Serve wakes, drains and returns it. Any
  // thread; never waits. Only the first ending counts: a later Exit or stop signal changes
  // nothing.
  void Exit(int status);

  // The host's side of a start request's configuration, before the driver sees it: the `debug`
  // flag switches the log level, a `groupId` replaces the group id and the device-to-table caches
  // are refilled. A document that does not decode changes nothing and returns its error.
  utils::Result<void> ApplyStart(std::string_view config);

  // The device-to-table caches of the last applied start (empty before the first).
  std::shared_ptr<const TableCache> Tables() const { return tables_.load(); }
  // Replaces the caches, as a start request would.
  void SetTables(std::shared_ptr<const TableCache> t) { tables_.store(std::move(t)); }
  // The current group id.
  std::string GroupID() const { return group_->Get(); }

  // For tests and the start-up: the pieces NewApp fills.
  void SetMQ(std::shared_ptr<mq::MQ> bus, std::function<void()> clean);
  void SetLink(std::shared_ptr<driver::Link> link);
  std::shared_ptr<driver::Link> link() const { return std::atomic_load(&link_); }
  // The previous value saved under a cache key ("table__device__tag"), for tests.
  std::optional<double> CachedValue(const std::string& key) const;

 private:
  friend std::shared_ptr<Host> NewAppWith(Config cfg, AppOptions opts);
  // The steps of WritePoints. PointWork is the point on its way (points.cpp).
  struct PointWork;
  // The point's own table, or the one the caches give its device.
  utils::Result<std::string> pointTable(const entity::Point& p);
  // Each field typed, scaled, rounded and range-checked against its previous value, and kept for
  // the document; a field that fails is logged and left out.
  void typeFields(PointWork& w);
  void typeField(PointWork& w, const entity::Field& f);
  void scaleAndCheck(PointWork& w, const entity::Field& f, const convert::Decimal& reading);
  // The data document of the kept fields, sorted by key, in the thread's writer.
  utils::Result<void> writeJson(PointWork& w);
  // The document on the bus, under data/<project>/<table>/<device>.
  utils::Result<void> publish(PointWork& w);
  // The table of a device from the device-to-table caches.
  utils::Result<std::string> resolveTable(const std::string& device);
  void driverLog(std::string_view level, const std::string& table, const std::string& id,
                 const utils::Value& msg);

  // How Serve's wait ended.
  struct Ending {
    int signal = 0;  // the stop signal, or 0 for an Exit request
    int status = 0;
  };
  Ending awaitEnding();
  // The drain's deadline passed: one error line, then the exit with `status` (timer thread).
  void cutOff(int status, utils::Duration bound);

  const Config cfg_;
  AppOptions opts_;
  utils::TimeSource& time_ = *opts_.time;
  const uint64_t id_;  // never the same for two hosts of the process (never 0)
  const std::shared_ptr<driver::GroupId> group_;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<driver::Link> link_;  // set by Start (read with std::atomic_load)
  std::function<void()> clean;
  std::atomic<std::shared_ptr<const TableCache>> tables_{std::make_shared<const TableCache>()};
  tbb::concurrent_hash_map<std::string, double> cacheValue;

  // The ending, settled once (by Exit or by the stop signal Serve receives); Exit wakes Serve
  // through the event descriptor.
  std::mutex endMu_;
  bool ended_ = false;  // guarded by endMu_
  int endStatus_ = 0;   // guarded by endMu_
  int wakeFd_ = -1;
  // The step the drain is in, for the line of a cut-off ("" before the drain).
  std::atomic<const char*> step_{""};
  std::mutex drainMu_;
  bool drainOver_ = false;  // guarded by drainMu_: the drain ended or was cut off
};

// Builds the host: checks the identity settings, fills the logger's service identity,
// initialises the logger, logs the settings and opens the platform bus. Ends the process with
// status 2 on a missing identity or a bus that cannot be opened. Blocks SIGTERM and SIGINT first,
// so that Start can wait for them.
std::shared_ptr<Host> NewApp(Config cfg, AppOptions opts);
// The same with injected seams and without touching the signal mask; returns null where the
// process would have ended.
std::shared_ptr<Host> NewAppWith(Config cfg, AppOptions opts);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it creates afterwards.
void BlockStopSignals();

}  // namespace host
