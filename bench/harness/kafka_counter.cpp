/*
 * Runs a one-broker mock Kafka cluster and a consumer that tallies what arrives there. The
 * counter's constructor configures the consumer, assigns the partitions and only then starts a
 * thread, which polls messages and hands them to count. A setup failure leaves its reason in why_
 * and no thread running, which WaitReady reports as false. The tally is shared with the caller's
 * thread under mu_, while Data reads an atomic without the lock.
 */
#include "harness/kafka_counter.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace bench {

namespace {

// Replaces librdkafka's default log callback, which writes to stderr; the log lines are dropped.
void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// The cluster creates these topics and the counter assigns itself the same ones, so both sides
// follow a change here.
constexpr const char* kTopics[] = {"data", "logs"};

class KafkaCounter final : public Arrivals {
 public:
  explicit KafkaCounter(const std::string& bootstraps) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (auto [k, v] : {std::pair{"bootstrap.servers", bootstraps.c_str()},
                        {"group.id", "bench-counter"},  // never joined: the partitions are assigned
                        {"enable.auto.commit", "false"},
                        // The broker answers a fetch as soon as anything is there; when nothing
                        // is, the next one goes out within 10 ms.
                        {"fetch.wait.max.ms", "10"}}) {
      if (rd_kafka_conf_set(conf, k, v, err, sizeof err) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        why_ = std::string("kafka counter: ") + err;
        return;
      }
    }
    rd_kafka_conf_set_log_cb(conf, quiet);
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk_) {
      // rd_kafka_new takes over conf only when it succeeds; after a failure it is still ours to
      // free.
      rd_kafka_conf_destroy(conf);
      why_ = std::string("kafka counter: ") + err;
      return;
    }
    rd_kafka_topic_partition_list_t* l =
        rd_kafka_topic_partition_list_new(KafkaCluster::kPartitions * 2);
    // Starting from the beginning also counts messages published before this consumer was
    // assigned.
    for (const char* t : kTopics)
      for (int p = 0; p < KafkaCluster::kPartitions; ++p)
        rd_kafka_topic_partition_list_add(l, t, p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_resp_err_t e = rd_kafka_assign(rk_, l);
    rd_kafka_topic_partition_list_destroy(l);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      why_ = std::string("kafka counter: ") + rd_kafka_err2str(e);
      return;
    }
    // Started in the body, after the assignment, when the members declared below thread_ are
    // already built.
    thread_ = std::thread([this] { run(); });
  }

  ~KafkaCounter() override {
    // run looks at stop_ between polls of at most 100 ms. The join has to come before the close,
    // since the thread still uses rk_ until then.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (rk_) {
      rd_kafka_consumer_close(rk_);
      rd_kafka_destroy(rk_);
    }
  }

  bool WaitReady(std::chrono::milliseconds timeout) override {
    // rk_ alone is not enough: after a failed assignment it is set, but no thread runs.
    if (!rk_ || !thread_.joinable()) return false;
    // A round trip to the partitions' leader: the consumer reaches the cluster.
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk_, kTopics[0], 0, &low, &high,
                                                             static_cast<int>(timeout.count()));
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR) return true;
    std::lock_guard l(mu_);
    why_ = std::string("kafka counter: ") + rd_kafka_err2str(e);
    return false;
  }

  std::string Why() const override {
    std::lock_guard l(mu_);
    return why_;
  }

  uint64_t Data() const override { return data_.load(); }

  void Reset() override {
    std::lock_guard l(mu_);
    tally_.Reset();
    // Cleared under the lock that count holds while it adds, so no message lands in only one of
    // the two figures.
    data_ = 0;
  }

  ArrivalCounts Take() override {
    std::lock_guard l(mu_);
    return tally_.Take();
  }

 private:
  void run() {
    std::string topic;
    while (!stop_) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
      if (!m) continue;
      // The consumer also delivers errors as messages: they are not counted, but must be destroyed
      // like the others.
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        topic = rd_kafka_topic_name(m->rkt);
        topic += '/';
        // The key is not null-terminated, so its length is passed. A message without a key is
        // counted under "data/" or "logs/".
        if (m->key) topic.append(static_cast<const char*>(m->key), m->key_len);
        count(topic, std::string_view(static_cast<const char*>(m->payload), m->len));
      }
      rd_kafka_message_destroy(m);
    }
  }

  void count(const std::string& topic, std::string_view payload) {
    const bool isData = topic.starts_with("data/");
    std::lock_guard l(mu_);
    tally_.Add(isData, topic, payload);
    if (isData) ++data_;
  }

  rd_kafka_t* rk_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> data_{0};
  mutable std::mutex mu_;
  std::string why_;
  Tally tally_;
};

}  // namespace

KafkaCluster::KafkaCluster() {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quiet);
  // This producer sends nothing here; it is the client instance that the mock cluster is attached
  // to.
  owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!owner_) {
    rd_kafka_conf_destroy(conf);
    why_ = std::string("kafka mock cluster: ") + err;
    return;
  }
  mock_ = rd_kafka_mock_cluster_new(owner_, 1);
  if (!mock_) {
    why_ = "kafka mock cluster: not started";
    return;
  }
  for (const char* t : kTopics) {
    // The replication factor is 1 because the cluster has a single broker.
    if (auto e = rd_kafka_mock_topic_create(mock_, t, kPartitions, 1); e) {
      why_ = std::string("kafka mock cluster: topic ") + t + ": " + rd_kafka_err2str(e);
      return;
    }
  }
}

KafkaCluster::~KafkaCluster() {
  // The cluster goes first, as it depends on owner_. Either pointer may be null after a failed
  // start.
  if (mock_) rd_kafka_mock_cluster_destroy(mock_);
  if (owner_) rd_kafka_destroy(owner_);
}

std::string KafkaCluster::Bootstraps() const {
  return mock_ ? rd_kafka_mock_cluster_bootstraps(mock_) : "";
}

std::unique_ptr<Arrivals> KafkaArrivals(const std::string& bootstraps) {
  return std::make_unique<KafkaCounter>(bootstraps);
}

}  // namespace bench
