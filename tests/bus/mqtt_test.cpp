// The MQTT bus client against a real Mosquitto broker.
#include "bus/mqtt.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bus/config.h"
#include "recorder.h"
#include "support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using mqtest::CapturedLog;
using mqtest::Inbox;
using mqtest::RecordingCallback;

mq::MQTTConfig configFor(const support::Mosquitto& b, int64_t maxBuffered = 10000) {
  mq::MQTTConfig c;
  c.Host = b.Host();
  c.Port = b.Port();
  c.Username = "admin";
  c.Password = "secret";
  c.KeepAlive = 60;
  c.ConnectTimeout = 20;
  c.ProtocolVersion = 4;
  c.MaxBuffered = maxBuffered;
  return c;
}

// A plain Paho subscriber that records what reaches it, with the QoS and retain flag.
class Subscriber {
 public:
  struct Got {
    std::string topic, payload;
    int qos;
    bool retained;
  };
  // A persistent session (fixed id, no clean session) keeps the subscription across a broker
  // restart when the broker persists sessions.
  Subscriber(const std::string& uri, const std::string& filter, std::string persistentId = "")
      : client_(uri, persistentId) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard l(mu_);
      got_.push_back({m->get_topic(), m->get_payload_str(), m->get_qos(), m->is_retained()});
      cv_.notify_all();
    });
    mqtt::connect_options o;
    o.set_clean_session(persistentId.empty());
    o.set_automatic_reconnect(1, 2);
    client_.connect(o)->wait();
    client_.subscribe(filter, 1)->wait();
  }
  ~Subscriber() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  bool Wait(size_t n, std::chrono::milliseconds t = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return got_.size() >= n; });
  }
  std::vector<Got> Messages() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

TEST(MQTT, PublishesPartsJoinedWithSlashAtQos0NotRetained) {
  support::Mosquitto broker;
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  CapturedLog log;
  Subscriber sub(broker.URI(), "#");
  auto opened = mq::NewMQTTClient(configFor(broker));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  EXPECT_TRUE(log.WaitFor("MQTT 已连接"));

  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, R"({"a":1})"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", ""}, "empty device"));
  // A context past its deadline does not stop a publication.
  auto [late, cancel] = utils::WithTimeout(ctx, -1s);
  ASSERT_TRUE(bus->Publish(late, {"logs", "p1", "info", "t1", "d1"}, "late"));
  ASSERT_TRUE(sub.Wait(3));
  auto got = sub.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].payload, R"({"a":1})");
  EXPECT_EQ(got[1].topic, "data/p1/t1/");
  EXPECT_EQ(got[2].topic, "logs/p1/info/t1/d1");
  for (const auto& g : got) EXPECT_EQ(g.qos, 0) << g.topic;  // subscribed at 1, sent at 0

  // Nothing was retained: a later subscriber gets nothing.
  Subscriber later(broker.URI(), "#");
  EXPECT_FALSE(later.Wait(1, 300ms));

  close();
  EXPECT_FALSE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, "after close"));
}

TEST(MQTT, ConsumeSplitsTopicAndUnsubscribes) {
  support::Mosquitto broker;
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  // The inboxes outlive the client, whose handler threads end with it.
  Inbox two, all;
  auto opened = mq::NewMQTTClient(configFor(broker));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto ctx = utils::Context::Background();

  ASSERT_TRUE(bus->Consume(ctx, {"data", "+", "#"}, 2, two.Handler()));
  ASSERT_TRUE(bus->Consume(ctx, {"logs", "#"}, -1, all.Handler()));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, "x"));
  ASSERT_TRUE(bus->Publish(ctx, {"logs", "p1", "info", "t1", "d1"}, "y"));
  ASSERT_TRUE(two.Wait(1));
  ASSERT_TRUE(all.Wait(1));
  auto m = two.Messages().at(0);
  EXPECT_EQ(m.topic, "data/p1/t1/d1");
  EXPECT_EQ(m.parts, (std::vector<std::string>{"data", "p1/t1/d1"}));
  EXPECT_EQ(m.payload, "x");
  m = all.Messages().at(0);
  EXPECT_EQ(m.topic, "logs/p1/info/t1/d1");
  EXPECT_EQ(m.parts, (std::vector<std::string>{"logs", "p1", "info", "t1", "d1"}));

  ASSERT_TRUE(bus->UnSubscription(ctx, {"data", "+", "#"}));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d2"}, "gone"));
  ASSERT_TRUE(bus->Publish(ctx, {"logs", "p1", "info", "t1", "d2"}, "still"));
  ASSERT_TRUE(all.Wait(2));
  EXPECT_EQ(two.Messages().size(), 1u);
  close();
}

// The session settings reach the broker: Mosquitto's line for each new connection shows the
// protocol (p1 = 3.1, p2 = 3.1.1, p5 = 5.0) and the keep-alive in seconds (k<n>).
TEST(MQTT, SessionSettingsReachTheBroker) {
  support::Mosquitto broker;
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  struct Case {
    uint64_t version, keepAlive;
    std::string line;  // the end of the broker's connection line
  };
  const Case cases[] = {
      {4, 7, "(p2, c1, k7, u'admin')."},
      {0, 0, "(p2, c1, k60, u'admin')."},  // Paho's defaults: 3.1.1 first, 60 s
      {3, 13, "(p1, c1, k13, u'admin')."},
      {5, 9, "(p5, c1, k9, u'admin')."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("protocolVersion {} keepAlive {}", c.version, c.keepAlive));
    auto cfg = configFor(broker);
    cfg.ProtocolVersion = c.version;
    cfg.KeepAlive = c.keepAlive;
    Inbox inbox;  // outlives the client, whose handler threads end with it
    auto opened = mq::NewMQTTClient(cfg);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [bus, close] = *opened;
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = broker.Log();
      if (log.find(c.line) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The session works at that version.
    auto ctx = utils::Context::Background();
    ASSERT_TRUE(bus->Consume(ctx, {"data", "#"}, -1, inbox.Handler()));
    ASSERT_TRUE(bus->Publish(ctx, {"data", "p1"}, "x"));
    ASSERT_TRUE(inbox.Wait(1));
    close();
  }
}

TEST(MQTT, UnknownProtocolVersionIsRefused) {
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 1;
  for (uint64_t v : {1, 2, 6, 311}) {
    cfg.ProtocolVersion = v;
    auto r = mq::NewMQTTClient(cfg);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().Text(), fmt::format("不支持的MQTT协议版本: {}", v));
  }
}

// A broker that accepts the connection but never answers: the connect limit of the settings
// ends the wait (Paho's own default would be 30 s).
TEST(MQTT, ConnectTimeoutBoundsTheFirstConnection) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes the handshakes; nobody reads
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = ntohs(addr.sin_port);
  cfg.ConnectTimeout = 1;   // Paho looks at its limits about every 3 s
  cfg.ProtocolVersion = 4;  // one attempt (the default tries 3.1 after 3.1.1)
  auto start = std::chrono::steady_clock::now();
  auto r = mq::NewMQTTClient(cfg);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_LT(took, 15s);
}

// While the broker is away, publications wait in the offline buffer and reach subscribers once
// the client is connected again; when the buffer is full, a publication reports an error.
TEST(MQTT, BrokerRestartBuffersPublicationsAndReplaysCallbacks) {
  support::Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  CapturedLog log;
  Subscriber sub(broker.URI(), "data/#", "ravo-restart-subscriber");
  constexpr int kBuffer = 5;
  auto opened = mq::NewMQTTClient(configFor(broker, kBuffer));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);  // registered while connected: first called at the next reconnection
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "before"}, "0"));
  ASSERT_TRUE(sub.Wait(1));

  broker.Stop();
  ASSERT_TRUE(cb->Wait(0, 1)) << "lost dispatch";
  for (int i = 1; i <= kBuffer; ++i)
    EXPECT_TRUE(bus->Publish(ctx, {"data", "during"}, std::to_string(i))) << i;
  auto full = bus->Publish(ctx, {"data", "during"}, "overflow");
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().Text().empty());

  ASSERT_TRUE(broker.Start()) << broker.Why();
  ASSERT_TRUE(cb->Wait(1, 1)) << "connect dispatch";
  EXPECT_EQ(cb->Events(), (std::vector<std::string>{"lost", "connect"}));
  ASSERT_TRUE(sub.Wait(1 + kBuffer));
  auto got = sub.Messages();
  ASSERT_EQ(got.size(), 1u + kBuffer);
  for (int i = 1; i <= kBuffer; ++i) EXPECT_EQ(got[i].payload, std::to_string(i));
  EXPECT_EQ(log.Count("MQTT 已连接"), 2);
  EXPECT_TRUE(log.HasPrefix("MQTT Lost错误: ")) << log.Text();

  // Publishing works again as usual.
  ASSERT_TRUE(bus->Publish(ctx, {"data", "after"}, "x"));
  ASSERT_TRUE(sub.Wait(2 + kBuffer));
  close();
}

// A connect callback may subscribe again: the clean session dropped the old subscription.
TEST(MQTT, ConnectCallbackSubscribesAgainAfterReconnect) {
  support::Mosquitto broker;
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  Inbox inbox;  // outlives the client, whose handler threads end with it
  auto opened = mq::NewMQTTClient(configFor(broker));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto ctx = utils::Context::Background();
  auto cb = std::make_shared<RecordingCallback>();
  cb->onConnect = [&](mq::MQ& c) { return c.Consume(ctx, {"data", "#"}, -1, inbox.Handler()); };
  bus->Callback(cb);
  ASSERT_TRUE(broker.Restart());
  ASSERT_TRUE(cb->Wait(1, 1));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1"}, "again"));
  ASSERT_TRUE(inbox.Wait(1));
  EXPECT_EQ(inbox.Messages().at(0).parts, (std::vector<std::string>{"data", "p1"}));
  close();
}

// A failing callback ends the process with status 1 and its error in the log.
TEST(MQTTDeathTest, FailingCallbackEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the top and ends without destructors: it puts its
  // broker's files in a directory that the parent made and removes.
  static constexpr char kRoot[] = "RAVO_MQTT_DEATH_ROOT";
  bool parent = std::getenv(kRoot) == nullptr;
  if (parent) setenv(kRoot, support::MakeTempDir("mqtt-death").c_str(), 1);
  std::string root = std::getenv(kRoot);
  for (bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "connect" : "lost");
    auto run = [connect, root] {
      support::Mosquitto broker({.tempRoot = root});
      if (!broker.Ok()) std::_Exit(3);
      auto opened = mq::NewMQTTClient(configFor(broker));
      if (!opened) std::_Exit(4);
      auto cb = std::make_shared<RecordingCallback>();
      auto fail = [](mq::MQ&) -> utils::Result<void> { return utils::Fail("boom"); };
      (connect ? cb->onConnect : cb->onLost) = fail;
      opened->first->Callback(cb);
      broker.Restart();
      std::this_thread::sleep_for(60s);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                connect ? "connect callback err, boom" : "lost callback err, boom");
  }
  if (parent) {
    support::RemoveAll(root);
    unsetenv(kRoot);
  }
}

}  // namespace
