// The gateway driver's sessions and command connections over TLS (gateway.tls): a broker with a
// TLS listener for the driver and a plain one for the gateway itself.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <mutex>
#include <sstream>

#include "fakes/fake_app.h"
#include "ravo/ravo_driver.h"
#include "support/certs.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using support::Eventually;

// The gateway: publishes reports and records write requests, over the broker's plain listener.
class Gateway {
 public:
  // The callback is set before connecting, and the wait on subscribe returns only once the broker
  // has acknowledged it, so a write request sent after construction isn't missed. Both gateways in
  // the test can share one client id because they connect to different brokers; on one broker the
  // second would push out the first.
  explicit Gateway(int port) : client_(fmt::format("tcp://127.0.0.1:{}", port), "gw-tls") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      received_.push_back(m->get_payload_str());
    });
    client_.connect()->wait();
    client_.subscribe("/+/down", 1)->wait();
  }
  // Disconnecting can throw, and an exception leaving a destructor would end the process, so it is
  // swallowed here.
  ~Gateway() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // QoS 0 and not retained: a report sent while nobody is subscribed is lost, which is why callers
  // repeat it.
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
  }
  // The MQTT client runs the callback on its own thread, so the count is read under the same lock.
  size_t Received() {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// Matches device a1 below: gwSn A1 is its gatewaySn, devId 7 its uid, and varId 1 the tag x.
const char* kReport =
    R"({"cmdId":103,"gwSn":"A1","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"}]}]})";

TEST(GatewayTls, SessionsAndCommandsOverTlsAndARefusedBroker) {
  support::Certs certs;
  if (!certs.Ok()) GTEST_SKIP() << certs.Why();
  const int plainGood = support::FreePort(), plainWrong = support::FreePort();
  // Requiring a client certificate means a1's traffic also proves that the driver presents its
  // own.
  support::Mosquitto good({.extraConfig = fmt::format("listener {} 127.0.0.1\n", plainGood),
                           .tls = {.certFile = certs.Cert("server"),
                                   .keyFile = certs.Key("server"),
                                   .caFile = certs.Ca(),
                                   .requireClientCert = true}});
  support::Mosquitto wrongName(
      {.extraConfig = fmt::format("listener {} 127.0.0.1\n", plainWrong),
       .tls = {.certFile = certs.Cert("wrongname"), .keyFile = certs.Key("wrongname")}});
  if (!good.Ok()) GTEST_SKIP() << good.Why();
  if (!wrongName.Ok()) GTEST_SKIP() << wrongName.Why();

  // Each round gets a fresh driver, app and log capture, while the two brokers serve both.
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "checked");
    support::LogCapture logs;
    service::RavoDriver::Options opts;
    std::ostringstream out;
    std::atomic<bool> reload{false};
    opts.exit = [](int) {};
    opts.out = &out;
    opts.reloadFlag = &reload;
    opts.maxPayload = 1000;
    opts.gatewayTls = {.Enable = true,
                       .CaFile = certs.Ca(),
                       .CertFile = certs.Cert("client"),
                       .KeyFile = certs.Key("client"),
                       .Insecure = insecure};
    auto drv = std::make_unique<service::RavoDriver>(opts);
    fakes::FakeApp app;
    // Device a1 behind the broker whose certificate names this host, a2 behind the other one.
    auto settings = [](int port, const char* sn) {
      return fmt::format(R"("settings":{{"ip":"localhost","port":{},"gatewaySn":"{}","uid":"7"}})",
                         port, sn);
    };
    // In fmt a doubled brace is a literal one, so {{{}}}}} yields an opening brace, the settings
    // text and two closing braces.
    auto doc = fmt::format(R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},
        "devices":[{{"id":"a1","device":{{{}}}}},{{"id":"a2","device":{{{}}}}}]}}]}})",
                           settings(good.Port(), "A1"), settings(wrongName.Port(), "A2"));
    // Start has to succeed in the checked round too, although a2's broker is refused there.
    ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());

    Gateway gw(plainGood);
    // Publishing repeats until a point arrives, since the driver's session may not be subscribed
    // yet.
    ASSERT_TRUE(Eventually(
        [&] {
          gw.Publish("/sys/A1/up", kReport);
          return app.WaitPoints(1, 100ms);
        },
        15s));
    // Over TLS the client cannot look into the stream: a report above the limit is read whole,
    // then refused by its size, and the session goes on.
    gw.Publish("/sys/A1/up", std::string(1001, 'x'));
    ASSERT_TRUE(logs.WaitFor({fmt::format("上行数据过大,已丢弃: 地址=localhost:{}, 网关=A1, 1001 "
                                          "字节, 上限 1000 字节",
                                          good.Port())},
                             5s))
        << logs.Dump();
    // The loop above may have delivered several reports, so the next wait is relative to the
    // current count, not to a fixed 2.
    const size_t before = app.Points().size();
    ASSERT_TRUE(Eventually(
        [&] {
          gw.Publish("/sys/A1/up", kReport);
          return app.WaitPoints(before + 1, 100ms);
        },
        15s));
    auto run = [&](const char* id) {
      auto [ctx, cancel] = utils::WithTimeout(utils::Context(), 30s);
      return drv->Run(
          ctx, app,
          entity::Command{"t", id, "sn1", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":1}})"});
    };
    auto r = run("a1");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The gateway receives over its own connection, possibly after Run has returned, so the count
    // is polled.
    EXPECT_TRUE(Eventually([&] { return gw.Received() == 1; }));

    // Subscribes before the command runs, and over the plain listener, so the wrong certificate
    // name doesn't affect it.
    Gateway other(plainWrong);
    r = run("a2");
    if (insecure) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(Eventually([&] { return other.Received() == 1; }));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "TLS: server certificate refused: hostname mismatch");
      EXPECT_TRUE(logs.WaitFor({fmt::format("链接队列:localhost:{},链接失败:TLS: server "
                                            "certificate refused: hostname mismatch",
                                            wrongName.Port())},
                               5s))
          << logs.Dump();
      EXPECT_EQ(other.Received(), 0u);
    }
    // app is declared after drv and would be destroyed first at the end of the round; the reset
    // ends the driver while app, logs and the gateways still exist.
    drv.reset();
  }
}

}  // namespace
