// A host that records what a driver hands it, for driver tests.
//
//   fakes::FakeApp app;
//   app.failPoints = [](const entity::Point& p) -> utils::Result<void> {
//     return utils::Fail("传入表id为空且在配置中找到多个表id");
//   };
//   drv.HandleUplink(ctx, log, group, payload);
//   EXPECT_EQ(app.Points().size(), 1u);
//   EXPECT_EQ(app.Logs()[0].level, "info");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace fakes {

// Points and log lines are stored as copies under one mutex, and the readers return snapshots, so
// a test can inspect them while driver threads are still writing. Most other calls return a fixed
// result and leave no trace.
class FakeApp final : public driver::App {
 public:
  struct LogLine {
    std::string level;  // "debug", "info", "warn", "error"
    std::string table;
    std::string id;
    utils::Value msg;
  };

  // Decides the outcome of WritePoints (success when unset). Called under no lock.
  std::function<utils::Result<void>(const entity::Point&)> failPoints;
  // Read without the mutex, as failPoints is, so set both before other threads use the app.
  std::string project = "p1";

  std::vector<entity::Point> Points() const {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<LogLine> Logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits until at least n points were written (successfully or not).
  bool WaitPoints(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The condition looks at the stored count, so points written before the call count too. On
    // timeout the result is whether n was reached by then.
    return cv_.wait_for(lock, timeout, [&] { return points_.size() >= n; });
  }

  utils::Result<void> FindDevice(const utils::Context&, const std::string&, const std::string&,
                                 const driver::Decoder&) override {
    // Lookups fail without ever calling the decoder, so a driver under test takes its not-found
    // path.
    return utils::Fail("not found");
  }
  std::string GetProjectId() override { return project; }
  void LogDebug(const std::string& t, const std::string& id, const utils::Value& m) override {
    log("debug", t, id, m);
  }
  void LogError(const std::string& t, const std::string& id, const utils::Value& m) override {
    log("error", t, id, m);
  }
  void LogInfo(const std::string& t, const std::string& id, const utils::Value& m) override {
    log("info", t, id, m);
  }
  void LogWarn(const std::string& t, const std::string& id, const utils::Value& m) override {
    log("warn", t, id, m);
  }
  // Accepted but not kept: these entries do not appear in Logs().
  utils::Result<void> RunLog(const utils::Context&, const entity::Log&) override { return {}; }
  // Must not return, so a test that reaches it ends the whole process.
  [[noreturn]] void Start(std::shared_ptr<driver::Driver>) override { std::abort(); }
  utils::Result<void> UpdateTableData(const utils::Context&, const std::string&, const std::string&,
                                      const utils::Value::Map&) override {
    return {};
  }
  utils::Result<void> WriteEvent(const utils::Context&, const entity::Event&) override {
    return {};
  }
  utils::Result<void> WritePoints(const utils::Context&, const entity::Point& p) override {
    utils::Result<void> r;
    // Runs before the lock is taken, so the callback may itself call Points() or Logs() without
    // deadlock. It will not yet see the current point there.
    if (failPoints) r = failPoints(p);
    {
      std::lock_guard lock(mu_);
      // Stored whatever the callback returned, so Points() includes rejected points as well.
      points_.push_back(p);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
    return r;
  }
  utils::Result<void> WriteWarning(const utils::Context&, const entity::Warn&) override {
    return {};
  }
  utils::Result<void> WriteWarningRecovery(const utils::Context&, const std::string&,
                                           const std::string&,
                                           const entity::WarnRecovery&) override {
    return {};
  }

 private:
  // The four public log methods meet here, which keeps lines of all levels in one list in order of
  // arrival.
  void log(std::string level, const std::string& t, const std::string& id, const utils::Value& m) {
    std::lock_guard lock(mu_);
    logs_.push_back(LogLine{std::move(level), t, id, m});
  }

  // Mutable because the const readers have to lock it too.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<entity::Point> points_;
  std::vector<LogLine> logs_;
};

}  // namespace fakes
