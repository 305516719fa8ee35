// A host built on the in-memory bus and simulated time, with device-to-table caches set by the
// test and the log lines kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_link.h"
#include "fakes/fake_mq.h"
#include "host/host.h"
#include "logger/logger.h"
#include "support/log_capture.h"
#include "utils/json.h"
#include "utils/time.h"
#include "utils/time_source.h"

namespace hosttest {

// One log line, read back from its JSON form.
using Line = support::LogLine;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = HostConfig();
    savedLogger_ = logger::Default();
    UseLogLevel(5);
    bus_ = std::make_shared<fakes::FakeMQ>();
    host_ = Build();
    ASSERT_NE(host_, nullptr);
    sink_->Clear();  // the start-up settings line
  }

  void TearDown() override { logger::SetDefault(savedLogger_); }

  // The settings of a host as the program gives them: identity s1/p1/d1/n1, the default bus
  // time limit.
  static host::Config HostConfig() {
    host::Config c;
    c.Identity = driver::Identity{"s1", "p1", "d1", "n1"};
    c.Log.Level = 4;
    c.Log.Format = "json";
    c.MQ.Type = "mqtt";
    c.MQ.Timeout = std::chrono::seconds(60);
    c.SettingsText = "{ServiceID:s1}";
    return c;
  }

  // A host with this fixture's bus, caches and simulated time, and the given options otherwise.
  std::shared_ptr<host::Host> Build(host::AppOptions o = {}) {
    o.keepLogger = true;
    if (!o.time) o.time = &time_;
    if (!o.newLink) o.newLink = [link = link_](auto) { return link; };
    if (!o.openMQ) {
      o.openMQ = [bus = bus_](const mq::Config&) {
        return utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
            std::pair{std::shared_ptr<mq::MQ>(bus), mq::CloseFunc([] {})});
      };
    }
    return host::NewAppWith(cfg_, std::move(o));
  }

  void UseLogLevel(logger::LogLevel level) {
    logger::Config lc;
    lc.Level = level;
    lc.Format = "json";
    sink_ = std::make_shared<logger::MemorySink>();
    logger::SetDefault(logger::NewLogger(lc, sink_));
  }

  // Devices and the tables that list them, in document order.
  void SetTables(const std::vector<std::pair<std::string, std::string>>& deviceTable) {
    auto t = std::make_shared<host::TableCache>();
    for (const auto& [device, table] : deviceTable) {
      t->cacheConfig[device] = table;
      t->cacheConfigNum[device].insert(table);
    }
    host_->SetTables(t);
  }

  std::vector<Line> Lines() const {
    std::vector<Line> out;
    for (const std::string& text : sink_->Lines()) {
      auto line = support::ParseLogLine(text);
      if (!line) {
        ADD_FAILURE() << "log line is not JSON: " << text;
        continue;
      }
      out.push_back(std::move(*line));
    }
    return out;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& l : Lines()) m.push_back(l.msg);
    return m;
  }

  std::vector<fakes::FakeMQ::Publication> Published() const { return bus_->Published(); }

  utils::SimTimeSource time_;  // made first: the host and what it published use it to the end
  host::Config cfg_;
  logger::Logger savedLogger_;
  std::shared_ptr<logger::MemorySink> sink_;
  std::shared_ptr<fakes::FakeMQ> bus_;
  std::shared_ptr<fakes::FakeLink> link_ = std::make_shared<fakes::FakeLink>();
  std::shared_ptr<host::Host> host_;
};

}  // namespace hosttest
