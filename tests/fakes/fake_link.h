// A link to the driver manager that lives in memory: records the unary calls, answers them with
// what the test sets, and lets a test deliver start requests as the driver manager would.
//
//   auto link = std::make_shared<fakes::FakeLink>();
//   host::AppOptions o;
//   o.newLink = [link](auto) { return link; };
//   ... host->Serve(driver) in a thread ...
//   link->DeliverStart(R"({"tables":[...]})");   // host side first, then the driver's Start
//   EXPECT_EQ(link->RunLogs().size(), 1u);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/link.h"

namespace fakes {

class FakeLink final : public driver::Link {
 public:
  void Start(driver::App* app, std::shared_ptr<driver::Driver> drv, StartHook onStart) override {
    std::lock_guard lk(mu_);
    app_ = app;
    driver_ = std::move(drv);
    onStart_ = std::move(onStart);
    ++starts_;
  }
  void Stop() override {
    std::lock_guard lk(mu_);
    ++stops_;
  }

  utils::Result<void> WriteEvent(const utils::Context&, const entity::Event& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    return answer;
  }
  utils::Result<void> RunLog(const utils::Context&, const entity::Log& l) override {
    std::lock_guard lk(mu_);
    runLogs_.push_back(l);
    return answer;
  }
  utils::Result<void> UpdateTableData(const utils::Context&, const entity::TableData& data,
                                      const driver::Decoder& into) override {
    {
      std::lock_guard lk(mu_);
      tableData_.push_back(data);
    }
    if (!answer) return answer;
    return into ? into(reply) : utils::Result<void>();
  }
  utils::Result<void> FindDevice(const utils::Context&, const std::string& table,
                                 const std::string& id, const driver::Decoder& into) override {
    {
      std::lock_guard lk(mu_);
      finds_.push_back(table + "/" + id);
    }
    if (!answer) return answer;
    return into ? into(reply) : utils::Result<void>();
  }

  // A start request as the link delivers it: the host's hook, then (when the hook accepts the
  // document) the driver's Start. Returns the first error.
  utils::Result<void> DeliverStart(const std::string& config, const utils::Context& ctx = {}) {
    StartHook hook;
    std::shared_ptr<driver::Driver> drv;
    driver::App* app = nullptr;
    {
      std::lock_guard lk(mu_);
      hook = onStart_;
      drv = driver_;
      app = app_;
    }
    if (hook) {
      if (auto r = hook(config); !r) return r;
    }
    if (!drv || !app) return utils::Fail("驱动未设置");
    return drv->Start(ctx, *app, config);
  }

  int Starts() const {
    std::lock_guard lk(mu_);
    return starts_;
  }
  int Stops() const {
    std::lock_guard lk(mu_);
    return stops_;
  }
  std::vector<entity::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<entity::Log> RunLogs() const {
    std::lock_guard lk(mu_);
    return runLogs_;
  }
  std::vector<entity::TableData> TableData() const {
    std::lock_guard lk(mu_);
    return tableData_;
  }
  std::vector<std::string> Finds() const {
    std::lock_guard lk(mu_);
    return finds_;
  }

  // What every unary call returns (success by default) and the result text handed to decoders.
  utils::Result<void> answer;
  std::string reply = "{}";

 private:
  mutable std::mutex mu_;
  driver::App* app_ = nullptr;
  std::shared_ptr<driver::Driver> driver_;
  StartHook onStart_;
  int starts_ = 0;
  int stops_ = 0;
  std::vector<entity::Event> events_;
  std::vector<entity::Log> runLogs_;
  std::vector<entity::TableData> tableData_;
  std::vector<std::string> finds_;
};

}  // namespace fakes
