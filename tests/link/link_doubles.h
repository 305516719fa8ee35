// Test doubles shared by the link tests: a log sink that keeps lines, a host that offers
// nothing and a driver whose answers are scripted.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "logger/logger.h"
#include "utils/json.h"

namespace linktest {

using namespace std::chrono_literals;

// Keeps every log line written while a test runs.
class MemorySink : public logger::Sink {
 public:
  // The view is copied into an owned string, so the caller may reuse its buffer as soon as this
  // returns. The lock lets the link's threads write while a test reads.
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  // Lines holding every one of the given pieces.
  int Count(std::initializer_list<std::string_view> pieces) const {
    // Held for the whole scan, because a concurrent Write may reallocate the vector and invalidate
    // the iteration.
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      bool all = true;
      // Pieces are searched independently, so their order in the line is irrelevant: "a=1 b=2"
      // matches {"b=2", "a="} and adds 1. An empty list matches every line.
      for (auto p : pieces) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // Waits until at least n lines hold every one of the pieces.
  bool WaitFor(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds t,
               int n = 1) const {
    auto until = std::chrono::steady_clock::now() + t;
    // Count takes and releases the lock on every round, leaving writers free during the sleep.
    // Don't lock mu_ here as well: it isn't recursive. The lines are checked before the clock, so
    // a zero timeout still succeeds when they are already present.
    while (Count(pieces) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string Dump() const {
    std::lock_guard lk(mu_);
    std::string s;
    // Lines are joined with no separator, so breaks appear only where the written text contains
    // them.
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A host that offers nothing; the link only passes it through to the driver.
class NullApp : public driver::App {
 public:
  utils::Result<void> FindDevice(const utils::Context&, const std::string&, const std::string&,
                                 const driver::Decoder&) override {
    return {};
  }
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const utils::Value&) override {}
  void LogError(const std::string&, const std::string&, const utils::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const utils::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const utils::Value&) override {}
  utils::Result<void> RunLog(const utils::Context&, const entity::Log&) override { return {}; }
  // Must not return, so a test that gets here ends the whole process.
  [[noreturn]] void Start(std::shared_ptr<driver::Driver>) override { std::abort(); }
  utils::Result<void> UpdateTableData(const utils::Context&, const std::string&, const std::string&,
                                      const utils::Value::Map&) override {
    return {};
  }
  utils::Result<void> WriteEvent(const utils::Context&, const entity::Event&) override {
    return {};
  }
  utils::Result<void> WritePoints(const utils::Context&, const entity::Point&) override {
    return {};
  }
  utils::Result<void> WriteWarning(const utils::Context&, const entity::Warn&) override {
    return {};
  }
  utils::Result<void> WriteWarningRecovery(const utils::Context&, const std::string&,
                                           const std::string&,
                                           const entity::WarnRecovery&) override {
    return {};
  }
};

// A driver whose answers are set by the test and whose calls are recorded.
class ScriptedDriver : public driver::Driver {
 public:
  // Run: the command {"sleepMs":N,"fail":"text"} sleeps N ms and fails with the text when given;
  // otherwise it answers the device id.
  utils::Result<utils::Value> Run(const utils::Context&, driver::App&,
                                  const entity::Command& cmd) override {
    // Recorded before the sleep below, so a test can see through Calls that a slow command has
    // begun while it is still running.
    Record("Run", cmd.Table + "|" + cmd.Id + "|" + cmd.SerialNo + "|" + cmd.Command);
    // A command that doesn't decode, or isn't a map, is no error here: it skips the script keys
    // and gets the normal answer.
    auto doc = json::Decode<utils::Value>(cmd.Command);
    if (doc && doc->kind() == utils::Kind::Map) {
      const auto& m = doc->AsMap();
      if (auto it = m.find("sleepMs"); it != m.end()) {
        // The fraction is cut off, so 2.9 sleeps 2 ms. The context isn't consulted, so cancelling
        // it doesn't shorten the sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(it->second.AsFloat64())));
      }
      // Tested after the sleep, so both keys together give a slow failure. It also takes
      // precedence over "nan".
      if (auto it = m.find("fail"); it != m.end()) return utils::Fail(it->second.AsString());
      // JSON has no NaN, so this yields a result that standard JSON cannot represent. The key's
      // presence is enough; its value is ignored.
      if (m.contains("nan")) return utils::Value::Float64(std::nan(""));
    }
    return utils::Value::String("ran " + cmd.Id);
  }
  utils::Result<utils::Value> WriteTag(const utils::Context&, driver::App&,
                                       const entity::Command& cmd) override {
    Record("WriteTag", cmd.Table + "|" + cmd.Id + "|" + cmd.SerialNo + "|" + cmd.Command);
    return utils::Value::Bool(true);
  }
  utils::Result<utils::Value> BatchRun(const utils::Context&, driver::App&,
                                       const entity::BatchCommand& cmd) override {
    std::string ids;
    // Missing ids are treated like an empty list. Every id is followed by a comma, so d1 and d2
    // are recorded as "d1,d2,".
    for (const auto& i : cmd.Ids.value_or(std::vector<std::string>{})) ids += i + ",";
    Record("BatchRun", cmd.Table + "|" + ids + "|" + cmd.SerialNo + "|" + cmd.Command);
    return utils::Value::Int(int64_t(cmd.Ids ? cmd.Ids->size() : 0));
  }
  utils::Result<utils::Value> Debug(const utils::Context&, driver::App&,
                                    const std::string& data) override {
    Record("Debug", data);
    return utils::Value::FromMap({{"echo", utils::Value::String(data)}});
  }
  utils::Result<utils::Value> HttpProxy(const utils::Context&, driver::App&,
                                        const std::string& type, const driver::Headers& headers,
                                        const std::string& data) override {
    std::string h;
    // Flattens the headers into one comparable string: A with values 1 and 2 becomes "A=1;2;".
    for (const auto& [k, vs] : headers) {
      h += k + "=";
      for (const auto& v : vs) h += v + ";";
    }
    Record("HttpProxy", type + "|" + h + "|" + data);
    return utils::Value::String("proxied");
  }
  utils::Result<std::string> Schema(const utils::Context&, driver::App&) override {
    Record("Schema", "");
    return schema;
  }
  utils::Result<void> Start(const utils::Context& ctx, driver::App&,
                            const std::string& config) override {
    Record("Start", config);
    // Stored before the scripted failure is considered, so a failing start updates it too. It
    // reflects the latest Start.
    startHadDeadline = ctx.Deadline().has_value();
    if (!startError.empty()) return utils::Fail(startError);
    return {};
  }
  utils::Result<void> Stop(const utils::Context&, driver::App&) override { return {}; }

  std::vector<std::string> Calls(const std::string& op) const {
    // Returns a copy made under the lock, in call order, so a test can inspect it while the driver
    // keeps receiving calls.
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [o, a] : calls_) {
      if (o == op) out.push_back(a);
    }
    return out;
  }

  // Neither string is guarded by mu_, so set both before the link can call the driver.
  std::string schema;
  std::string startError;
  // Atomic because the test may read it on a different thread from the one running Start.
  std::atomic<bool> startHadDeadline{false};

 private:
  // Locks mu_ itself, so callers must not hold it.
  void Record(std::string op, std::string arg) {
    std::lock_guard lk(mu_);
    calls_.emplace_back(std::move(op), std::move(arg));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace linktest
