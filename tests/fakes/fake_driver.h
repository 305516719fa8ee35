// A driver whose answers are set by the test and whose calls are recorded, for tests of what
// calls a driver (the link, the host).
//
//   auto drv = std::make_shared<fakes::FakeDriver>();
//   drv->startError = "配置错误";                 // Start fails with this text
//   ... requests arrive ...
//   EXPECT_EQ(drv->Calls("Run"), std::vector<std::string>{"t1|d1|sn|{}"});
//   // A run or batch command {"hold":true} is kept until the test answers it:
//   ASSERT_TRUE(drv->WaitHeld(1, 5s));
//   drv->Answer(0, utils::Value::String("late"));   // from a thread of the fake's own
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "utils/json.h"

namespace fakes {

// A driver whose answers are set by the test and whose calls are recorded.
class FakeDriver final : public driver::Driver {
 public:
  // Run: the command {"sleepMs":N,"fail":"text"} sleeps N ms and fails with the text when given;
  // {"throw":"text"} throws it; otherwise it answers the device id.
  utils::Result<utils::Value> Run(const utils::Context&, driver::App&,
                                  const entity::Command& cmd) override {
    Record("Run", cmd.Table + "|" + cmd.Id + "|" + cmd.SerialNo + "|" + cmd.Command);
    auto doc = json::Decode<utils::Value>(cmd.Command);
    if (doc && doc->kind() == utils::Kind::Map) {
      const auto& m = doc->AsMap();
      if (auto it = m.find("sleepMs"); it != m.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(it->second.AsFloat64())));
      }
      if (auto it = m.find("fail"); it != m.end()) return utils::Fail(it->second.AsString());
      if (auto it = m.find("throw"); it != m.end()) throw std::runtime_error(it->second.AsString());
      if (m.contains("nan")) return utils::Value::Float64(std::nan(""));
    }
    return utils::Value::String("ran " + cmd.Id);
  }
  // Run requests whose command has the key "hold" are kept with their contexts, unanswered,
  // until Answer; the others go through Run.
  void RunAsync(const utils::Context& ctx, driver::App& app, const entity::Command& cmd,
                std::function<void(utils::Result<utils::Value>)> done) override {
    if (cmd.Command.find("\"hold\"") == std::string::npos) {
      done(Run(ctx, app, cmd));
      return;
    }
    Record("Run", cmd.Table + "|" + cmd.Id + "|" + cmd.SerialNo + "|" + cmd.Command);
    Hold(ctx, std::move(done), cmd.SerialNo);
  }
  // Batch run requests with "hold" in their command are kept the same way; the others go
  // through BatchRun.
  void BatchRunAsync(const utils::Context& ctx, driver::App& app, const entity::BatchCommand& cmd,
                     std::function<void(utils::Result<utils::Value>)> done) override {
    if (cmd.Command.find("\"hold\"") == std::string::npos) {
      done(BatchRun(ctx, app, cmd));
      return;
    }
    Record("BatchRun", cmd.Table + "|held|" + cmd.SerialNo + "|" + cmd.Command);
    Hold(ctx, std::move(done), cmd.SerialNo);
  }
  // Waits until at least n run and batch requests are held.
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return heldCv_.wait_for(lk, timeout, [&] { return held_.size() >= n; });
  }
  // The position of the held request with this serial number (requests are taken up by several
  // threads, so positions need not follow the order they were sent in), or npos.
  size_t HeldIndex(const std::string& serialNo) const {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].serialNo == serialNo) return i;
    }
    return std::string::npos;
  }
  // The context of the i-th held request.
  utils::Context HeldContext(size_t i) const {
    std::lock_guard lk(mu_);
    return held_.at(i).ctx;
  }
  // Answers the i-th held request from a thread of its own (as a driver's event loop would).
  void Answer(size_t i, utils::Result<utils::Value> r) {
    std::function<void(utils::Result<utils::Value>)> done;
    {
      std::lock_guard lk(mu_);
      done = std::move(held_.at(i).done);
    }
    std::thread([&] { done(std::move(r)); }).join();
  }

  utils::Result<utils::Value> WriteTag(const utils::Context&, driver::App&,
                                       const entity::Command& cmd) override {
    Record("WriteTag", cmd.Table + "|" + cmd.Id + "|" + cmd.SerialNo + "|" + cmd.Command);
    return utils::Value::Bool(true);
  }
  utils::Result<utils::Value> BatchRun(const utils::Context&, driver::App&,
                                       const entity::BatchCommand& cmd) override {
    std::string ids;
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
    startHadDeadline = ctx.Deadline().has_value();
    if (!startError.empty()) return utils::Fail(startError);
    return {};
  }
  utils::Result<void> Stop(const utils::Context&, driver::App&) override { return {}; }

  std::vector<std::string> Calls(const std::string& op) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [o, a] : calls_) {
      if (o == op) out.push_back(a);
    }
    return out;
  }

  std::string schema;
  std::string startError;
  std::atomic<bool> startHadDeadline{false};

 private:
  void Hold(const utils::Context& ctx, std::function<void(utils::Result<utils::Value>)> done,
            const std::string& serialNo) {
    {
      std::lock_guard lk(mu_);
      held_.push_back(Held{ctx, std::move(done), serialNo});
    }
    heldCv_.notify_all();
  }
  void Record(std::string op, std::string arg) {
    std::lock_guard lk(mu_);
    calls_.emplace_back(std::move(op), std::move(arg));
  }
  struct Held {
    utils::Context ctx;
    std::function<void(utils::Result<utils::Value>)> done;
    std::string serialNo;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable heldCv_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::vector<Held> held_;
};

}  // namespace fakes
