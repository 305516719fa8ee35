// Publication throughput of each bus client on loopback: one publisher, small payloads; every
// publication waited for as a caller off the loop does, and (the _OnLoop forms) made on the
// event loop as the driver's hot path makes them. The brokers are started by the benchmark
// itself (Mosquitto, a private RabbitMQ node, librdkafka's mock cluster).
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "bus/config.h"
#include "bus/kafka.h"
#include "bus/mqtt.h"
#include "bus/rabbit.h"
#include "logger/logger.h"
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

// CPU seconds a process has used, from /proc (0 when it cannot be read).
double cpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name (which may hold spaces): utime and stime are the 12th and 13th.
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

support::RabbitMQ* rabbitNode() {
  static support::RabbitMQ* node = [] {
    auto* n = new support::RabbitMQ();
    std::fprintf(stderr, "rabbitmq-server node started in %lld ms\n",
                 static_cast<long long>(n->StartTime().count()));
    return n;
  }();
  return node;
}

mq::RabbitMQConfig rabbitConfig(const support::RabbitMQ& node) {
  mq::RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = node.Port();
  c.Username = "guest";
  c.Password = "guest";
  c.Exchange = "bench";
  c.Queue = "bench";
  return c;
}

// A consumer on a connection of its own, as the platform's would be: it declares the exchange
// (durable topic, as the client does), binds a private queue to "data.#" and takes the messages
// away without acknowledgements, so the broker's queue stays short. A plain rabbitmq-c reader on
// a thread of its own: what it costs is the platform's, not the client's under test.
struct RabbitSink {
  amqp_connection_state_t c = amqp_new_connection();
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::string why;
  std::thread reader;

  explicit RabbitSink(const mq::RabbitMQConfig& cfg) {
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    bool ok = s && amqp_socket_open(s, cfg.Host.c_str(), int(cfg.Port)) == AMQP_STATUS_OK &&
              amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(),
                         cfg.Password.c_str())
                      .reply_type == AMQP_RESPONSE_NORMAL &&
              amqp_channel_open(c, 1) && reply();
    amqp_bytes_t exchange = amqp_cstring_bytes(cfg.Exchange.c_str());
    if (ok) {
      amqp_exchange_declare(c, 1, exchange, amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                            amqp_empty_table);
      ok = reply();
    }
    amqp_bytes_t queue{};
    if (ok) {
      auto* q = amqp_queue_declare(c, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
      ok = q && reply();
      if (ok) queue = amqp_bytes_malloc_dup(q->queue);
    }
    if (ok) {
      amqp_queue_bind(c, 1, queue, exchange, amqp_cstring_bytes("data.#"), amqp_empty_table);
      ok = reply();
    }
    if (ok) {
      amqp_basic_consume(c, 1, queue, amqp_empty_bytes, 0, /*no_ack=*/1, 0, amqp_empty_table);
      ok = reply();
    }
    amqp_bytes_free(queue);
    if (!ok) {
      why = "the sink cannot consume from the exchange";
      return;
    }
    reader = std::thread([this] {
      while (!stop) {
        amqp_maybe_release_buffers(c);
        amqp_envelope_t env;
        timeval tv{0, 100000};
        amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
          ++received;
          amqp_destroy_envelope(&env);
        } else if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION ||
                   r.library_error != AMQP_STATUS_TIMEOUT) {
          return;
        }
      }
    });
  }
  ~RabbitSink() {
    stop = true;
    if (reader.joinable()) reader.join();
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  bool reply() { return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL; }
};

// Every publication waited for (its confirm) before the next, as a caller off the loop does.
void BM_RabbitMQ(benchmark::State& state) {
  support::RabbitMQ* node = rabbitNode();
  if (!node->Ok()) return state.SkipWithError(node->Why().c_str());
  RabbitSink sink(rabbitConfig(*node));
  if (!sink.why.empty()) return state.SkipWithError(sink.why.c_str());
  auto opened = mq::NewRabbitClient(rabbitConfig(*node));
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  run(state, *opened->first, utils::Context::Background());
  opened->second();
}

// Error lines written while it lives: publications made on the loop report their failures only
// there.
class ErrorLines {
 public:
  ErrorLines() : sink_(std::make_shared<logger::MemorySink>()), old_(logger::Default()) {
    logger::Config cfg;
    cfg.Level = 2;  // errors and worse
    cfg.Format = "json";
    logger::SetDefault(logger::NewLogger(cfg, sink_));
  }
  ~ErrorLines() { logger::SetDefault(old_); }
  size_t Count() const { return sink_->Lines().size(); }
  std::string First() const {
    auto lines = sink_->Lines();
    return lines.empty() ? "" : lines.front();
  }

 private:
  std::shared_ptr<logger::MemorySink> sink_;
  logger::Logger old_;
};

// The driver's hot path: publications made on the loop thread in batches, many in flight on one
// confirmed channel, held back while the flow gate is closed (with the driver's default marks).
// "confirmed/s" counts from the first publication to the last confirm. Argument 1: a consumer
// takes the messages, as the platform's would, and every publication is checked to have reached
// it; its deliveries cost the broker about as much again as the publications, on the same two
// cores. Argument 0: the exchange has no binding, so the broker confirms each publication once
// routed (to nowhere): the publishing side alone. Either way a failure logged fails the run.
void BM_RabbitMQ_OnLoop(benchmark::State& state) {
  support::RabbitMQ* node = rabbitNode();
  if (!node->Ok()) return state.SkipWithError(node->Why().c_str());
  const bool consumed = state.range(0) == 1;
  std::optional<RabbitSink> sink;
  if (consumed) {
    sink.emplace(rabbitConfig(*node));
    if (!sink->why.empty()) return state.SkipWithError(sink->why.c_str());
  } else {
    // The exchange is declared (durable) and stays without a binding once the sink has gone
    // (its queue goes with its connection).
    RabbitSink declare(rabbitConfig(*node));
    if (!declare.why.empty()) return state.SkipWithError(declare.why.c_str());
  }
  ErrorLines errors;
  mqtt::Loop::Options o;
  o.flow.highMessages = 4000;
  o.flow.highBytes = 2u << 20;
  mqtt::Loop loop(o);
  auto opened = mq::NewRabbitClient(rabbitConfig(*node), utils::RealTime(), &loop);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  mq::MQ& bus = *opened->first;
  const auto ctx = utils::Context::Background();
  constexpr int kBatch = 256;
  bool failed = false;
  const double brokerCpu0 = cpuSeconds(node->VmPid()), selfCpu0 = cpuSeconds(getpid());
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool paused = true;
    while (paused && !failed) {
      loop.Call([&] {
        paused = loop.flow().Paused();
        for (int i = 0; i < kBatch && !paused && !failed; ++i)
          failed = !bus.Publish(ctx, kTopic, kPayload);
      });
      // The gate is closed: the confirms that open it come from the broker, which needs the CPU.
      if (paused) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (failed) break;
  }
  // The tail still in flight is confirmed before the clock stops.
  size_t left = 1;
  while (left > 0 && !failed) {
    loop.Call([&] { left = loop.flow().Messages(); });
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double messages = double(state.iterations() * kBatch);
  // Publications on the loop return before their outcome: a failure shows in the log, and as a
  // publication that never reached the consumer.
  uint64_t arrived = 0;
  for (int i = 0; consumed && i < 2000 && !failed; ++i) {
    arrived = sink->received.load();
    if (double(arrived) >= messages) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (failed) {
    state.SkipWithError("publish failed");
  } else if (errors.Count() > 0) {
    state.SkipWithError(fmt::format("{} error lines: {}", errors.Count(), errors.First()).c_str());
  } else if (consumed && double(arrived) != messages) {
    state.SkipWithError(fmt::format("{} of {} arrived", arrived, uint64_t(messages)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["confirmed/s"] = messages / seconds;
  // CPU per publication, of the broker and of this process (publisher and consumer): figures
  // that a busy machine disturbs less than the rate.
  state.counters["broker_us/msg"] = (cpuSeconds(node->VmPid()) - brokerCpu0) * 1e6 / messages;
  state.counters["client_us/msg"] = (cpuSeconds(getpid()) - selfCpu0) * 1e6 / messages;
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
BENCHMARK(BM_RabbitMQ_OnLoop)->Arg(1)->Arg(0)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Kafka)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Kafka_OnLoop)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
