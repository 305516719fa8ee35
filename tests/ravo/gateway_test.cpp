// The gateway driver against a real MQTT broker standing in for a gateway's broker.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fakes/fake_app.h"
#include "ravo/ravo_driver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using support::LogCapture;

using support::Eventually;

// A gateway: publishes reports and records the write requests on its downlink topics.
class Gateway {
 public:
  explicit Gateway(const support::Mosquitto& broker)
      : client_(broker.URI(), fmt::format("gw-{}", counter_++)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      received_.emplace_back(m->get_topic(), m->get_payload_str());
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~Gateway() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  void Listen(const std::string& topic) { client_.subscribe(topic, 1)->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
  }
  std::vector<std::pair<std::string, std::string>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static inline std::atomic<int> counter_{0};
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> received_;
};

struct Exits {
  std::atomic<int> count{0};
  std::atomic<int> status{-1};
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!broker.Ok()) GTEST_SKIP() << broker.Why();
    opts.exit = [e = exits](int s) {
      e->status = s;
      e->count++;
    };
    opts.out = &out;
    opts.reloadFlag = &reload;
    opts.stopExitDelay = 300ms;
    drv = std::make_unique<service::RavoDriver>(opts);
  }

  std::string Settings(std::string_view sn, std::string_view uid = "7", int port = 0) {
    return fmt::format(R"("settings":{{"ip":"127.0.0.1","port":{},"gatewaySn":"{}","uid":"{}"}})",
                       port ? port : broker.Port(), sn, uid);
  }

  // Publishes the report until a point arrives (the subscription is made in the background).
  bool ReportUntilPoint(Gateway& gw, const std::string& topic, const std::string& report,
                        size_t points) {
    return Eventually(
        [&] {
          gw.Publish(topic, report);
          return app.WaitPoints(points, 100ms);
        },
        15s);
  }

  LogCapture logs;
  support::Mosquitto broker;
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  std::ostringstream out;
  std::atomic<bool> reload{false};
  service::RavoDriver::Options opts;
  fakes::FakeApp app;
  std::unique_ptr<service::RavoDriver> drv;
};

const char* kReport =
    R"({"cmdId":103,"gwSn":"A1","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"}]}]})";

TEST_F(GatewayTest, ReportsOfEachGatewayReachTheirDevices) {
  auto doc = fmt::format(R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},
      "devices":[{{"id":"a1","device":{{{}}}}},{{"id":"a2","device":{{{}}}}}]}}]}})",
                         Settings("A1"), Settings("A2"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  EXPECT_EQ(drv->devicesMap()->size(), 2u);

  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A2/up", kReport, app.Points().size() + 1));
  std::set<std::string> ids;
  for (const auto& p : app.Points()) ids.insert(p.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"a1", "a2"}));
  EXPECT_EQ(
      logs.With(fmt::format("ip=127.0.0.1,port={},topic=/sys/A1/up:队列链接成功", broker.Port()))
          .size(),
      1u);
  EXPECT_EQ(exits->count.load(), 0);
}

TEST_F(GatewayTest, AReportWhoseHandlingThrowsIsLoggedAndTheNextIsHandled) {
  std::atomic<int> calls{0};
  app.failPoints = [&](const entity::Point&) -> utils::Result<void> {
    if (calls++ == 0) throw std::runtime_error("out of memory");
    return {};
  };
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  auto lines = logs.With("处理上报数据异常: out of memory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_EQ(exits->count.load(), 0);
}

TEST_F(GatewayTest, UnreachableBrokerIsRetriedUntilItAnswers) {
  broker.Stop();
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  const std::string failed = fmt::format("链接队列:127.0.0.1:{},链接失败:", broker.Port());
  ASSERT_TRUE(Eventually([&] { return logs.With(failed).size() == 1; }, 10s));

  ASSERT_TRUE(broker.Start());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  EXPECT_EQ(app.Points()[0].ID, "a1");
  EXPECT_EQ(logs.With("队列链接成功").size(), 1u);
  EXPECT_EQ(exits->count.load(), 0);
}

TEST_F(GatewayTest, LostBrokerEndsTheProcess) {
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  {
    Gateway gw(broker);
    ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  }
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return exits->count.load() > 0; }, 10s));
  EXPECT_EQ(exits->status.load(), 0);
  EXPECT_EQ(out.str().substr(0, 9), "reload..\n");
  EXPECT_GE(logs.With("消息队列连接错误,").size(), 1u);
}

class CommandTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    opts.connectGroup = [](const utils::Context&, std::shared_ptr<const model::DeviceList>) {};
    drv = std::make_unique<service::RavoDriver>(opts);
    gw = std::make_unique<Gateway>(broker);
    gw->Listen("/+/down");
  }

  void Configure(const std::string& devices) {
    auto doc = fmt::format(R"({{"tables":[{{"id":"t","devices":[{}]}}]}})", devices);
    ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  }
  std::string Device(std::string_view id, std::string_view sn, std::string_view uid) {
    return fmt::format(R"({{"id":"{}","device":{{{}}}}})", id, Settings(sn, uid));
  }

  utils::Result<utils::Value> Run(std::string_view id, std::string_view command) {
    auto [ctx, cancel] = utils::WithTimeout(utils::Context(), 30s);
    return drv->Run(ctx, app, entity::Command{"t", std::string(id), "sn1", std::string(command)});
  }

  // The write requests received so far, without their time stamps, after the broker has had a
  // moment to deliver them.
  std::vector<std::pair<std::string, std::string>> Requests(size_t atLeast) {
    Eventually([&] { return gw->Received().size() >= atLeast; }, 5s);
    std::this_thread::sleep_for(100ms);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto [topic, payload] : gw->Received()) {
      auto ts = payload.find(",\"ts\":\"");
      EXPECT_NE(ts, std::string::npos) << payload;
      if (ts != std::string::npos) {
        auto secs = std::stoll(payload.substr(ts + 7));
        EXPECT_GE(secs, started_);
        EXPECT_LE(secs, UnixNow());
        EXPECT_EQ(payload.substr(payload.size() - 2), "\"}");
        payload = payload.substr(0, ts) + "}";
      }
      out.emplace_back(topic, payload);
    }
    return out;
  }

  static int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::unique_ptr<Gateway> gw;
  const int64_t started_ = UnixNow();
};

TEST_F(CommandTest, OneWriteRequestPerOperation) {
  Configure(Device("d1", "GW01", "7"));
  auto r = Run("d1", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":1.5}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->IsNull());
  auto got = Requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "/GW01/down");
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"1.500000"})");
  // The command's connection was closed with a DISCONNECT, not dropped.
  EXPECT_TRUE(
      Eventually([&] { return broker.Log().find(" disconnected.") != std::string::npos; }, 5s));
}

TEST_F(CommandTest, ParameterValuesAsText) {
  Configure(Device("d1", "GW01", "+7"));
  struct Case {
    const char* params;
    const char* value;
  };
  const Case cases[] = {
      {R"({"v":10})", "10.000000"},
      {R"({"v":-0.25})", "-0.250000"},
      {R"({"v":true})", "1"},
      {R"({"v":false})", "0"},
      {R"({"v":"ON"})", "ON"},
      {R"({})", "5"},
      {R"({"v":"<&>"})", R"(\u003c\u0026\u003e)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].params);
    auto r = Run("d1", fmt::format(R"({{"ops":[{{"id":3,"param":"v","value":"5"}}],"params":{}}})",
                                   cases[i].params));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto got = Requests(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].second, fmt::format(R"({{"cmdId":87,"devId":7,"varId":3,"writeValue":"{}"}})",
                                         cases[i].value));
  }
}

TEST_F(CommandTest, RefusedBeforeAnyConnection) {
  // Before any start request there are no devices at all.
  auto none = Run("d1", R"({"ops":[{"id":3,"value":"1"}]})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "发送指令失败:p.devices为nil");

  Configure(Device("d1", "GW01", "7"));
  for (const char* v : {"[1]", "null", R"({"a":1})"}) {
    SCOPED_TRACE(v);
    auto r = Run("d1", fmt::format(R"({{"ops":[{{"id":3,"param":"v"}}],"params":{{"v":{}}}}})", v));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "发送指令失败:op值转string失败");
  }
  auto unknown = Run("nobody", R"({"ops":[{"id":3,"value":"1"}]})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "发送指令失败:未找到对应的设备");
  EXPECT_FALSE(Run("d1", R"({"ops":{}})").has_value());
  EXPECT_FALSE(Run("d1", "not json").has_value());

  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(gw->Received().empty());
  EXPECT_EQ(logs.With("mq链接失败").size(), 0u);
  // Only the test's own gateway ever connected.
  auto log = broker.Log();
  size_t connects = 0;
  for (size_t p = log.find("New client connected"); p != std::string::npos;
       p = log.find("New client connected", p + 1))
    ++connects;
  EXPECT_EQ(connects, 1u);
}

TEST_F(CommandTest, EmptyValueStopsTheRemainingOperations) {
  Configure(Device("d1", "GW01", "7"));
  auto r = Run("d1", R"({"ops":[{"id":1,"value":"a"},{"id":2},{"id":3,"value":"c"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "设备=d1,发送指令,down.WriteValue为空\n");
  auto got = Requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":7,"varId":1,"writeValue":"a"})");
}

TEST_F(CommandTest, LastResolvedDeviceWinsAndBadUidFailsAfterConnecting) {
  auto doc = fmt::format(R"({{"tables":[{{"id":"t1","devices":[{}]}},{{"id":"t2","devices":[{}]}},
      {{"id":"t3","devices":[{}]}}]}})",
                         Device("d1", "FIRST", "1"), Device("d1", "LAST", "2"),
                         Device("bad", "GW01", "7a"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  ASSERT_TRUE(Run("d1", R"({"ops":[{"id":1,"value":"x"}]})").has_value());
  auto got = Requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "/LAST/down");
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":2,"varId":1,"writeValue":"x"})");

  auto bad = Run("bad", R"({"ops":[{"id":1,"value":"x"}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "strconv.ParseInt: parsing \"7a\": invalid syntax");
  // Connected, then closed properly: two command connections, two clean disconnects.
  EXPECT_TRUE(Eventually(
      [&] {
        auto log = broker.Log();
        size_t n = 0;
        for (size_t p = log.find(" disconnected."); p != std::string::npos;
             p = log.find(" disconnected.", p + 1))
          ++n;
        return n == 2;
      },
      5s));
}

TEST_F(CommandTest, BatchGoesOnPastAFailedDevice) {
  Configure(Device("d1", "G1", "1") + "," + Device("d3", "G3", "3"));
  entity::BatchCommand batch{"t", std::vector<std::string>{"d1", "d2", "d3"}, "sn",
                             R"({"ops":[{"id":1,"value":"on"}]})"};
  auto r = drv->BatchRun(utils::Context(), app, batch);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsNull());
  auto got = Requests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "/G1/down");
  EXPECT_EQ(got[1].first, "/G3/down");
  auto errors = logs.With("发送指令错误,表[t],设备Id[d2]:发送指令失败:未找到对应的设备");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
}

TEST_F(CommandTest, UnreachableBrokerIsTheConnectionError) {
  int closed = support::FreePort();
  auto doc = fmt::format(R"({{"tables":[{{"id":"t","devices":[{{"id":"d1","device":{{{}}}}}]}}]}})",
                         Settings("GW01", "7", closed));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  auto r = Run("d1", R"({"ops":[{"id":1,"value":"x"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Text().empty());
  EXPECT_EQ(logs.With("设备=d1,发送指令,mq链接失败:").size(), 1u);
}

}  // namespace
