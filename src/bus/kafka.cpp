#include "bus/kafka.h"

#include <librdkafka/rdkafka.h>
#include <zlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "bus/topic.h"
#include "logger/logger.h"

namespace mq {

namespace kafka {

std::string Version::Text() const {
  if (major == 0) return fmt::format("0.{}.{}.{}", minor, patch, build);
  return fmt::format("{}.{}.{}", major, minor, patch);
}

utils::Result<Version> ParseVersion(std::string_view s) {
  std::vector<int> nums;
  size_t start = 0;
  bool ok = !s.empty();
  while (ok) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    int v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    ok = !part.empty() && ec == std::errc() && p == part.data() + part.size();
    nums.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // From 1.0 on a version has three numbers; before it, four starting with 0.
  if (ok && nums.size() == 3 && nums[0] >= 1) return Version{nums[0], nums[1], nums[2], 0};
  if (ok && nums.size() == 4 && nums[0] == 0) return Version{0, nums[1], nums[2], nums[3]};
  return utils::Fail(fmt::format("invalid version `{}`", s));
}

utils::Result<std::vector<std::pair<std::string, std::string>>> getConfig(const KafkaConfig& cfg) {
  if (cfg.Brokers.empty()) return utils::Fail("kafka地址为空");
  Version v{0, 10, 2, 0};
  if (!cfg.Version.empty()) {
    auto parsed = ParseVersion(cfg.Version);
    if (!parsed) return std::unexpected(utils::Wrap("解析kafka的version错误:", parsed.error()));
    v = *parsed;
  }
  std::vector<std::pair<std::string, std::string>> p;
  std::string brokers;
  for (const auto& b : cfg.Brokers) {
    if (!brokers.empty()) brokers += ',';
    brokers += b;
  }
  p.emplace_back("bootstrap.servers", brokers);
  // Brokers from 0.10 on tell their protocol versions; older ones do not answer the request and
  // are spoken to at the configured version.
  p.emplace_back("api.version.request", v.AtLeast(0, 10) ? "true" : "false");
  p.emplace_back("broker.version.fallback", v.Text());
  if (cfg.MaxOpenRequests != 0)
    p.emplace_back("max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests));
  if (cfg.AutoCommit) p.emplace_back("enable.auto.commit", *cfg.AutoCommit ? "true" : "false");
  p.emplace_back("auto.commit.interval.ms", "1000");
  p.emplace_back("auto.offset.reset", "latest");  // a new group reads from the newest offsets
  // A member that vanishes is noticed within 10 s, so a group waits no longer than that for it
  // when someone subscribes again.
  p.emplace_back("session.timeout.ms", "10000");
  p.emplace_back("heartbeat.interval.ms", "3000");
  p.emplace_back("acks", "1");       // the partition leader's acknowledgement
  p.emplace_back("linger.ms", "0");  // every send waits for its report: no batching
  if (!cfg.ClientID.empty()) p.emplace_back("client.id", cfg.ClientID);
  return p;
}

Balancer balancerOf(std::string_view name) {
  if (name == "ReferenceHash") return Balancer::ReferenceHash;
  if (name == "CRC32Balancer") return Balancer::CRC32;
  if (name == "Murmur2Balancer") return Balancer::RoundRobin;
  return Balancer::Hash;
}

uint32_t fnv1a32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t crc32IEEE(std::string_view key) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

int32_t hashPartition(std::string_view key, int32_t n) {
  int32_t p = static_cast<int32_t>(fnv1a32(key)) % n;
  return p < 0 ? -p : p;
}

int32_t referenceHashPartition(std::string_view key, int32_t n) {
  return static_cast<int32_t>(fnv1a32(key) & 0x7fffffffu) % n;
}

int32_t crc32Partition(std::string_view key, int32_t n) {
  return static_cast<int32_t>(crc32IEEE(key) % static_cast<uint32_t>(n));
}

}  // namespace kafka

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMetadataTimeoutMs = 10000;  // reaching the cluster at start
constexpr int kFlushTimeoutMs = 5000;      // sends still queued at close
constexpr auto kReplayDelay = 1s;
constexpr auto kCloseWait = 30s;  // subscriptions leaving their groups at close

bool producerOnly(std::string_view k) { return k == "acks" || k == "linger.ms"; }
bool consumerOnly(std::string_view k) {
  return k == "enable.auto.commit" || k == "auto.commit.interval.ms" || k == "auto.offset.reset" ||
         k == "session.timeout.ms" || k == "heartbeat.interval.ms";
}

// librdkafka's own lines go through our logger, never straight to stderr.
void logCb(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  logger::Level l = level <= 3   ? logger::Level::Error
                    : level == 4 ? logger::Level::Warn
                    : level <= 6 ? logger::Level::Info
                                 : logger::Level::Debug;
  auto log = logger::Default();
  if (log.Enabled(l)) log.Log(l, fmt::format("rdkafka {}: {}", fac, buf));
}

// "%+v" of a list of texts: "[a b c]".
std::string plusV(const std::vector<std::string>& parts) {
  std::string s = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += ' ';
    s += parts[i];
  }
  s += ']';
  return s;
}

utils::Error kafkaError(rd_kafka_resp_err_t err) { return utils::Error(rd_kafka_err2str(err)); }

// Waits on `cv` until `pred` holds or `ctx` is done (cancelled or past its deadline); returns
// pred().
template <class Pred>
bool waitOrDone(std::unique_lock<std::mutex>& l, std::condition_variable_any& cv,
                const utils::Context& ctx, Pred pred) {
  auto token = ctx.StopToken();
  if (auto dl = ctx.Deadline()) return cv.wait_until(l, token, *dl, pred);
  return cv.wait(l, token, pred);
}

// Per-topic state reached from the partitioner callback.
struct TopicState {
  kafka::Balancer balancer;
  std::atomic<uint32_t> next{0};  // round robin position
};

int32_t partitionerCb(const rd_kafka_topic_t*, const void* key, size_t keylen, int32_t cnt,
                      void* rktOpaque, void*) {
  auto* st = static_cast<TopicState*>(rktOpaque);
  std::string_view k(static_cast<const char*>(key), key ? keylen : 0);
  switch (st->balancer) {
    case kafka::Balancer::ReferenceHash:
      return kafka::referenceHashPartition(k, cnt);
    case kafka::Balancer::CRC32:
      return kafka::crc32Partition(k, cnt);
    case kafka::Balancer::RoundRobin:
      return static_cast<int32_t>(st->next.fetch_add(1, std::memory_order_relaxed) %
                                  static_cast<uint32_t>(cnt));
    case kafka::Balancer::Hash:
      break;
  }
  return kafka::hashPartition(k, cnt);
}

// One synchronous send waiting for its delivery report.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void deliveryCb(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* p = static_cast<Pending*>(m->_private);
  if (!p) return;
  // Notified under the lock: the waiting sender owns `p` and may return as soon as it sees done.
  std::lock_guard l(p->mu);
  p->err = m->err;
  p->done = true;
  p->cv.notify_one();
}

// The generation of the member's current group session, as librdkafka carries it in the
// serialized group metadata; -1 when it cannot be read.
int32_t generationOf(rd_kafka_t* rk) {
  int32_t gen = -1;
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (!md) return gen;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(e);
  } else {
    static constexpr char kMagic[] = "CGMDv2:";
    if (size >= 7 + 4 && std::memcmp(buf, kMagic, 7) == 0)
      std::memcpy(&gen, static_cast<char*>(buf) + 7, sizeof gen);
    rd_kafka_mem_free(nullptr, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

std::string memberOf(rd_kafka_t* rk) {
  char* id = rd_kafka_memberid(rk);
  std::string s = id ? id : "";
  if (id) rd_kafka_mem_free(rk, id);
  return s;
}

class kafkaClient;

// One subscription: a consumer-group member with its supervisor, error watcher and consuming
// task.
struct kafkaHandler {
  int splitN = 0;
  Handler handler;
  kafkaClient* k = nullptr;
  std::vector<std::string> topicParams;
  std::string topicString;  // the filter
  utils::CancelFunc cancel;

  TopicFilter filter;
  std::string kafkaTopic;
  utils::Context ctx;  // the subscription context
  rd_kafka_t* rk = nullptr;
  std::atomic<bool> unsubscribed{false};

  // errChan: the hand-off of one error to the supervisor.
  std::mutex handMu;
  std::condition_variable_any handCv;
  std::optional<utils::Error> handed;
  bool supervisorDone = false;
  void handOff(utils::Error e) {
    {
      std::lock_guard l(handMu);
      if (supervisorDone || handed) return;  // nobody waits any more: dropped
      handed = std::move(e);
    }
    handCv.notify_all();
  }

  // The consumer group's error stream.
  std::mutex errMu;
  std::condition_variable_any errCv;
  std::deque<utils::Error> errors;
  void groupError(utils::Error e) {
    {
      std::lock_guard l(errMu);
      errors.push_back(std::move(e));
    }
    errCv.notify_all();
  }

  // The consuming task has left the group and released its consumer.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool consumerClosed = false;

  rd_kafka_topic_partition_list_t* mark = nullptr;  // reused for every marked offset

  void Setup(const rd_kafka_topic_partition_list_t*) {
    logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", plusV(topicParams),
                  memberOf(rk), generationOf(rk));
  }
  void Cleanup() {
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", plusV(topicParams),
                  memberOf(rk), generationOf(rk));
    cancel();
  }
  void handlerMessage(const rd_kafka_message_t* m) {
    std::string full = rd_kafka_topic_name(m->rkt);
    full += '/';
    if (m->key) full.append(static_cast<const char*>(m->key), m->key_len);
    if (filter.Match(full)) {
      try {
        handler(full, mq::splitN(full, "/", splitN),
                std::string(static_cast<const char*>(m->payload), m->payload ? m->len : 0));
      } catch (const std::exception& e) {
        logger::Errorf("kafka 消息处理错误: topic:{}, {}", full, e.what());
      }
    }
    // Marked in every case, so the offset is committed with the next commit.
    mark->elems[0].partition = m->partition;
    mark->elems[0].offset = m->offset + 1;
    rd_kafka_offsets_store(rk, mark);
  }
};

void rebalanceCb(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                 void* opaque) {
  auto* h = static_cast<kafkaHandler*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    rd_kafka_assign(rk, parts);
    h->Setup(parts);
  } else {
    // Every end of a group session, a rebalance included, ends the subscription.
    h->Cleanup();
    rd_kafka_assign(rk, nullptr);
  }
}

void consumerErrorCb(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* h = static_cast<kafkaHandler*>(opaque);
  auto code = static_cast<rd_kafka_resp_err_t>(err);
  if (code == RD_KAFKA_RESP_ERR__FATAL) {
    char buf[512];
    code = rd_kafka_fatal_error(rk, buf, sizeof buf);
    h->groupError(utils::Error(buf));
    return;
  }
  if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    h->groupError(utils::Error(reason));
    return;
  }
  // Single broker connections come and go; librdkafka retries them by itself.
  logger::Warnf("rdkafka error: {}", reason);
}

void producerErrorCb(rd_kafka_t*, int, const char* reason, void*) {
  logger::Warnf("rdkafka error: {}", reason);
}

class kafkaClient final : public MQ, public std::enable_shared_from_this<kafkaClient> {
 public:
  explicit kafkaClient(const KafkaConfig& cfg) : config_(cfg) {}

  ~kafkaClient() override { shutdownProducer(); }

  utils::Result<void> Open() {
    std::unique_lock l(lock_);
    auto props = kafka::getConfig(config_);
    if (!props) return std::unexpected(props.error());
    props_ = std::move(*props);
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (const auto& [k, v] : props_) {
      if (consumerOnly(k)) continue;
      if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) !=
          RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        return utils::Fail(utils::Wrap("创建kafka客户端错误:", utils::Error(errstr)));
      }
    }
    rd_kafka_conf_set_log_cb(conf, logCb);
    rd_kafka_conf_set_error_cb(conf, producerErrorCb);
    rd_kafka_conf_set_dr_msg_cb(conf, deliveryCb);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (!rk) {
      rd_kafka_conf_destroy(conf);
      return utils::Fail(utils::Wrap("创建kafka客户端错误:", utils::Error(errstr)));
    }
    // Reach the cluster now, so that a client that is returned can be used.
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, kMetadataTimeoutMs);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_destroy(rk);
      return utils::Fail(utils::Wrap("创建kafka客户端错误:", kafkaError(err)));
    }
    rd_kafka_metadata_destroy(md);
    client_ = rk;
    return {};
  }

  void Close() {
    std::vector<std::shared_ptr<kafkaHandler>> subs;
    {
      std::lock_guard l(subsMu_);
      if (closed_) return;
      closed_ = true;
      logger::Infof("关闭kafka客户端");
      for (auto& [f, h] : consumerTopicContext_) subs.push_back(h);
    }
    closing_.request_stop();
    for (auto& h : subs) h->cancel();
    {
      std::unique_lock l(subsMu_);
      subsCv_.wait_for(l, kCloseWait, [&] { return running_ == 0; });
    }
    if (auto err = shutdownProducer(); err) logger::Errorf("关闭kafka客户端错误:{}", err->Text());
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock l(lock_);
    callbacks_.push_back(std::move(cb));
  }

  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    if (topic.empty()) return utils::Fail("topic为空");
    const std::string& name = topic[0];
    std::string& key = topicBuffer();
    if (topic.size() == 1) {
      key = topic[0];
    } else {
      key.clear();
      for (size_t i = 1; i < topic.size(); ++i) {
        if (i > 1) key += '/';
        key += topic[i];
      }
    }
    if (!client_) return utils::Fail("客户端为空");
    if (!producerReady_.load(std::memory_order_acquire)) {
      std::unique_lock l(lock_);
      if (auto r = makeProducer(); !r)
        return std::unexpected(utils::Wrap("创建生产者错误:", r.error()));
    }
    rd_kafka_topic_t* rkt = topicHandle(name);
    if (!rkt) return utils::Fail(utils::Wrap("发送消息错误:", kafkaError(rd_kafka_last_error())));

    // A configured partition selects that partition; otherwise the balancer chooses.
    int32_t partition = config_.Partition ? *config_.Partition : RD_KAFKA_PARTITION_UA;
    Pending p;
    if (rd_kafka_produce(rkt, partition, RD_KAFKA_MSG_F_COPY, const_cast<char*>(payload.data()),
                         payload.size(), key.data(), key.size(), &p) != 0) {
      return utils::Fail(utils::Wrap("发送消息错误:", kafkaError(rd_kafka_last_error())));
    }
    std::unique_lock l(p.mu);
    p.cv.wait(l, [&] { return p.done; });
    if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR)
      return utils::Fail(utils::Wrap("发送消息错误:", kafkaError(p.err)));
    return {};
  }

  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override {
    if (topic.empty()) return utils::Fail("topic为空");
    auto sub = std::make_shared<kafkaHandler>();
    auto [subCtx, cancel] = utils::WithCancel(ctx);
    sub->splitN = splitN;
    sub->handler = std::move(h);
    sub->k = this;
    sub->topicParams = topic;
    sub->topicString = join(topic, '/');
    sub->cancel = cancel;
    sub->filter = TopicFilter(sub->topicString);
    sub->kafkaTopic = topic[0];
    sub->ctx = subCtx;

    if (auto r = makeConsumer(*sub); !r)
      return std::unexpected(utils::Wrap("创建消费者错误:", r.error()));
    {
      std::lock_guard l(subsMu_);
      if (closed_) {
        rd_kafka_topic_partition_list_destroy(sub->mark);
        rd_kafka_destroy(sub->rk);
        return utils::Fail("创建消费者错误:kafka客户端已关闭");
      }
      consumerTopicContext_.emplace(sub->topicString, sub);
      running_ += 3;
    }
    auto self = shared_from_this();
    std::thread([self, sub] { self->supervise(sub); }).detach();
    std::thread([self, sub] { self->watchErrors(sub); }).detach();
    std::thread([self, sub] { self->consumeLoop(sub); }).detach();
    return {};
  }

  // Ends the subscriptions made with the same topic parts. Their owner asked for it, so the
  // callbacks are not replayed for them.
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override {
    if (topic.empty()) return utils::Fail("topic为空");
    std::string filter = join(topic, '/');
    std::vector<std::shared_ptr<kafkaHandler>> subs;
    {
      std::lock_guard l(subsMu_);
      auto [b, e] = consumerTopicContext_.equal_range(filter);
      for (auto it = b; it != e; ++it) subs.push_back(it->second);
    }
    for (auto& s : subs) {
      s->unsubscribed = true;
      s->cancel();
    }
    return {};
  }

 private:
  utils::Result<void> makeProducer() {
    if (producerReady_.load()) return {};
    try {
      poller_ = std::thread([this] {
        while (!stopPoll_.load(std::memory_order_relaxed)) rd_kafka_poll(client_, 100);
      });
    } catch (const std::system_error& e) {
      return utils::Fail(e.what());
    }
    producerReady_.store(true, std::memory_order_release);
    return {};
  }

  // Sends still queued are given a moment; the error tells when some were left.
  std::optional<utils::Error> shutdownProducer() {
    std::optional<utils::Error> result;
    if (!client_) return result;
    if (producerReady_.load()) {
      rd_kafka_resp_err_t err = rd_kafka_flush(client_, kFlushTimeoutMs);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) result = kafkaError(err);
      stopPoll_ = true;
      if (poller_.joinable()) poller_.join();
    }
    {
      std::unique_lock l(topicsMu_);
      for (auto& [name, t] : topics_) rd_kafka_topic_destroy(t.rkt);
      topics_.clear();
    }
    rd_kafka_destroy(client_);
    client_ = nullptr;
    return result;
  }

  rd_kafka_topic_t* topicHandle(const std::string& name) {
    {
      std::shared_lock l(topicsMu_);
      if (auto it = topics_.find(name); it != topics_.end()) return it->second.rkt;
    }
    std::unique_lock l(topicsMu_);
    if (auto it = topics_.find(name); it != topics_.end()) return it->second.rkt;
    auto st = std::make_unique<TopicState>();
    st->balancer = kafka::balancerOf(config_.Balancer);
    rd_kafka_topic_conf_t* tc = rd_kafka_default_topic_conf_dup(client_);
    rd_kafka_topic_conf_set_partitioner_cb(tc, partitionerCb);
    rd_kafka_topic_conf_set_opaque(tc, st.get());
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(client_, name.c_str(), tc);
    if (!rkt) return nullptr;
    topics_.emplace(name, Topic{rkt, std::move(st)});
    return rkt;
  }

  utils::Result<void> makeConsumer(kafkaHandler& h) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    auto set = [&](const std::string& k, const std::string& v) {
      return rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) ==
             RD_KAFKA_CONF_OK;
    };
    bool ok = true;
    for (const auto& [k, v] : props_)
      if (!producerOnly(k)) ok = ok && set(k, v);
    // An empty group id is left to the broker to refuse when the member joins.
    ok = ok && (config_.GroupID.empty() || set("group.id", config_.GroupID));
    ok = ok && set("enable.auto.offset.store", "false");  // offsets are marked one by one
    if (!ok) {
      rd_kafka_conf_destroy(conf);
      return utils::Fail(errstr);
    }
    rd_kafka_conf_set_log_cb(conf, logCb);
    rd_kafka_conf_set_error_cb(conf, consumerErrorCb);
    rd_kafka_conf_set_rebalance_cb(conf, rebalanceCb);
    rd_kafka_conf_set_opaque(conf, &h);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    if (!rk) {
      rd_kafka_conf_destroy(conf);
      return utils::Fail(errstr);
    }
    rd_kafka_poll_set_consumer(rk);
    h.rk = rk;
    h.mark = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(h.mark, h.kafkaTopic.c_str(), 0);
    return {};
  }

  void taskDone() {
    {
      std::lock_guard l(subsMu_);
      --running_;
    }
    subsCv_.notify_all();
  }

  // Consuming task: joins the group for the one Kafka topic and hands every message to the
  // handler until the subscription context ends.
  void consumeLoop(std::shared_ptr<kafkaHandler> h) {
    logger::Infof("订阅数据,topic:{}", h->kafkaTopic);
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, h->kafkaTopic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t err = rd_kafka_subscribe(h->rk, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", h->kafkaTopic, rd_kafka_err2str(err));
      h->handOff(kafkaError(err));
    } else {
      while (!h->ctx.Done()) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(h->rk, 100);
        if (!m) continue;
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          h->handlerMessage(m);
        } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
          h->groupError(utils::Error(rd_kafka_message_errstr(m)));
        }
        rd_kafka_message_destroy(m);
      }
    }
    // Leaving the group ends the session (the cleanup line) and commits what was marked.
    rd_kafka_consumer_close(h->rk);
    rd_kafka_topic_partition_list_destroy(h->mark);
    rd_kafka_destroy(h->rk);
    h->rk = nullptr;
    {
      std::lock_guard l(h->doneMu);
      h->consumerClosed = true;
    }
    h->doneCv.notify_all();
    taskDone();
  }

  // Error watcher: the first group error ends the subscription and goes to the supervisor.
  void watchErrors(std::shared_ptr<kafkaHandler> h) {
    std::optional<utils::Error> e;
    {
      std::unique_lock l(h->errMu);
      if (waitOrDone(l, h->errCv, h->ctx, [&] { return !h->errors.empty(); })) {
        e = std::move(h->errors.front());
        h->errors.pop_front();
      }
    }
    if (e) {
      logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", h->kafkaTopic, e->Text());
      h->cancel();
      h->handOff(std::move(*e));
    } else {
      logger::Infof("订阅数据,上下文消费错误停止,topic:{}", h->kafkaTopic);
    }
    taskDone();
  }

  // Supervisor: waits for a handed-off error or the end of the subscription, then replays the
  // callbacks so that their owner can subscribe again.
  void supervise(std::shared_ptr<kafkaHandler> h) {
    std::optional<utils::Error> e;
    {
      std::unique_lock l(h->handMu);
      if (waitOrDone(l, h->handCv, h->ctx, [&] { return h->handed.has_value(); })) e = h->handed;
      h->supervisorDone = true;
    }
    if (e) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", plusV(h->topicParams),
                     e->Text());
    } else {
      logger::Infof("订阅数据,发起停止,topic:{}", plusV(h->topicParams));
    }
    h->cancel();
    // The old member leaves its group before anyone subscribes again, so the new member does
    // not find it there and rebalance it away.
    {
      std::unique_lock l(h->doneMu);
      h->doneCv.wait(l, [&] { return h->consumerClosed; });
    }
    {
      std::lock_guard l(subsMu_);
      auto [b, end] = consumerTopicContext_.equal_range(h->topicString);
      for (auto it = b; it != end; ++it) {
        if (it->second == h) {
          consumerTopicContext_.erase(it);
          break;
        }
      }
    }
    if (!h->unsubscribed) restart();
    taskDone();
  }

  // Restart sequence: after a second, the lost dispatch and then the connect dispatch.
  void restart() {
    {
      std::mutex m;
      std::unique_lock l(m);
      std::condition_variable_any cv;
      auto token = closing_.get_token();
      cv.wait_for(l, token, kReplayDelay, [] { return false; });
      if (token.stop_requested()) return;  // closing: nobody to subscribe again
    }
    {
      std::unique_lock l(lock_);
      logger::Infof("lost callback");
      for (auto& cb : callbacks_)
        if (auto r = cb->Lost(*this); !r) logger::Fatalf("lost callback err, {}", r.error().Text());
    }
    {
      std::unique_lock l(lock_);
      logger::Infof("connect callback");
      for (auto& cb : callbacks_)
        if (auto r = cb->Connect(*this); !r)
          logger::Fatalf("connect callback err, {}", r.error().Text());
    }
  }

  struct Topic {
    rd_kafka_topic_t* rkt;
    std::unique_ptr<TopicState> state;
  };

  std::shared_mutex lock_;  // write side: the producer, the callback list, the cluster client
  KafkaConfig config_;
  std::vector<std::pair<std::string, std::string>> props_;
  rd_kafka_t* client_ = nullptr;  // the producing handle, made with the client
  std::atomic<bool> producerReady_{false};
  std::atomic<bool> stopPoll_{false};
  std::thread poller_;  // serves delivery reports
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::shared_mutex topicsMu_;
  std::unordered_map<std::string, Topic> topics_;

  std::mutex subsMu_;
  std::condition_variable subsCv_;
  std::multimap<std::string, std::shared_ptr<kafkaHandler>> consumerTopicContext_;
  int running_ = 0;  // subscription tasks still running
  bool closed_ = false;
  std::stop_source closing_;
};

}  // namespace

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewKafkaClient(const KafkaConfig& cfg) {
  auto c = std::make_shared<kafkaClient>(cfg);
  if (auto r = c->Open(); !r) return std::unexpected(r.error());
  CloseFunc close = [c] { c->Close(); };
  return std::pair<std::shared_ptr<MQ>, CloseFunc>{c, std::move(close)};
}

}  // namespace mq
