// The Kafka bus client against librdkafka's mock cluster.
#include "bus/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "bus/config.h"
#include "recorder.h"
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
                            size_t want) {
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
  auto until = std::chrono::steady_clock::now() + 20s;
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

}  // namespace
