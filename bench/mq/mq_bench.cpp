// Publication throughput of each bus client on loopback: one publisher, small payloads, each
// publication waited for as a caller off the loop does, and (the _OnLoop forms) made on the
// event loop as the driver's hot path makes them. The brokers are started by the benchmark
// itself (Mosquitto, a private RabbitMQ node, librdkafka's mock cluster).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bus/config.h"
#include "bus/kafka.h"
#include "bus/mqtt.h"
#include "bus/rabbit.h"
#include "mqtt/loop.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"

namespace {

const std::string kPayload =
    R"({"id":"d1","fields":{"t1":21.5,"t2":1},"time":"2024-05-06T02:11:12Z"})";
const std::vector<std::string> kTopic = {"data", "p1", "t1", "d1"};

void run(benchmark::State& state, mq::MQ& bus, const utils::Context& ctx) {
  for (auto _ : state) {
    auto r = bus.Publish(ctx, kTopic, kPayload);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MQTT(benchmark::State& state) {
  support::Mosquitto broker;
  if (!broker.Ok()) return state.SkipWithError(broker.Why().c_str());
  mq::MQTTConfig c;
  c.Host = broker.Host();
  c.Port = broker.Port();
  c.MaxBuffered = 10000;
  auto opened = mq::NewMQTTClient(c, nullptr);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  run(state, *opened->first, utils::Context::Background());
  opened->second();
}

// The driver's hot path: publications made on the loop thread in batches, as gateway reports
// arrive, and held back while the flow gate is closed (the loop stops reading the gateways then).
void BM_MQTT_OnLoop(benchmark::State& state) {
  support::Mosquitto broker;
  if (!broker.Ok()) return state.SkipWithError(broker.Why().c_str());
  mq::MQTTConfig c;
  c.Host = broker.Host();
  c.Port = broker.Port();
  c.MaxBuffered = 10000;
  mqtt::Loop loop;
  auto opened = mq::NewMQTTClient(c, &loop);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  mq::MQ& bus = *opened->first;
  const auto ctx = utils::Context::Background();
  constexpr int kBatch = 256;
  bool failed = false;
  for (auto _ : state) {
    bool paused = true;
    while (paused && !failed) {
      loop.Call([&] {
        paused = loop.flow().Paused();
        for (int i = 0; i < kBatch && !paused && !failed; ++i)
          failed = !bus.Publish(ctx, kTopic, kPayload);
      });
      if (paused) std::this_thread::yield();
    }
    if (failed) break;
  }
  if (failed) state.SkipWithError("publish failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  opened->second();
}

void BM_RabbitMQ(benchmark::State& state) {
  static support::RabbitMQ* node = [] {
    auto* n = new support::RabbitMQ();
    std::fprintf(stderr, "rabbitmq-server node started in %lld ms\n",
                 static_cast<long long>(n->StartTime().count()));
    return n;
  }();
  if (!node->Ok()) return state.SkipWithError(node->Why().c_str());
  mq::RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = node->Port();
  c.Username = "guest";
  c.Password = "guest";
  c.Exchange = "bench";
  c.Queue = "bench";
  auto opened = mq::NewRabbitClient(c);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  // A consumer keeps the exchange declared and takes the messages away.
  opened->first->Consume(utils::Context::Background(), {"data", "#"}, -1,
                         [](auto&, auto&, auto&) {});
  run(state, *opened->first, utils::Context::Background());
  opened->second();
}

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// A mock cluster with the topic "data" on three partitions, owned by a handle of its own.
class KafkaCluster {
 public:
  KafkaCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quiet);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mock_ = rd_kafka_mock_cluster_new(owner_, 1);
    rd_kafka_mock_topic_create(mock_, "data", kPartitions, 1);
  }
  ~KafkaCluster() {
    rd_kafka_mock_cluster_destroy(mock_);
    rd_kafka_destroy(owner_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mock_); }

  // Messages the cluster holds in "data": the sum of the partitions' high watermarks, or -1.
  int64_t Stored() const {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", Bootstraps().c_str(), err, sizeof err);
    rd_kafka_conf_set_log_cb(conf, quiet);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk) return -1;
    int64_t sum = 0;
    for (int p = 0; p < kPartitions && sum >= 0; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk, "data", p, &low, &high, 10000) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
        sum = -1;
      } else {
        sum += high;
      }
    }
    rd_kafka_destroy(rk);
    return sum;
  }

 private:
  static constexpr int kPartitions = 3;
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
};

// Every publication waits for its delivery report, as a caller off the loop does.
void BM_Kafka(benchmark::State& state) {
  KafkaCluster cluster;
  mq::KafkaConfig c;
  c.Brokers = {cluster.Bootstraps()};
  auto opened = mq::NewKafkaClient(c);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  run(state, *opened->first, utils::Context::Background());
  opened->second();
}

// The driver's hot path: publications made on the loop thread in batches, queued without a wait
// and counted in the flow gate (the driver's default marks) until their delivery reports come;
// held back while the gate is closed. The figure "delivered/s" runs from the first publication
// to the last report, and the cluster must hold every publication.
void BM_Kafka_OnLoop(benchmark::State& state) {
  KafkaCluster cluster;
  mq::KafkaConfig c;
  c.Brokers = {cluster.Bootstraps()};
  mqtt::Loop loop(mqtt::Loop::Options{.flow = {.highMessages = 4000, .highBytes = 2 << 20}});
  auto opened = mq::NewKafkaClient(c, utils::RealTime(), &loop);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  mq::MQ& bus = *opened->first;
  const auto ctx = utils::Context::Background();
  constexpr int kBatch = 256;
  bool failed = false;
  int64_t published = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool paused = true;
    while (paused && !failed) {
      loop.Call([&] {
        paused = loop.flow().Paused();
        for (int i = 0; i < kBatch && !paused && !failed; ++i) {
          failed = !bus.Publish(ctx, kTopic, kPayload);
          published += failed ? 0 : 1;
        }
      });
      if (paused) std::this_thread::yield();
    }
    if (failed) break;
  }
  // The last reports: every publication counted in the gate has its outcome.
  size_t left = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    loop.Call([&] { left = loop.flow().Messages(); });
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  opened->second();
  if (failed) return state.SkipWithError("publish failed");
  if (left > 0) return state.SkipWithError("reports missing after 30 s");
  if (const int64_t stored = cluster.Stored(); stored != published) {
    return state.SkipWithError(
        fmt::format("published {}, the cluster holds {}", published, stored).c_str());
  }
  state.SetItemsProcessed(published);
  state.counters["delivered/s"] = double(published) / seconds;
}

BENCHMARK(BM_MQTT)->MinTime(3)->UseRealTime();
BENCHMARK(BM_MQTT_OnLoop)->MinTime(3)->UseRealTime();
BENCHMARK(BM_RabbitMQ)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Kafka)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Kafka_OnLoop)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
