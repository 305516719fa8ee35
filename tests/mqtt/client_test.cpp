// The loop and its MQTT connections against a real broker: connect, subscribe, publish both
// ways, failures, the flow gate and time limits.
#include "mqtt/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

// Records what a client reports; read through the loop (Call) from the test thread.
struct Recorder : mqtt::Client::Handler {
  std::atomic<int> connects{0}, failures{0}, losts{0}, closed{0}, published{0}, subscribed{0};
  std::mutex mu;
  std::vector<std::string> messages;
  std::string lastFailure;
  int lastConnack = -1;

  void OnConnect() override { ++connects; }
  void OnConnectFailed(int connack, const std::string& why) override {
    std::lock_guard lk(mu);
    lastConnack = connack;
    lastFailure = why;
    ++failures;
  }
  void OnLost(const std::string&) override { ++losts; }
  void OnClosed() override { ++closed; }
  void OnMessage(std::string_view topic, std::string_view payload) override {
    std::lock_guard lk(mu);
    messages.push_back(std::string(topic) + "=" + std::string(payload));
  }
  void OnPublished(int) override { ++published; }
  void OnSubscribed(int, int) override { ++subscribed; }
  size_t Count() {
    std::lock_guard lk(mu);
    return messages.size();
  }
};

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mqtt::Options optionsFor(const support::Mosquitto& b) {
  mqtt::Options o;
  o.host = b.Host();
  o.port = b.Port();
  return o;
}

TEST(MqttClient, PublishesAndReceivesOnOneLoop) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  mqtt::Loop loop;
  Recorder subRec, pubRec;
  std::unique_ptr<mqtt::Client> sub, pub;
  const size_t fdsBefore = openFds();
  loop.Call([&] {
    sub = std::make_unique<mqtt::Client>(loop, optionsFor(broker), subRec);
    pub = std::make_unique<mqtt::Client>(loop, optionsFor(broker), pubRec);
    sub->Connect();
    pub->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return subRec.connects == 1 && pubRec.connects == 1; }));
  // A connection is its socket: no wake-up socket pair beside it (libmosquitto would write to
  // one for every packet, and nobody reads it here).
  EXPECT_EQ(openFds(), fdsBefore + 2);
  loop.Call([&] { ASSERT_TRUE(sub->Subscribe("t/#", 0).has_value()); });
  ASSERT_TRUE(support::Eventually([&] { return subRec.subscribed == 1; }));

  constexpr int kN = 5000;
  loop.Call([&] {
    std::string topic = "t/x";
    for (int i = 0; i < kN; ++i) {
      ASSERT_TRUE(pub->Publish(topic.c_str(), std::to_string(i), 0).has_value());
    }
  });
  ASSERT_TRUE(support::Eventually([&] { return subRec.Count() == kN; }, 20s));
  EXPECT_EQ(pubRec.published, kN);  // each QoS 0 packet reported once it left
  {
    std::lock_guard lk(subRec.mu);
    EXPECT_EQ(subRec.messages.front(), "t/x=0");
    EXPECT_EQ(subRec.messages.back(), "t/x=" + std::to_string(kN - 1));
  }
  // QoS 1 is reported at the broker's acknowledgement.
  loop.Call([&] { ASSERT_TRUE(pub->Publish("t/q1", "x", 1).has_value()); });
  ASSERT_TRUE(support::Eventually([&] { return pubRec.published == kN + 1; }));

  loop.Call([&] { pub->Disconnect(); });
  ASSERT_TRUE(support::Eventually([&] { return pubRec.closed == 1; }));
  EXPECT_EQ(pubRec.losts, 0);
  loop.Call([&] {
    sub.reset();
    pub.reset();
  });
}

TEST(MqttClient, ReportsFailedAttemptsAndLostConnections) {
  mqtt::Loop loop;
  Recorder rec;
  std::unique_ptr<mqtt::Client> c;
  // Nobody listens: the dial is refused.
  mqtt::Options o;
  o.host = "127.0.0.1";
  o.port = support::FreePort();
  loop.Call([&] {
    c = std::make_unique<mqtt::Client>(loop, o, rec);
    c->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return rec.failures == 1; }));
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.lastConnack, 0);
    EXPECT_NE(rec.lastFailure.find("refused"), std::string::npos) << rec.lastFailure;
  }
  // A name that does not resolve fails without blocking the loop.
  o.host = "no-such-host.invalid";
  loop.Call([&] {
    c = std::make_unique<mqtt::Client>(loop, o, rec);
    c->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return rec.failures == 2; }, 30s));

  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  loop.Call([&] {
    c = std::make_unique<mqtt::Client>(loop, optionsFor(broker), rec);
    c->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return rec.connects == 1; }));
  broker.Stop();
  ASSERT_TRUE(support::Eventually([&] { return rec.losts == 1; }));
  loop.Call([&] { c.reset(); });
}

// A connection that cannot get a descriptor fails like any other attempt, with a cause that names
// the limit, and the next attempt works once descriptors are free again.
TEST(MqttClient, NoDescriptorLeftFailsTheAttemptWithTheLimit) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  mqtt::Loop loop;
  Recorder rec;
  std::unique_ptr<mqtt::Client> c;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = openFds() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  loop.Call([&] {
    c = std::make_unique<mqtt::Client>(loop, optionsFor(broker), rec);
    c->Connect();
  });
  const bool failed = support::Eventually([&] { return rec.failures == 1; });
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(failed);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.lastFailure,
              fmt::format("Too many open files (open file limit {})", low.rlim_cur));
  }
  loop.Call([&] { c->Connect(); });
  ASSERT_TRUE(support::Eventually([&] { return rec.connects == 1; }));
  loop.Call([&] { c.reset(); });
}

TEST(MqttClient, ConnectTimeLimitEndsASilentAttempt) {
  // A listener that accepts TCP and never answers MQTT.
  auto [silentFd, silentPort] = support::ListenOnFreePort();
  ASSERT_GE(silentFd, 0);
  utils::SimTimeSource sim;
  mqtt::Loop loop(mqtt::Loop::Options{.time = &sim});
  Recorder rec;
  std::unique_ptr<mqtt::Client> c;
  mqtt::Options o;
  o.host = "127.0.0.1";
  o.port = silentPort;
  o.connectTimeout = 30s;
  loop.Call([&] {
    c = std::make_unique<mqtt::Client>(loop, o, rec);
    c->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  EXPECT_EQ(rec.failures, 0);
  sim.Advance(30s);
  ASSERT_TRUE(support::Eventually([&] { return rec.failures == 1; }));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.lastFailure, "connect timed out");
  loop.Call([&] { c.reset(); });
  close(silentFd);
}

// A broker that sends its acceptance and a thousand small publications in one write, then
// nothing: one read takes them all, far more than one readiness report handles. The rest waits
// in the client's buffer, where the socket's readiness does not show it, and must still arrive,
// in order.
TEST(MqttClient, PacketsReadInOneGoAreAllHandledWithNothingMoreArriving) {
  auto [listenFd, port] = support::ListenOnFreePort();
  ASSERT_GE(listenFd, 0);
  mqtt::Loop loop;
  Recorder rec;
  std::unique_ptr<mqtt::Client> c;
  mqtt::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  loop.Call([&] {
    c = std::make_unique<mqtt::Client>(loop, o, rec);
    c->Connect();
  });
  pollfd pl{listenFd, POLLIN, 0};
  ASSERT_EQ(poll(&pl, 1, 10000), 1);
  int conn = accept(listenFd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char connect[256];
  ASSERT_GT(read(conn, connect, sizeof connect), 0);

  constexpr int kN = 1000;
  std::string burst = {0x20, 0x02, 0x00, 0x00};  // CONNACK, accepted
  for (int i = 0; i < kN; ++i) {
    std::string payload = std::to_string(i);
    burst += char(0x30);                    // PUBLISH, QoS 0
    burst += char(2 + 1 + payload.size());  // topic length, topic, payload
    burst += std::string{0x00, 0x01, 't'} + payload;
  }
  ASSERT_EQ(write(conn, burst.data(), burst.size()), ssize_t(burst.size()));

  ASSERT_TRUE(support::Eventually([&] { return rec.Count() == kN; }, 10s)) << rec.Count();
  {
    std::lock_guard lk(rec.mu);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(rec.messages[size_t(i)], "t=" + std::to_string(i));
  }
  loop.Call([&] { c.reset(); });
  close(conn);
  close(listenFd);
}

TEST(MqttClient, ClosedFlowGateStopsReadingUntilItOpens) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  mqtt::Loop loop(mqtt::Loop::Options{.flow = {.highMessages = 10, .highBytes = 1 << 20}});
  Recorder subRec, pubRec;
  std::unique_ptr<mqtt::Client> sub, pub;
  auto o = optionsFor(broker);
  o.gated = true;
  loop.Call([&] {
    sub = std::make_unique<mqtt::Client>(loop, o, subRec);
    pub = std::make_unique<mqtt::Client>(loop, optionsFor(broker), pubRec);
    sub->Connect();
    pub->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return subRec.connects == 1 && pubRec.connects == 1; }));
  loop.Call([&] { sub->Subscribe("g", 0); });
  ASSERT_TRUE(support::Eventually([&] { return subRec.subscribed == 1; }));

  loop.Call([&] {
    for (int i = 0; i < 10; ++i) loop.flow().Add(100);  // at the high mark: the gate closes
    ASSERT_TRUE(loop.flow().Paused());
    for (int i = 0; i < 3; ++i) pub->Publish("g", "m", 0);
  });
  std::this_thread::sleep_for(300ms);  // a message would have arrived by now if it were read
  EXPECT_EQ(subRec.Count(), 0u);
  loop.Call([&] {
    for (int i = 0; i < 5; ++i) loop.flow().Done(100);  // down to the low mark: open again
    ASSERT_FALSE(loop.flow().Paused());
  });
  ASSERT_TRUE(support::Eventually([&] { return subRec.Count() == 3; }));
  loop.Call([&] {
    sub.reset();
    pub.reset();
  });
}

// The broker drops a client it has not heard from for 1.5 keep-alives, and libmosquitto gives up
// on a ping unanswered for one: a gated session pings by itself while its socket is not read.
TEST(MqttClient, ASessionOutlivesAClosedGateLongerThanItsKeepAlive) {
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();
  mqtt::Loop loop(mqtt::Loop::Options{.flow = {.highMessages = 10, .highBytes = 1 << 20}});
  Recorder subRec, pubRec;
  std::unique_ptr<mqtt::Client> sub, pub;
  auto o = optionsFor(broker);
  o.gated = true;
  o.keepAlive = 5;  // the least libmosquitto takes
  loop.Call([&] {
    sub = std::make_unique<mqtt::Client>(loop, o, subRec);
    pub = std::make_unique<mqtt::Client>(loop, optionsFor(broker), pubRec);
    sub->Connect();
    pub->Connect();
  });
  ASSERT_TRUE(support::Eventually([&] { return subRec.connects == 1 && pubRec.connects == 1; }));
  loop.Call([&] { sub->Subscribe("g", 0); });
  ASSERT_TRUE(support::Eventually([&] { return subRec.subscribed == 1; }));

  loop.Call([&] {
    for (int i = 0; i < 10; ++i) loop.flow().Add(100);  // the gate closes
  });
  // Past both limits twice over, with the broker queueing messages for the session meanwhile.
  for (int i = 0; i < 17; ++i) {
    loop.Call([&] { pub->Publish("g", fmt::format("{}", i), 0); });
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(subRec.losts, 0);
  EXPECT_EQ(subRec.Count(), 0u);
  loop.Call([&] { loop.flow().Done(10, 1000); });  // and opens
  ASSERT_TRUE(support::Eventually([&] { return subRec.Count() == 17; }));
  // And after it opens, through the time the library's own keep-alive takes over again.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(subRec.losts, 0);
  EXPECT_EQ(subRec.connects, 1);
  loop.Call([&] {
    sub.reset();
    pub.reset();
  });
}

// One lookup per name however many connections wait for it, and a name that takes long to
// resolve holds up only the connections that wait for it.
TEST(MqttLoop, LookupsOfOneNameAreSharedAndASlowNameHoldsOnlyItsOwn) {
  // Each name's lookup waits for its gate, so every waiter is queued while it runs.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    void Open() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  } slowGate, fastGate;
  std::atomic<int> calls{0};
  mqtt::Loop::Options o;
  o.lookup = [&](const std::string& host) -> utils::Result<std::string> {
    ++calls;
    if (host == "slow.test") {
      slowGate.Wait();
      return std::string("10.0.0.1");
    }
    fastGate.Wait();
    return std::string("10.0.0.2");
  };
  mqtt::Loop loop(o);
  // Whatever fails below, the lookups end before the loop joins its resolvers.
  struct OpenAtEnd {
    Gate& a;
    Gate& b;
    ~OpenAtEnd() {
      a.Open();
      b.Open();
    }
  } atEnd{slowGate, fastGate};
  auto token = std::make_shared<int>(0);
  std::atomic<int> slow{0}, fast{0};
  for (int i = 0; i < 100; ++i) {
    loop.Resolve("slow.test", token, [&](utils::Result<std::string> r) {
      if (r && *r == "10.0.0.1") ++slow;
    });
    loop.Resolve("fast.test", token, [&](utils::Result<std::string> r) {
      if (r && *r == "10.0.0.2") ++fast;
    });
  }
  fastGate.Open();
  ASSERT_TRUE(support::Eventually([&] { return fast == 100; }));
  EXPECT_EQ(slow, 0);
  slowGate.Open();
  ASSERT_TRUE(support::Eventually([&] { return slow == 100; }));
  EXPECT_EQ(calls, 2);
}

TEST(MqttLoop, PostedTasksRunInOrderAndAThrowingTaskLosesOnlyItself) {
  mqtt::Loop loop;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    loop.Post([&order, i] {
      if (i == 50) throw std::runtime_error("boom");
      order.push_back(i);
    });
  }
  loop.Call([] {});
  ASSERT_EQ(order.size(), 99u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  loop.Stop();
  loop.Call([] {});  // a stopped loop drops the task and does not hang the caller
}

// Bus clients that confirm on threads of their own release their counts from there: the gate
// opens once the sum of the releases brings the count below the low mark, and no count is lost
// between concurrent releases.
TEST(MqttLoop, FlowReleasedFromOtherThreadsOpensTheGate) {
  mqtt::Loop loop(mqtt::Loop::Options{.flow = {.highMessages = 1000, .highBytes = 1 << 30}});
  std::vector<bool> moves;
  loop.Call([&] {
    loop.flow().OnChange([&](bool paused) { moves.push_back(paused); });
    for (int i = 0; i < 4000; ++i) loop.flow().Add(10);
  });
  std::vector<std::thread> confirmers;
  for (int t = 0; t < 4; ++t)
    confirmers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) loop.ReleaseFlow(1, 10);
    });
  for (auto& t : confirmers) t.join();
  size_t messages = 1, bytes = 1;
  loop.Call([&] {});  // the releases posted before this have run
  loop.Call([&] {
    messages = loop.flow().Messages();
    bytes = loop.flow().Bytes();
  });
  EXPECT_EQ(messages, 0u);
  EXPECT_EQ(bytes, 0u);
  loop.Call([&] { EXPECT_EQ(moves, (std::vector<bool>{true, false})); });
}

}  // namespace
