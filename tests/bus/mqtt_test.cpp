// The MQTT bus client against a real Mosquitto broker.
#include "bus/mqtt.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "bus/bus_metrics.h"
#include "bus/config.h"
#include "bus/mq.h"
#include "metrics/metrics.h"
#include "mqtt/client.h"
#include "mqtt/loop.h"
#include "recorder.h"
#include "support/eventually.h"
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
  auto opened = mq::NewMQTTClient(configFor(broker), nullptr);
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
  auto opened = mq::NewMQTTClient(configFor(broker), nullptr);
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
    auto opened = mq::NewMQTTClient(cfg, nullptr);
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
    auto r = mq::NewMQTTClient(cfg, nullptr);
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
  auto r = mq::NewMQTTClient(cfg, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_LT(took, 15s);
}

// While the broker is away, publications wait in the offline buffer (made on the loop or from
// another thread alike) and reach subscribers in order once the client is connected again; when
// the buffer is full, a publication is refused and the buffered ones stay.
TEST(MQTT, BrokerRestartBuffersPublicationsAndReplaysCallbacks) {
  support::Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  CapturedLog log;
  Subscriber sub(broker.URI(), "data/#", "ravo-restart-subscriber");
  constexpr int kBuffer = 5;
  mqtt::Loop loop;  // outlives the client
  auto opened = mq::NewMQTTClient(configFor(broker, kBuffer), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);  // registered while connected: first called at the next reconnection
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "before"}, "0"));
  ASSERT_TRUE(sub.Wait(1));

  broker.Stop();
  ASSERT_TRUE(cb->Wait(0, 1)) << "lost dispatch";
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(bus->Publish(ctx, {"data", "during"}, std::to_string(i))) << i;
  loop.Call([&] {
    for (int i = 4; i <= kBuffer; ++i)
      EXPECT_TRUE(bus->Publish(ctx, {"data", "during"}, std::to_string(i))) << i;
    // Away, nothing is counted in the flow: the gateways keep being read.
    EXPECT_EQ(loop.flow().Messages(), 0u);
    auto full = bus->Publish(ctx, {"data", "during"}, "overflow on the loop");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Text(), "MQTT 离线缓冲已满: 5 条");
  });
  auto full = bus->Publish(ctx, {"data", "during"}, "overflow");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "MQTT 离线缓冲已满: 5 条");

  ASSERT_TRUE(broker.Start()) << broker.Why();
  ASSERT_TRUE(cb->Wait(1, 1)) << "connect dispatch";
  EXPECT_EQ(cb->Events(), (std::vector<std::string>{"lost", "connect"}));
  ASSERT_TRUE(sub.Wait(1 + kBuffer));
  auto got = sub.Messages();
  ASSERT_EQ(got.size(), 1u + kBuffer);
  for (int i = 1; i <= kBuffer; ++i) EXPECT_EQ(got[i].payload, std::to_string(i));
  // Logged on the loop: the lines of a round reach the log when the round ends.
  EXPECT_TRUE(support::Eventually([&] { return log.Count("MQTT 已连接") == 2; }));
  EXPECT_TRUE(log.HasPrefix("MQTT Lost错误: ")) << log.Text();

  // Publishing works again as usual.
  ASSERT_TRUE(bus->Publish(ctx, {"data", "after"}, "x"));
  ASSERT_TRUE(sub.Wait(2 + kBuffer));
  EXPECT_EQ(sub.Messages().size(), 2u + kBuffer);
  close();
  loop.Call([&] { EXPECT_EQ(loop.flow().Messages(), 0u); });
}

// The bus's series through a broker restart: what the wrapper counts at the call (accepted,
// refused, bytes) and what the client counts itself (sent, the offline buffer, the reconnection).
TEST(MQTT, MetricsFollowPublicationsThroughABrokerRestart) {
  support::Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  CapturedLog log;
  Subscriber sub(broker.URI(), "data/#", "ravo-metrics-subscriber");
  metrics::Registry reg;
  mqtt::Loop loop;  // outlives the client
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT = configFor(broker, 3);
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop, &reg);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto value = [&](std::string_view series) {
    const std::string text = "\n" + reg.Text();
    const std::string key = fmt::format("\n{} ", series);
    const size_t at = text.find(key);
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size(), nullptr);
  };
  auto outcome = [&](std::string_view o) {
    return value(fmt::format(R"(ravo_bus_publications_total{{bus="mqtt",outcome="{}"}})", o));
  };
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "before"}, "12345"));
  ASSERT_TRUE(sub.Wait(1));
  EXPECT_TRUE(support::Eventually([&] { return outcome("sent") == 1; }));
  EXPECT_EQ(value(R"(ravo_bus_published_bytes_total{bus="mqtt"})"), 5);

  broker.Stop();
  ASSERT_TRUE(support::Eventually([&] { return log.HasPrefix("MQTT Lost错误: "); }));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(bus->Publish(ctx, {"data", "during"}, "x")) << i;
  EXPECT_FALSE(bus->Publish(ctx, {"data", "during"}, "overflow"));
  EXPECT_EQ(value(R"(ravo_bus_offline_buffered{bus="mqtt"})"), 3);
  EXPECT_EQ(outcome("accepted"), 4);
  EXPECT_EQ(outcome("refused"), 1);
  EXPECT_EQ(value(R"(ravo_bus_reconnects_total{bus="mqtt"})"), 0);

  ASSERT_TRUE(broker.Start()) << broker.Why();
  ASSERT_TRUE(sub.Wait(4));
  EXPECT_TRUE(support::Eventually([&] { return outcome("sent") == 4; }));
  EXPECT_EQ(value(R"(ravo_bus_offline_buffered{bus="mqtt"})"), 0);
  EXPECT_EQ(value(R"(ravo_bus_reconnects_total{bus="mqtt"})"), 1);
  EXPECT_EQ(outcome("failed"), 0);
  EXPECT_EQ(value(R"(ravo_bus_in_flight{bus="mqtt"})"), 0);
  close();
}

// A Paho subscriber that keeps only the sequence numbers at the head of the payloads.
class SequenceSubscriber {
 public:
  SequenceSubscriber(const std::string& uri, const std::string& filter) : client_(uri, "") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard l(mu_);
      seqs_.push_back(std::stoi(m->get_payload_str().substr(0, 8)));
      cv_.notify_all();
    });
    ::mqtt::connect_options o;
    o.set_clean_session(true);
    o.set_automatic_reconnect(1, 1);
    client_.connect(o)->wait();
    client_.subscribe(filter, 0)->wait();
  }
  // Subscribes again (after a broker restart), once the client is connected again.
  bool Resubscribe(const std::string& filter, std::chrono::milliseconds t) {
    if (!support::Eventually([&] { return client_.is_connected(); }, t)) return false;
    client_.subscribe(filter, 0)->wait();
    return true;
  }
  ~SequenceSubscriber() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  bool Wait(size_t n, std::chrono::milliseconds t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return seqs_.size() >= n; });
  }
  std::vector<int> Seqs() {
    std::lock_guard l(mu_);
    return seqs_;
  }

 private:
  ::mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seqs_;
};

// A gateway session as the driver has it: gated by the loop's flow, each report published on the
// bus from the loop thread.
struct GatewaySession : ::mqtt::Client::Handler {
  mq::MQ* bus = nullptr;
  ::mqtt::Loop* loop = nullptr;
  std::atomic<int> connects{0}, subscribed{0}, failed{0};
  std::atomic<size_t> received{0}, maxInFlight{0};
  const std::vector<std::string> parts{"data", "p1", "t1", "d1"};

  void OnConnect() override { ++connects; }
  void OnSubscribed(int, int) override { ++subscribed; }
  void OnMessage(std::string_view, std::string_view payload) override {
    ++received;
    if (!bus->Publish(utils::Context::Background(), parts, payload)) ++failed;
    maxInFlight = std::max(maxInFlight.load(), loop->flow().Messages());
  }
};

// Drops a client on its loop when the scope ends, also when an assertion ends the test early.
struct DropOnLoop {
  ::mqtt::Loop& loop;
  std::unique_ptr<::mqtt::Client>& client;
  ~DropOnLoop() {
    loop.Call([&] { client.reset(); });
  }
};

std::string sequencePayload(int i, size_t size) {
  std::string p = fmt::format("{:08d}", i);
  p.resize(size, 'x');
  return p;
}

// The bus broker freezes (SIGSTOP) during a flood of gateway reports: once the socket buffers are
// full, the publications in flight pile up to the flow's high mark, the gate closes and the
// gateway session is not read any more (its broker keeps the rest). When the bus broker thaws
// everything flows again and every report arrives, in order.
TEST(MQTT, FrozenBusBrokerClosesTheFlowGateAndLosesNothing) {
  // No limit on the queues of the brokers: QoS 0 messages for a slow reader are kept, not dropped.
  const support::Mosquitto::Options unlimited{.extraConfig = "max_queued_messages 0\n"};
  support::Mosquitto busBroker(unlimited), gwBroker(unlimited);
  ASSERT_TRUE(busBroker.Ok()) << busBroker.Why();
  ASSERT_TRUE(gwBroker.Ok()) << gwBroker.Why();
  constexpr size_t kHigh = 200;
  constexpr size_t kPayload = 32 << 10;
  ::mqtt::Loop loop(::mqtt::Loop::Options{.flow = {.highMessages = kHigh, .highBytes = 1u << 30}});
  SequenceSubscriber sub(busBroker.URI(), "data/#");
  auto opened = mq::NewMQTTClient(configFor(busBroker), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;

  GatewaySession gw;
  gw.bus = bus.get();
  gw.loop = &loop;
  ::mqtt::Options gwOpts;
  gwOpts.host = gwBroker.Host();
  gwOpts.port = gwBroker.Port();
  gwOpts.gated = true;
  std::unique_ptr<::mqtt::Client> gwClient;
  DropOnLoop dropGw{loop, gwClient};
  loop.Call([&] {
    gwClient = std::make_unique<::mqtt::Client>(loop, gwOpts, gw);
    gwClient->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return gw.connects == 1; }));
  loop.Call([&] { ASSERT_TRUE(gwClient->Subscribe("/sys/GW01/up", 0)); });
  ASSERT_TRUE(support::Eventually([&] { return gw.subscribed == 1; }));

  // The gateway: a client on a loop of its own.
  ::mqtt::Loop srcLoop;
  std::atomic<bool> srcUp{false};
  struct SrcHandler : ::mqtt::Client::Handler {
    std::atomic<bool>* up;
    void OnConnect() override { *up = true; }
  } srcH;
  srcH.up = &srcUp;
  std::unique_ptr<::mqtt::Client> src;
  DropOnLoop dropSrc{srcLoop, src};
  srcLoop.Call([&] {
    src = std::make_unique<::mqtt::Client>(srcLoop, gwOpts, srcH);
    src->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return srcUp.load(); }));
  int sent = 0;
  auto flood = [&](int n) {
    srcLoop.Call([&] {
      for (int i = 0; i < n; ++i, ++sent) {
        ASSERT_TRUE(src->Publish("/sys/GW01/up", sequencePayload(sent, kPayload), 0));
      }
    });
  };
  auto paused = [&] {
    bool p = false;
    loop.Call([&] { p = loop.flow().Paused(); });
    return p;
  };

  ASSERT_TRUE(busBroker.Signal(SIGSTOP));
  // Until the socket buffers to the frozen broker are full and the gate closes.
  for (int round = 0; round < 100 && !paused(); ++round) {
    flood(100);
    support::Eventually([&] { return paused(); }, 200ms);
  }
  ASSERT_TRUE(paused()) << "sent " << sent;
  flood(1000);  // these wait at the gateway broker
  std::this_thread::sleep_for(300ms);
  size_t inFlight = 0;
  loop.Call([&] {
    EXPECT_TRUE(loop.flow().Paused());
    inFlight = loop.flow().Messages();
  });
  EXPECT_GE(inFlight, kHigh);
  EXPECT_LE(inFlight, kHigh + 64) << "the gate did not hold the gateway session";
  EXPECT_LE(gw.maxInFlight.load(), kHigh + 64);
  EXPECT_LT(gw.received.load(), size_t(sent));

  ASSERT_TRUE(busBroker.Signal(SIGCONT));
  ASSERT_TRUE(sub.Wait(size_t(sent), 60s)) << sub.Seqs().size() << " of " << sent;
  auto seqs = sub.Seqs();
  ASSERT_EQ(seqs.size(), size_t(sent));
  for (int i = 0; i < sent; ++i) ASSERT_EQ(seqs[size_t(i)], i);
  EXPECT_EQ(gw.failed, 0);
  ASSERT_TRUE(support::Eventually([&] {
    bool drained = false;
    loop.Call([&] {
      drained = loop.flow().Messages() == 0 && loop.flow().Bytes() == 0 && !loop.flow().Paused();
    });
    return drained;
  }));
  loop.Call([&] { EXPECT_GE(loop.flow().Pauses(), 1u); });

  srcLoop.Call([&] { src.reset(); });
  loop.Call([&] { gwClient.reset(); });  // before the bus it publishes on
  close();
}

// The broker dies while publications pile up in flight (it was frozen, so the socket buffers
// were full): those that libmosquitto had not written go back to the front of the offline
// buffer, their flow count is released, and they are sent in order after the reconnection,
// before what was published while away.
TEST(MQTT, PublicationsInFlightAtALossAreSentAfterTheReconnection) {
  support::Mosquitto broker({.extraConfig = "max_queued_messages 0\n"});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  SequenceSubscriber sub(broker.URI(), "data/#");
  utils::SimTimeSource sim;  // the reconnection waits for the test
  ::mqtt::Loop loop(
      ::mqtt::Loop::Options{.flow = {.highMessages = 100, .highBytes = 1u << 30}, .time = &sim});
  auto opened = mq::NewMQTTClient(configFor(broker), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);
  auto ctx = utils::Context::Background();
  const std::vector<std::string> parts{"data", "p1", "t1", "d1"};

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  int sent = 0;
  size_t inFlight = 0;
  loop.Call([&] {
    while (loop.flow().Messages() < 50 && sent < 20000) {
      ASSERT_TRUE(bus->Publish(ctx, parts, sequencePayload(sent++, 32 << 10)));
    }
    inFlight = loop.flow().Messages();
  });
  ASSERT_GE(inFlight, 50u) << "sent " << sent;
  ASSERT_TRUE(broker.Signal(SIGKILL));  // its unread socket buffers go with it
  ASSERT_TRUE(cb->Wait(0, 1));
  loop.Call([&] {
    EXPECT_EQ(loop.flow().Messages(), 0u);
    EXPECT_EQ(loop.flow().Bytes(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus->Publish(ctx, parts, sequencePayload(sent++, 10)));
  });

  ASSERT_TRUE(broker.Start()) << broker.Why();
  ASSERT_TRUE(sub.Resubscribe("data/#", 20s));
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  sim.Advance(1s);
  ASSERT_TRUE(cb->Wait(1, 1));
  const size_t want = inFlight + 3;
  ASSERT_TRUE(sub.Wait(want, 20s)) << sub.Seqs().size() << " of " << want;
  std::this_thread::sleep_for(100ms);
  auto seqs = sub.Seqs();
  ASSERT_EQ(seqs.size(), want);
  for (size_t i = 0; i < want; ++i) ASSERT_EQ(seqs[i], sent - int(want) + int(i));
  loop.Call([&] { EXPECT_EQ(loop.flow().Messages(), 0u); });
  close();
}

// Without a spool a stalled broker is given up like a lost one: the publications not yet written
// wait in the offline buffer (its bound and its error hold), the flow gate opens, and after the
// reconnection they arrive in order. What the frozen broker had not read of the given-up
// connection is the loss, which the stall's line states in bytes.
TEST(MQTT, AStalledBrokerWithoutASpoolIsALossWithinTheOfflineBuffer) {
  CapturedLog log;
  support::Mosquitto broker({.extraConfig = "max_queued_messages 0\n"});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  SequenceSubscriber sub(broker.URI(), "data/#");
  utils::SimTimeSource sim;
  ::mqtt::Loop loop(
      ::mqtt::Loop::Options{.flow = {.highMessages = 100, .highBytes = 1u << 30}, .time = &sim});
  auto cfg = configFor(broker, 20);
  cfg.StallAfter = 2s;
  metrics::Registry reg;
  auto opened = mq::NewMQTTClient(cfg, &loop, mq::BusCounters::Make(reg, "mqtt", &loop));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto ctx = utils::Context::Background();
  const std::vector<std::string> parts{"data", "p1", "t1", "d1"};

  ASSERT_TRUE(broker.Signal(SIGSTOP));
  int sent = 0;
  loop.Call([&] {
    while (loop.flow().Messages() < 50 && sent < 20000)
      ASSERT_TRUE(bus->Publish(ctx, parts, sequencePayload(sent++, 32 << 10)));
  });
  sim.Advance(2s);
  ASSERT_TRUE(support::Eventually([&] { return log.HasPrefix("MQTT 总线停滞: "); }, 5s))
      << log.Text();
  EXPECT_TRUE(log.HasPrefix(
      fmt::format("MQTT 总线停滞: 127.0.0.1:{} 在 2s 内未接收任何发布 (", broker.Port())))
      << log.Text();
  std::string refused;
  loop.Call([&] {
    EXPECT_EQ(loop.flow().Messages(), 0u);  // the gateways are read again
    // The unwritten ones fill the offline buffer beyond its bound: new ones are refused.
    auto r = bus->Publish(ctx, parts, sequencePayload(sent, 10));
    if (!r) refused = r.error().Text();
  });
  EXPECT_EQ(refused, "MQTT 离线缓冲已满: 20 条");
  EXPECT_NE(reg.Text().find("ravo_bus_stalls_total{bus=\"mqtt\"} 1"), std::string::npos);

  ASSERT_TRUE(broker.Signal(SIGCONT));
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() >= 1; }));
  sim.Advance(1s);  // the reconnection pause
  ASSERT_TRUE(support::Eventually([&] { return log.HasPrefix("MQTT 总线停滞结束: "); }, 20s))
      << log.Text();
  // Every publication accepted arrives (some twice: those the broker read from the given-up
  // connection after it thawed), and the last ones in order.
  ASSERT_TRUE(sub.Wait(size_t(sent), 20s)) << sub.Seqs().size() << " of " << sent;
  std::set<int> distinct;
  for (int q : sub.Seqs()) distinct.insert(q);
  EXPECT_EQ(distinct.size(), size_t(sent));
  close();
}

// Against a frozen broker, libmosquitto gets only a window of the publications; the rest wait in
// the ring alone. Every one of them counts in the flow from its acceptance (the gate bounds them
// all), and when the broker thaws they all arrive, in order, through the refilled window.
TEST(MQTT, PublicationsBehindTheWindowCountInTheFlowAndArriveInOrder) {
  support::Mosquitto broker({.extraConfig = "max_queued_messages 0\n"});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  SequenceSubscriber sub(broker.URI(), "data/#");
  ::mqtt::Loop loop(::mqtt::Loop::Options{.flow = {.highMessages = 100000, .highBytes = 1u << 30}});
  auto opened = mq::NewMQTTClient(configFor(broker), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto ctx = utils::Context::Background();
  const std::vector<std::string> parts{"data", "p1", "t1", "d1"};
  constexpr int kSent = 1500;  // 48 MiB: far more than the socket buffers and the window take

  // What the socket buffers took is done (written); the rest waits, far more than the window.
  ASSERT_TRUE(broker.Signal(SIGSTOP));
  size_t waiting = 0;
  loop.Call([&] {
    for (int i = 0; i < kSent; ++i) {
      ASSERT_TRUE(bus->Publish(ctx, parts, sequencePayload(i, 32 << 10)));
    }
    waiting = loop.flow().Messages();
  });
  EXPECT_GT(waiting, 1000u);
  std::this_thread::sleep_for(200ms);
  loop.Call([&] { EXPECT_EQ(loop.flow().Messages(), waiting) << "confirmed while frozen"; });

  ASSERT_TRUE(broker.Signal(SIGCONT));
  ASSERT_TRUE(sub.Wait(kSent, 60s)) << sub.Seqs().size() << " of " << kSent;
  auto seqs = sub.Seqs();
  ASSERT_EQ(seqs.size(), size_t(kSent));
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(seqs[size_t(i)], i);
  ASSERT_TRUE(support::Eventually([&] {
    size_t left = 1;
    loop.Call([&] { left = loop.flow().Messages() + loop.flow().Bytes(); });
    return left == 0;
  }));
  close();
}

// After a loss the client tries again after 1 s, then pauses twice as long after each failed
// attempt, on the loop's clock. With MaxBuffered 0 a publication made while away succeeds and
// is dropped.
TEST(MQTT, ReconnectPausesDoubleOnTheLoopClock) {
  support::Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  CapturedLog log;
  Subscriber sub(broker.URI(), "data/#", "ravo-backoff-subscriber");
  utils::SimTimeSource sim;
  ::mqtt::Loop loop(::mqtt::Loop::Options{.time = &sim});
  auto opened = mq::NewMQTTClient(configFor(broker, 0), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);
  auto ctx = utils::Context::Background();

  broker.Stop();
  ASSERT_TRUE(cb->Wait(0, 1));
  EXPECT_TRUE(bus->Publish(ctx, {"data", "away"}, "dropped"));
  auto failures = [&] {
    int n = 0;
    for (size_t at = 0; (at = log.Text().find("MQTT 重连失败: ", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  // Nothing happens before the pause is over; the attempt at its end fails (the broker is away)
  // and names the next, doubled pause.
  auto pauseIs = [&](std::chrono::milliseconds pause, int failedBefore, const std::string& next) {
    ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));  // the retry alarm
    sim.Advance(pause - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(failures(), failedBefore);
    sim.Advance(1ms);
    ASSERT_TRUE(support::Eventually([&] { return failures() == failedBefore + 1; }));
    EXPECT_NE(log.Text().find(", " + next + " 后重试"), std::string::npos) << log.Text();
  };
  pauseIs(1s, 0, "2s");
  pauseIs(2s, 1, "4s");
  pauseIs(4s, 2, "8s");

  ASSERT_TRUE(broker.Start()) << broker.Why();
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  sim.Advance(7s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cb->Events(), std::vector<std::string>{"lost"});
  sim.Advance(1s);
  ASSERT_TRUE(cb->Wait(1, 1));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "back"}, "kept"));
  ASSERT_TRUE(sub.Wait(1));
  std::this_thread::sleep_for(100ms);
  auto got = sub.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "kept");
  close();
}

// From another thread a publication waits while the flow gate is closed, at most 30 s on the
// loop's clock; on the loop it never waits. A parked publication goes on when the gate opens.
TEST(MQTT, PublishFromAnotherThreadWaitsForTheClosedGateAtMost30s) {
  support::Mosquitto broker;
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  Inbox inbox;  // outlives the client, whose handler threads end with it
  utils::SimTimeSource sim;
  ::mqtt::Loop loop(
      ::mqtt::Loop::Options{.flow = {.highMessages = 10, .highBytes = 1 << 20}, .time = &sim});
  auto opened = mq::NewMQTTClient(configFor(broker), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Consume(ctx, {"data", "#"}, -1, inbox.Handler()));

  // Somebody else's publications in flight close the gate.
  loop.Call([&] {
    for (int i = 0; i < 10; ++i) loop.flow().Add(1);
    ASSERT_TRUE(loop.flow().Paused());
  });
  auto late = std::async(std::launch::async, [&] {
    return bus->Publish(ctx, {"data", "late"}, "1");
  });
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));  // parked, with its limit
  sim.Advance(29999ms);
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);
  sim.Advance(1ms);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "MQTT 发布超时: 30s 内未能进入发送队列");

  auto parked = std::async(std::launch::async, [&] {
    return bus->Publish(ctx, {"data", "parked"}, "2");
  });
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  // The loop's own publications are taken at once, gate or not.
  loop.Call([&] { EXPECT_TRUE(bus->Publish(ctx, {"data", "hot"}, "0")); });
  ASSERT_TRUE(inbox.WaitPayload("0"));
  EXPECT_EQ(parked.wait_for(50ms), std::future_status::timeout);
  loop.Call([&] {
    for (int i = 0; i < 5; ++i) loop.flow().Done(1);  // down to the low mark: the gate opens
  });
  ASSERT_EQ(parked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(parked.get());
  ASSERT_TRUE(inbox.WaitPayload("2"));
  EXPECT_TRUE(inbox.With("1").empty());
  EXPECT_EQ(sim.Waiting(), 0u);  // the limit of the served publication is gone
  loop.Call([&] {
    for (int i = 0; i < 5; ++i) loop.flow().Done(1);
  });
  close();
}

// A connect callback may subscribe again: the clean session dropped the old subscription.
TEST(MQTT, ConnectCallbackSubscribesAgainAfterReconnect) {
  support::Mosquitto broker;
  ASSERT_TRUE(broker.Ok()) << broker.Why();
  Inbox inbox;  // outlives the client, whose handler threads end with it
  auto opened = mq::NewMQTTClient(configFor(broker), nullptr);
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
      auto opened = mq::NewMQTTClient(configFor(broker), nullptr);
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
