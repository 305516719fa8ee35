// The Kafka bus client against librdkafka's mock cluster.
#include "bus/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bus/bus_metrics.h"
#include "bus/config.h"
#include "bus/kafka_internal.h"
#include "bus/spooled.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "recorder.h"
#include "support/eventually.h"
#include "utils/time_source.h"

namespace {

using namespace std::chrono_literals;
using mqtest::CapturedLog;
using mqtest::Inbox;
using mqtest::RecordingCallback;
using Parts = std::vector<std::string>;

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// A mock cluster on loopback ports, owned by a handle of its own.
class Cluster {
 public:
  explicit Cluster(int brokers = 1) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quiet);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mock_ = rd_kafka_mock_cluster_new(owner_, brokers);
  }
  ~Cluster() {
    rd_kafka_mock_cluster_destroy(mock_);
    rd_kafka_destroy(owner_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mock_); }
  void Topic(const std::string& name, int partitions) {
    rd_kafka_mock_topic_create(mock_, name.c_str(), partitions, 1);
  }
  rd_kafka_mock_cluster_t* Mock() const { return mock_; }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
};

struct Record {
  std::string topic, key, value;
  int32_t partition;
};

// Reads every partition of a topic from the beginning, without a group.
std::vector<Record> readAll(const std::string& bootstraps, const std::string& topic, int partitions,
                            size_t want, std::chrono::milliseconds wait = 20s) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "reader", err, sizeof err);
  rd_kafka_conf_set_log_cb(conf, quiet);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p)
    rd_kafka_topic_partition_list_add(l, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, l);
  rd_kafka_topic_partition_list_destroy(l);
  std::vector<Record> out;
  auto until = std::chrono::steady_clock::now() + wait;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (!m) continue;
    if (!m->err) {
      out.push_back({rd_kafka_topic_name(m->rkt),
                     m->key ? std::string(static_cast<char*>(m->key), m->key_len) : "",
                     std::string(static_cast<char*>(m->payload), m->len), m->partition});
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

mq::KafkaConfig configFor(const Cluster& c) {
  mq::KafkaConfig k;
  k.Brokers = {c.Bootstraps()};
  k.GroupID = "ravo";
  return k;
}

// The bus on `c` with a spool in `dir`.
mq::Config spooledConfig(const Cluster& c, const std::string& dir) {
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka = configFor(c);
  cfg.Spool = mqtest::SpoolIn(dir);
  return cfg;
}

// An open client that is closed when it goes out of scope (also when a test fails early), so
// that no subscription outlives the handlers and the cluster of its test.
struct Client {
  std::shared_ptr<mq::MQ> bus;
  mq::CloseFunc close;
  ~Client() {
    if (close) close();
  }
  mq::MQ* operator->() const { return bus.get(); }
  mq::MQ& operator*() const { return *bus; }
  explicit operator bool() const { return bus != nullptr; }
};

Client open(const mq::KafkaConfig& k) {
  auto r = mq::NewKafkaClient(k);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return {};
  return Client{r->first, r->second};
}

TEST(Kafka, FirstPartIsTheTopicTheRestTheKey) {
  Cluster cluster;
  cluster.Topic("data", 3);
  cluster.Topic("logs", 1);
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, R"({"v":1})"));
  ASSERT_TRUE(bus->Publish(ctx, {"data"}, "lone"));
  ASSERT_TRUE(bus->Publish(ctx, {"logs", "p1", "info", "t1", "d1"}, "log"));
  auto data = readAll(cluster.Bootstraps(), "data", 3, 2);
  ASSERT_EQ(data.size(), 2u);
  std::map<std::string, std::string> byKey;
  for (auto& r : data) byKey[r.key] = r.value;
  EXPECT_EQ(byKey["p1/t1/d1"], R"({"v":1})");
  EXPECT_EQ(byKey["data"], "lone");
  auto logs = readAll(cluster.Bootstraps(), "logs", 1, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].key, "p1/info/t1/d1");

  for (auto r : {bus->Publish(ctx, {}, "x"), bus->Consume(ctx, {}, -1, [](auto&, auto&, auto&) {}),
                 bus->UnSubscription(ctx, {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "topic为空");
  }
}

TEST(Kafka, PartitionersOnThreePartitions) {
  Cluster cluster;
  const Parts keys = {"p1/t1/d1", "p1/t1/d2", "p2/t1/d1", "p1/t9/d7", "x", "p3/t3/d3"};
  using Fn = int32_t (*)(std::string_view, int32_t);
  struct Case {
    std::string balancer;
    Fn fn;  // null: round robin
  };
  const Case cases[] = {
      {"Hash", mq::kafka::hashPartition},
      {"hash", mq::kafka::hashPartition},  // names compare exactly: the default
      {"", mq::kafka::hashPartition},
      {"ReferenceHash", mq::kafka::referenceHashPartition},
      {"CRC32Balancer", mq::kafka::crc32Partition},
      {"Murmur2Balancer", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("balancer " + c.balancer);
    std::string topic = "part" + std::to_string(n++);
    cluster.Topic(topic, 3);
    auto cfg = configFor(cluster);
    cfg.Balancer = c.balancer;
    Client bus = open(cfg);
    ASSERT_TRUE(bus);
    for (const auto& k : keys)
      ASSERT_TRUE(bus->Publish(utils::Context::Background(), {topic, k}, k));
    auto got = readAll(cluster.Bootstraps(), topic, 3, keys.size());
    ASSERT_EQ(got.size(), keys.size());
    std::map<std::string, int32_t> partitionOf;
    for (auto& r : got) partitionOf[r.value] = r.partition;
    for (size_t i = 0; i < keys.size(); ++i) {
      int32_t want = c.fn ? c.fn(keys[i], 3) : static_cast<int32_t>(i % 3);
      EXPECT_EQ(partitionOf[keys[i]], want) << keys[i];
    }
  }
  // The hashes do spread these keys, so the checks above tell the partitioners apart.
  std::set<int32_t> spread;
  for (const auto& k : keys) spread.insert(mq::kafka::hashPartition(k, 3));
  EXPECT_GT(spread.size(), 1u);
}

TEST(Kafka, ConfiguredPartitionIsHonoured) {
  Cluster cluster;
  cluster.Topic("data", 3);
  auto cfg = configFor(cluster);
  cfg.Partition = 2;
  cfg.Balancer = "Murmur2Balancer";
  Client bus = open(cfg);
  ASSERT_TRUE(bus);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(bus->Publish(utils::Context::Background(), {"data", "p1", std::to_string(i)}, "x"));
  auto got = readAll(cluster.Bootstraps(), "data", 3, 4);
  ASSERT_EQ(got.size(), 4u);
  for (auto& r : got) EXPECT_EQ(r.partition, 2) << r.key;
}

// Publishes `probe` until it reaches `inbox`: the group has its partitions and reads from the
// newest offsets, so later publications arrive.
void untilConsuming(mq::MQ& bus, const Parts& probe, Inbox& inbox) {
  for (int i = 0; i < 150 && inbox.Messages().empty(); ++i) {
    ASSERT_TRUE(bus.Publish(utils::Context::Background(), probe, "probe"));
    inbox.Wait(1, 200ms);
  }
  ASSERT_FALSE(inbox.Messages().empty()) << "the subscription never received";
}

TEST(Kafka, ConsumerGroupDeliversThroughTheFilter) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  Inbox levels;
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Consume(ctx, {"data", "+", "+", "+"}, -1, levels.Handler()));
  ASSERT_NO_FATAL_FAILURE(untilConsuming(*bus, {"data", "probe", "x", "y"}, levels));
  EXPECT_TRUE(log.HasPrefix("kafka handler setup,topic:[data + + +],MemberID:")) << log.Text();
  EXPECT_EQ(log.Count("订阅数据,topic:data"), 1);

  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1"}, "too short"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, "match"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p.1", "t1", "d1"}, "dot"));
  // One partition keeps the order: once "last" is in, the short key was passed over.
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "last"}, "last"));
  ASSERT_TRUE(levels.WaitPayload("match"));
  ASSERT_TRUE(levels.WaitPayload("dot"));
  ASSERT_TRUE(levels.WaitPayload("last"));
  auto m = levels.With("match").at(0);
  EXPECT_EQ(m.topic, "data/p1/t1/d1");
  EXPECT_EQ(m.parts, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(levels.With("dot").at(0).topic, "data/p.1/t1/d1");
  EXPECT_TRUE(levels.With("too short").empty());
}

TEST(Kafka, EmptyKeyGivesATrailingEmptyLevel) {
  Cluster cluster;
  cluster.Topic("data", 1);
  Inbox all;
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Consume(ctx, {"data", "#"}, 2, all.Handler()));
  ASSERT_NO_FATAL_FAILURE(untilConsuming(*bus, {"data", "probe"}, all));
  ASSERT_TRUE(bus->Publish(ctx, {"data", ""}, "empty key"));
  ASSERT_TRUE(all.WaitPayload("empty key"));
  auto m = all.With("empty key").at(0);
  EXPECT_EQ(m.topic, "data/");
  EXPECT_EQ(m.parts, (Parts{"data", ""}));
}

TEST(Kafka, SubscriptionEndReplaysCallbacksButUnsubscribingDoesNot) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  Inbox inbox;
  Inbox second;
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);

  // The caller's context ends: the subscription stops and the callbacks run, lost then connect.
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  ASSERT_TRUE(bus->Consume(ctx, {"data", "#"}, -1, inbox.Handler()));
  ASSERT_NO_FATAL_FAILURE(untilConsuming(*bus, {"data", "probe"}, inbox));
  cancel();
  ASSERT_TRUE(cb->Wait(1, 1));
  EXPECT_EQ(cb->Events(), (Parts{"lost", "connect"}));
  EXPECT_EQ(log.Count("订阅数据,发起停止,topic:[data #]"), 1) << log.Text();
  EXPECT_EQ(log.Count("订阅数据,上下文消费错误停止,topic:data"), 1);
  EXPECT_TRUE(log.HasPrefix("kafka handler cleanup,topic:[data #],MemberID:"));
  EXPECT_LT(log.Pos("订阅数据,发起停止,topic:[data #]"), log.Pos("lost callback"));
  EXPECT_LT(log.Pos("lost callback"), log.Pos("connect callback"));

  // Ending it through UnSubscription: the owner asked for it, nothing is replayed.
  ASSERT_TRUE(bus->Consume(utils::Context::Background(), {"data", "+"}, -1, second.Handler()));
  ASSERT_NO_FATAL_FAILURE(untilConsuming(*bus, {"data", "probe"}, second));
  ASSERT_TRUE(bus->UnSubscription(utils::Context::Background(), {"data", "+"}));
  ASSERT_TRUE(log.WaitFor("订阅数据,发起停止,topic:[data +]"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(cb->Events().size(), 2u);
}

// The replay waits one second of the client's time source: on simulated time nothing is replayed
// until the test moves the clock.
TEST(Kafka, ReplayDelayRunsOnTheClientsTime) {
  Cluster cluster;
  cluster.Topic("data", 1);
  utils::SimTimeSource sim;
  auto r = mq::NewKafkaClient(configFor(cluster), sim);
  ASSERT_TRUE(r) << r.error().Text();
  Client bus{r->first, r->second};
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);
  Inbox inbox;
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  ASSERT_TRUE(bus->Consume(ctx, {"data", "#"}, -1, inbox.Handler()));
  ASSERT_NO_FATAL_FAILURE(untilConsuming(*bus, {"data", "probe"}, inbox));
  cancel();
  // The supervisor parks in the replay pause once the member has left its group.
  for (int i = 0; i < 1000 && sim.Waiting() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sim.Waiting(), 1u);
  EXPECT_TRUE(cb->Events().empty());
  sim.Advance(1s);
  ASSERT_TRUE(cb->Wait(1, 1));
  EXPECT_EQ(cb->Events(), (Parts{"lost", "connect"}));
}

TEST(Kafka, RebalanceEndsTheSessionAndReplaysCallbacks) {
  Cluster cluster;
  cluster.Topic("data", 2);
  CapturedLog log;
  Inbox first, second;
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  auto cb = std::make_shared<RecordingCallback>();
  bus->Callback(cb);
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Consume(ctx, {"data", "#"}, -1, first.Handler()));
  ASSERT_NO_FATAL_FAILURE(untilConsuming(*bus, {"data", "probe"}, first));
  // A second member of the same group makes the group rebalance.
  ASSERT_TRUE(bus->Consume(ctx, {"data", "+", "#"}, -1, second.Handler()));
  ASSERT_TRUE(cb->Wait(1, 1, 60s));
  auto cleanup = log.Text().find("\"msg\":\"kafka handler cleanup,topic:[data #]");
  ASSERT_NE(cleanup, std::string::npos) << log.Text();
  EXPECT_LT(cleanup, log.Pos("订阅数据,发起停止,topic:[data #]"));
  EXPECT_LT(log.Pos("订阅数据,发起停止,topic:[data #]"), log.Pos("lost callback"));
}

// Close stops the producer under publishers that are still sending: each of them returns, with
// its report or with the closed text, and a publication after Close fails at once, whether the
// producer was started or not.
TEST(Kafka, CloseAnswersConcurrentAndLaterPublications) {
  Cluster cluster;
  cluster.Topic("data", 1);
  const std::string closed = "客户端为空";
  auto ctx = utils::Context::Background();
  {
    auto r = mq::NewKafkaClient(configFor(cluster));
    ASSERT_TRUE(r) << r.error().Text();
    auto [bus, close] = *r;
    close();  // before the first publication: the producer never started
    auto late = bus->Publish(ctx, {"data", "p1"}, "late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), closed);
  }
  auto r = mq::NewKafkaClient(configFor(cluster));
  ASSERT_TRUE(r) << r.error().Text();
  auto [bus, close] = *r;
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> publishers;
  for (int i = 0; i < 4; ++i) {
    publishers.emplace_back([&, i] {
      for (int n = 0;; ++n) {
        auto p = bus->Publish(ctx, {"data", "p" + std::to_string(i)}, std::to_string(n));
        if (!p) {
          std::lock_guard l(mu);
          errors.push_back(p.error().Text());
          return;
        }
        ++sent;
      }
    });
  }
  for (int i = 0; i < 200 && sent < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(sent.load(), 20);
  close();
  for (auto& t : publishers) t.join();
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e, closed);
  auto late = bus->Publish(ctx, {"data", "p1"}, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), closed);
}

TEST(Kafka, UnreachableClusterFailsAtStart) {
  mq::KafkaConfig k;
  k.Brokers = {"127.0.0.1:1"};
  auto r = mq::NewKafkaClient(k);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("创建kafka客户端错误:")) << r.error().Text();
}

// ---- publications on the event loop ----

// A loop whose flow gate closes at `high` publications, as the driver's does at mq.maxInFlight.
mqtt::Loop::Options gateAt(size_t high) {
  mqtt::Loop::Options o;
  o.flow.highMessages = high;
  o.flow.highBytes = size_t{64} << 20;
  return o;
}

size_t inFlight(mqtt::Loop& loop) {
  size_t n = 0;
  loop.Call([&] { n = loop.flow().Messages() + loop.flow().Bytes(); });
  return n;
}

// Waits until every publication counted in the gate has its outcome (count and bytes at zero).
bool flowDrains(mqtt::Loop& loop, std::chrono::milliseconds timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (inFlight(loop) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Client openOn(const mq::KafkaConfig& k, mqtt::Loop& loop, utils::Duration timeout = {},
              std::shared_ptr<const mq::BusCounters> counters = nullptr) {
  auto r = mq::NewKafkaClient(k, utils::RealTime(), &loop, timeout, std::move(counters));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return {};
  return Client{r->first, r->second};
}

// Lines whose "msg" starts with `prefix`.
int countPrefix(const CapturedLog& log, const std::string& prefix) {
  int n = 0;
  std::string text = log.Text(), needle = "\"msg\":\"" + prefix;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The hot path: thousands of publications on the loop thread, none waited for, the gate closing
// and opening on the reports; every one reaches the cluster, each key's in the order published.
TEST(Kafka, OnTheLoopPublicationsAreQueuedAndAllDeliveredInOrderPerKey) {
  Cluster cluster;
  cluster.Topic("data", 3);
  CapturedLog log;
  mqtt::Loop loop(gateAt(300));
  Client bus = openOn(configFor(cluster), loop);
  ASSERT_TRUE(bus);
  constexpr int kKeys = 8, kEach = 500;
  std::vector<int> next(kKeys, 0);
  int published = 0;
  auto ctx = utils::Context::Background();
  std::string refused;
  while (published < kKeys * kEach && refused.empty()) {
    bool paused = false;
    loop.Call([&] {
      // As the loop does: no more gateway reports while the gate is closed.
      for (int i = 0; i < 64 && published < kKeys * kEach; ++i) {
        if ((paused = loop.flow().Paused())) return;
        int k = published % kKeys;
        auto r = bus->Publish(ctx, {"data", "p1", "t1", "d" + std::to_string(k)},
                              std::to_string(next[k]++));
        if (!r) {
          refused = r.error().Text();
          return;
        }
        ++published;
      }
    });
    if (paused) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(refused, "");
  ASSERT_TRUE(flowDrains(loop));
  uint64_t pauses = 0;
  loop.Call([&] { pauses = loop.flow().Pauses(); });
  EXPECT_GT(pauses, 0u) << "the gate never closed: nothing was in flight";

  auto got = readAll(cluster.Bootstraps(), "data", 3, kKeys * kEach);
  ASSERT_EQ(got.size(), size_t(kKeys * kEach));
  std::map<std::string, int> seen;
  for (const auto& r : got) {
    // Records of one key come from one partition, in its order.
    EXPECT_EQ(r.value, std::to_string(seen[r.key]++)) << r.key;
  }
  EXPECT_EQ(seen.size(), size_t(kKeys));
  EXPECT_EQ(countPrefix(log, "发送消息错误:"), 0) << log.Text();
}

// A delivery that fails reaches a waiting caller as its error and, for a publication made on
// the loop, the log at error level with the same text; the gate's count returns to zero.
TEST(Kafka, FailedDeliveryReachesTheWaiterAndOnTheLoopTheLog) {
  struct Case {
    std::string name;
    std::function<void(Cluster&)> fail;
    std::string text;
  };
  const Case cases[] = {
      {"the leader refuses the produce request",
       [](Cluster& c) {
         // Produce is request type 0; a permanent error fails the batch without retries.
         rd_kafka_mock_push_request_errors(c.Mock(), 0, 2, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE,
                                           RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
       },
       "发送消息错误:Broker: Message size too large"},
      {"the cluster is down past the message timeout",
       [](Cluster& c) { rd_kafka_mock_broker_set_down(c.Mock(), 1); },
       "发送消息错误:Local: Message timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cluster;
    cluster.Topic("data", 1);
    CapturedLog log;
    mqtt::Loop loop(gateAt(1000));
    metrics::Registry reg;
    auto counters = mq::BusCounters::Make(reg, "kafka", &loop);
    Client bus = openOn(configFor(cluster), loop, 1s, counters);
    ASSERT_TRUE(bus);
    auto ctx = utils::Context::Background();
    ASSERT_TRUE(bus->Publish(ctx, {"data", "warm"}, "x"));  // the partition's leader is known
    EXPECT_EQ(counters->sent->Value(), 1u);
    c.fail(cluster);

    auto waited = bus->Publish(ctx, {"data", "waited"}, "x");
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Text(), c.text);

    utils::Result<void> onLoop;
    loop.Call([&] { onLoop = bus->Publish(ctx, {"data", "loop"}, "x"); });
    EXPECT_TRUE(onLoop) << onLoop.error().Text();  // queued: the outcome comes with the report
    ASSERT_TRUE(flowDrains(loop));
    ASSERT_TRUE(log.WaitFor(c.text)) << log.Text();
    EXPECT_EQ(log.Count(c.text), 1) << log.Text();
    EXPECT_NE(log.Text().find("\"topic\":\"data/loop\""), std::string::npos) << log.Text();
    // Both failures are counted with their delivery reports, whoever heard of them.
    EXPECT_EQ(counters->failed->Value(), 2u);
    EXPECT_EQ(counters->sent->Value(), 1u);
  }
}

// A caller's deadline bounds its wait; the report that comes after it is not lost either.
TEST(Kafka, WaitEndsAtTheDeadlineAndTheLateFailureIsLogged) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->Publish(utils::Context::Background(), {"data", "warm"}, "x"));
  rd_kafka_mock_broker_set_down(cluster.Mock(), 1);
  auto [ctx, cancel] = utils::WithTimeout(utils::Context::Background(), 200ms);
  auto r = bus->Publish(ctx, {"data", "late"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "发送消息错误:context deadline exceeded");
  cancel();
  // Close purges it: its report finds no waiter and is logged.
  bus.close();
  bus.close = nullptr;
  EXPECT_EQ(countPrefix(log, "发送消息错误:Local: Purged"), 1) << log.Text();
}

// Close under publications in flight to a cluster that is down: publishers on the loop and off
// it keep going until Close; every waiting caller wakes with an outcome, every publication on
// the loop gets one (logged) and its count back, later ones fail with the closed text, and
// nothing touches the destroyed handles (run it under AddressSanitizer).
TEST(Kafka, CloseWithPublicationsInFlightAnswersEveryOne) {
  Cluster cluster;
  cluster.Topic("data", 2);
  CapturedLog log;
  mqtt::Loop loop(gateAt(5000));
  auto r = mq::NewKafkaClient(configFor(cluster), utils::RealTime(), &loop);
  ASSERT_TRUE(r) << r.error().Text();
  auto [bus, close] = *r;
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "warm"}, "x"));
  rd_kafka_mock_broker_set_down(cluster.Mock(), 1);

  const std::string closed = "客户端为空";
  std::mutex mu;
  std::vector<std::string> waitedErrors;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      for (;;) {
        auto p = bus->Publish(ctx, {"data", "w" + std::to_string(i)}, "x");
        if (!p) {
          std::lock_guard l(mu);
          waitedErrors.push_back(p.error().Text());
          if (p.error().Text() == closed) return;
        }
      }
    });
  }
  // The loop publishes a batch each millisecond until it is refused as closed.
  std::atomic<int> onLoop{0};
  std::atomic<bool> loopClosed{false};
  std::unique_ptr<mqtt::Alarm> alarm;
  std::function<void()> batch = [&] {
    for (int i = 0; i < 20; ++i) {
      auto p = bus->Publish(ctx, {"data", "loop"}, std::to_string(onLoop.load()));
      if (!p) {
        EXPECT_EQ(p.error().Text(), closed);
        loopClosed = true;
        return;
      }
      ++onLoop;
    }
    alarm = loop.After(1ms, batch);
  };
  loop.Post(batch);
  for (int i = 0; i < 500 && onLoop < 500; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(onLoop.load(), 500);

  close();
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 500 && !loopClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(loopClosed);
  loop.Call([&] { alarm.reset(); });

  // Each waiter was in the middle of one publication: purged, then refused as closed.
  ASSERT_EQ(waitedErrors.size(), 6u);
  for (const auto& e : waitedErrors)
    EXPECT_TRUE(e == closed || e.starts_with("发送消息错误:Local: Purged")) << e;
  EXPECT_EQ(countPrefix(log, "发送消息错误:Local: Purged"), onLoop.load()) << log.Text();
  EXPECT_EQ(inFlight(loop), 0u);
  utils::Result<void> late;
  loop.Call([&] { late = bus->Publish(ctx, {"data", "late"}, "x"); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), closed);
  EXPECT_EQ(inFlight(loop), 0u);
}

// The producer's queue is the hard cap on memory: with the cluster away, a publication on the
// loop beyond it is refused at once with the library's reason, logged and counted, and holds no
// flow count.
TEST(Kafka, FullQueueRefusesAtOnceOnTheLoop) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  mqtt::Loop loop(gateAt(20000));  // a gate below half the cap leaves the cap as it is
  auto r = mq::NewKafkaClient(configFor(cluster), utils::RealTime(), &loop);
  ASSERT_TRUE(r) << r.error().Text();
  auto [bus, close] = *r;
  auto ctx = utils::Context::Background();
  ASSERT_TRUE(bus->Publish(ctx, {"data", "warm"}, "x"));
  rd_kafka_mock_broker_set_down(cluster.Mock(), 1);
  const std::string full = "发送消息错误:Local: Queue full";
  size_t queued = 0;
  utils::Result<void> refused;
  loop.Call([&] {
    // Past the gate on purpose: only the cap stops this publisher.
    for (; queued <= mq::kafka::kQueueMessages; ++queued) {
      refused = bus->Publish(ctx, {"data", "k"}, "x");
      if (!refused) break;
    }
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), full);
  EXPECT_EQ(queued, mq::kafka::kQueueMessages);
  ASSERT_TRUE(log.WaitFor(full));  // lines logged on the loop reach the log as its round ends
  EXPECT_EQ(log.Count(full), 1);
  EXPECT_NE(log.Text().find("\"refused\":1"), std::string::npos) << log.Text().substr(0, 2000);
  size_t counted = 0;
  loop.Call([&] { counted = loop.flow().Messages(); });
  EXPECT_EQ(counted, queued);
  close();
  EXPECT_EQ(inFlight(loop), 0u);
}

// The producer's limits: a publication's life is the settings' deadline, the queue is capped.
TEST(Kafka, MessageTimeoutAndQueueCaps) {
  mq::KafkaConfig k;
  k.Brokers = {"k1:9092"};
  struct Case {
    utils::Duration timeout;
    std::string ms;
  };
  for (const auto& c :
       {Case{utils::Duration{}, "60000"}, Case{1500ms, "1500"},
        Case{std::chrono::nanoseconds(1), "1"}, Case{std::chrono::hours(1000), "2147483647"}}) {
    auto r = mq::kafka::getConfig(k, c.timeout);
    ASSERT_TRUE(r);
    std::map<std::string, std::string> m(r->begin(), r->end());
    EXPECT_EQ(m["message.timeout.ms"], c.ms);
    EXPECT_EQ(m["queue.buffering.max.messages"], "50000");
    EXPECT_EQ(m["queue.buffering.max.kbytes"], "32768");
  }
}

// Without a spool too, the client tells the health check when every broker is down, and since
// when, until a broker answers again.
TEST(Kafka, ConnectionStateFollowsTheCluster) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  Client bus = open(configFor(cluster));
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->Publish(utils::Context::Background(), {"data", "warm"}, "x"));
  const auto up = mq::BusStateOf(*bus);
  EXPECT_TRUE(up.connected.on);
  EXPECT_GT(up.connected.sinceMs, 0);
  EXPECT_FALSE(up.spool);

  rd_kafka_mock_broker_set_down(cluster.Mock(), 1);
  ASSERT_TRUE(support::Eventually([&] { return !mq::BusStateOf(*bus).connected.on; }, 30s))
      << log.Text();
  EXPECT_GE(mq::BusStateOf(*bus).connected.sinceMs, up.connected.sinceMs);
  rd_kafka_mock_broker_set_up(cluster.Mock(), 1);
  ASSERT_TRUE(support::Eventually([&] { return mq::BusStateOf(*bus).connected.on; }, 30s))
      << log.Text();
}

// With a spool: while every broker is down publications wait on disk; once the cluster answers
// again they are produced in order and leave the spool with their delivery reports.
TEST(Kafka, SpoolKeepsWhatComesWhileTheClusterIsDown) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  const std::string dir = ::testing::TempDir() + "kafka-spool-" + std::to_string(::getpid());
  mqtt::Loop loop(gateAt(1000));
  const mq::Config cfg = spooledConfig(cluster, dir);
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  Client bus{opened->first, opened->second};
  auto ctx = utils::Context::Background();
  auto stats = [&] { return *mq::SpoolStatsOf(*bus); };

  rd_kafka_mock_broker_set_down(cluster.Mock(), 1);
  ASSERT_TRUE(support::Eventually(
      [&] {
        loop.Call([&] { (void)bus->Publish(ctx, {"probe", "x"}, "probe"); });
        return stats().spooled > 0;
      },
      30s))
      << log.Text();
  loop.Call([&] {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, std::to_string(i)));
  });
  EXPECT_GE(stats().messages, 100u);

  // Away, and the spool takes it: what the health check and the status page read.
  EXPECT_FALSE(mq::BusStateOf(*bus).connected.on);
  EXPECT_TRUE(mq::BusStateOf(*bus).spoolAccepts);

  rd_kafka_mock_broker_set_up(cluster.Mock(), 1);
  ASSERT_TRUE(support::Eventually([&] { return stats().messages == 0; }, 60s)) << log.Text();
  EXPECT_TRUE(mq::BusStateOf(*bus).connected.on);
  auto got = readAll(cluster.Bootstraps(), "data", 1, 100);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].value, std::to_string(i));
  EXPECT_EQ(got[0].key, "p1/t1/d1");
  EXPECT_EQ(stats().delivered, stats().spooled);
  EXPECT_TRUE(flowDrains(loop));
  bus.close();
  bus.close = nullptr;
  std::filesystem::remove_all(dir);
}

// A cluster that answers nothing (its broker's responses held back) while the connections stay up:
// after mq.stallAfter without a delivery report the client takes it as away, what the producer
// held and what follows go to the spool and the flow gate opens; once it answers, all arrive.
TEST(Kafka, AStalledClusterIsGivenUpToTheSpool) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  const std::string dir = ::testing::TempDir() + "kafka-stall-" + std::to_string(::getpid());
  mqtt::Loop loop(gateAt(1000));
  mq::Config cfg = spooledConfig(cluster, dir);
  cfg.StallAfter = 1s;
  metrics::Registry reg;
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop, &reg);
  ASSERT_TRUE(opened) << opened.error().Text();
  Client bus{opened->first, opened->second};
  auto ctx = utils::Context::Background();
  auto stats = [&] { return *mq::SpoolStatsOf(*bus); };
  auto publish = [&](int from, int to) {
    loop.Call([&] {
      for (int i = from; i < to; ++i)
        ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, std::to_string(i)));
    });
  };
  publish(0, 10);
  ASSERT_TRUE(flowDrains(loop));

  rd_kafka_mock_broker_set_rtt(cluster.Mock(), 1, 5000);
  publish(10, 60);
  ASSERT_TRUE(support::Eventually([&] { return log.HasPrefix("kafka 总线停滞: "); }, 10s))
      << log.Text();
  EXPECT_TRUE(flowDrains(loop, 5s));  // the gateways are read again
  EXPECT_TRUE(support::Eventually([&] { return stats().spooled >= 50; }, 5s)) << log.Text();
  EXPECT_NE(reg.Text().find("ravo_bus_stalls_total{bus=\"kafka\"} 1"), std::string::npos);
  publish(60, 100);
  EXPECT_FALSE(mq::BusStateOf(*bus).connected.on);

  rd_kafka_mock_broker_set_rtt(cluster.Mock(), 1, 0);
  ASSERT_TRUE(support::Eventually([&] { return stats().messages == 0; }, 60s)) << log.Text();
  std::set<std::string> values;
  for (const auto& r : readAll(cluster.Bootstraps(), "data", 1, 1000, 5s)) values.insert(r.value);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(values.count(std::to_string(i))) << i;
  EXPECT_TRUE(log.HasPrefix("kafka 总线停滞结束: ")) << log.Text();
  bus.close();
  bus.close = nullptr;
  std::filesystem::remove_all(dir);
}

// With a spool, live publications queued in the producer when the cluster went away are not lost
// when the client closes (or their time limit ends): they go to the spool with their topic and
// key, and the next client on the directory produces them.
TEST(Kafka, SpoolKeepsLivePublicationsTheClusterNeverTook) {
  Cluster cluster;
  cluster.Topic("data", 1);
  CapturedLog log;
  const std::string dir = ::testing::TempDir() + "kafka-keep-" + std::to_string(::getpid());
  const mq::Config cfg = spooledConfig(cluster, dir);
  auto ctx = utils::Context::Background();
  {
    mqtt::Loop loop(gateAt(1000));
    auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);
    ASSERT_TRUE(opened) << opened.error().Text();
    Client bus{opened->first, opened->second};
    rd_kafka_mock_broker_set_down(cluster.Mock(), 1);
    loop.Call([&] {
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, std::to_string(i)));
    });
    bus.close();
    bus.close = nullptr;
    EXPECT_EQ(mq::SpoolStatsOf(*bus)->messages, 50u) << log.Text();
  }
  EXPECT_FALSE(log.HasPrefix("发送消息错误")) << log.Text();
  rd_kafka_mock_broker_set_up(cluster.Mock(), 1);
  mqtt::Loop loop(gateAt(1000));
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  Client bus{opened->first, opened->second};
  ASSERT_TRUE(support::Eventually([&] { return mq::SpoolStatsOf(*bus)->messages == 0; }, 60s))
      << log.Text();
  std::set<std::string> values;
  for (const auto& r : readAll(cluster.Bootstraps(), "data", 1, 50)) {
    EXPECT_EQ(r.key, "p1/t1/d1");
    values.insert(r.value);
  }
  EXPECT_EQ(values.size(), 50u);
  bus.close();
  bus.close = nullptr;
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A record the cluster refuses for its own sake leaves the replay: tried mq.spool.maxAttempts
// times, then moved to the spool's dead/, while the records around it arrive once each and the
// spool drains. librdkafka's mock cluster has no per-topic size limit: the record is above the
// producer's message.max.bytes (1,000,000), the same MSG_SIZE_TOO_LARGE refusal met before the
// broker. A refusal by the broker (on the mock's next Produce requests) fails a whole batch: its
// records are then sent again one at a time, and arrive.
TEST(Kafka, SpoolSetsAsideARecordTheClusterRefuses) {
  struct Case {
    const char* name;
    bool poison;         // a record of 1.1 MB among the 100
    int brokerRefusals;  // Produce requests the broker refuses with MSG_SIZE_TOO_LARGE
  };
  for (const auto& c : {Case{"a record above message.max.bytes", true, 0},
                        Case{"batches refused by the broker", false, 2}}) {
    SCOPED_TRACE(c.name);
    Cluster cluster;
    cluster.Topic("data", 1);
    CapturedLog log;
    const std::string dir = ::testing::TempDir() + "kafka-dead-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    mqtt::Loop loop(gateAt(1000));
    auto opened = mq::NewMQ(spooledConfig(cluster, dir), utils::RealTime(), &loop);
    ASSERT_TRUE(opened) << opened.error().Text();
    Client bus{opened->first, opened->second};
    auto ctx = utils::Context::Background();
    auto stats = [&] { return *mq::SpoolStatsOf(*bus); };
    rd_kafka_mock_broker_set_down(cluster.Mock(), 1);
    ASSERT_TRUE(support::Eventually(
        [&] {
          loop.Call([&] { (void)bus->Publish(ctx, {"probe", "x"}, "probe"); });
          return stats().spooled > 0;
        },
        30s))
        << log.Text();
    const std::string poison(1100000, 'x');
    loop.Call([&] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, std::to_string(i)));
        if (c.poison && i == 49) {
          ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, poison));
        }
      }
    });
    if (c.brokerRefusals > 0) {
      // API key 0: Produce.
      rd_kafka_mock_push_request_errors(cluster.Mock(), 0, size_t(c.brokerRefusals),
                                        RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE,
                                        RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    }
    rd_kafka_mock_broker_set_up(cluster.Mock(), 1);
    ASSERT_TRUE(support::Eventually([&] { return stats().messages == 0; }, 60s)) << log.Text();
    // Once each: nothing more comes behind the hundred.
    auto got = readAll(cluster.Bootstraps(), "data", 1, 101, 3s);
    ASSERT_EQ(got.size(), 100u) << log.Text();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].value, std::to_string(i));
    const auto st = stats();
    EXPECT_EQ(st.dead, c.poison ? 1u : 0u);
    EXPECT_EQ(st.delivered + st.dead, st.spooled);
    size_t deadFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/dead")) {
      ++deadFiles;
      EXPECT_GT(std::filesystem::file_size(e.path()), poison.size());
    }
    EXPECT_EQ(deadFiles, c.poison ? 1u : 0u);
    const std::string text = log.Text();
    EXPECT_EQ(log.HasPrefix("spool 记录被总线拒绝 3 次, 移入死信: seq="), c.poison) << text;
    if (c.poison) {
      EXPECT_NE(text.find("Message size too large"), std::string::npos) << text;
    } else {
      // A refused batch's records were sent again, one at a time.
      EXPECT_TRUE(log.HasPrefix("spool 记录被总线拒绝 (第 1 次, 上限 3 次)")) << text;
    }
    EXPECT_TRUE(flowDrains(loop));
    bus.close();
    bus.close = nullptr;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
