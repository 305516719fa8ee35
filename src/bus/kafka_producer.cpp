// The producing side of the Kafka client: one handle made with the client, a topic handle per
// Kafka topic, and sends that wait for their delivery report.
#include "bus/kafka_internal.h"
#include "logger/logger.h"

namespace mq::kafka {

namespace {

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

void producerErrorCb(rd_kafka_t*, int, const char* reason, void*) {
  logger::Warnf("rdkafka error: {}", reason);
}

// After Close there is no cluster client any more.
constexpr char kClosedText[] = "客户端为空";

}  // namespace

utils::Result<void> kafkaClient::Open() {
  std::unique_lock l(producerMu_);
  auto props = getConfig(config_);
  if (!props) return std::unexpected(props.error());
  props_ = std::move(*props);
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : props_) {
    if (consumerOnly(k)) continue;
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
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
  sending_ = true;
  return {};
}

utils::Result<void> kafkaClient::Publish(const utils::Context&,
                                         const std::vector<std::string>& topic,
                                         std::string_view payload) {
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
  if (!producerReady_.load(std::memory_order_acquire)) {
    std::unique_lock l(producerMu_);
    if (!sending_) return utils::Fail(kClosedText);
    if (auto r = makeProducer(); !r)
      return std::unexpected(utils::Wrap("创建生产者错误:", r.error()));
  }

  Pending p;
  {
    // Held until the message is queued: Close cannot stop the producer in between, and once it
    // has begun to, no message is queued any more (see producerMu_).
    std::shared_lock l(producerMu_);
    if (!sending_) return utils::Fail(kClosedText);
    rd_kafka_topic_t* rkt = topicHandle(name);
    if (!rkt) return utils::Fail(utils::Wrap("发送消息错误:", kafkaError(rd_kafka_last_error())));

    // A configured partition selects that partition; otherwise the balancer chooses.
    int32_t partition = config_.Partition ? *config_.Partition : RD_KAFKA_PARTITION_UA;
    if (rd_kafka_produce(rkt, partition, RD_KAFKA_MSG_F_COPY, const_cast<char*>(payload.data()),
                         payload.size(), key.data(), key.size(), &p) != 0) {
      return utils::Fail(utils::Wrap("发送消息错误:", kafkaError(rd_kafka_last_error())));
    }
  }
  // Every queued message gets its report: from the poller, or from shutdownProducer's flush
  // (delivered or purged) before the poller stops.
  std::unique_lock l(p.mu);
  p.cv.wait(l, [&] { return p.done; });
  if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR)
    return utils::Fail(utils::Wrap("发送消息错误:", kafkaError(p.err)));
  return {};
}

utils::Result<void> kafkaClient::makeProducer() {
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

std::optional<utils::Error> kafkaClient::shutdownProducer() {
  std::optional<utils::Error> result;
  {
    // Waits for the sends that are queueing; later ones see sending_ cleared and fail.
    std::unique_lock l(producerMu_);
    if (!sending_) return result;
    sending_ = false;
  }
  if (producerReady_.load()) {
    rd_kafka_resp_err_t err = rd_kafka_flush(client_, kFlushTimeoutMs);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      result = kafkaError(err);
      // What is left is purged, and the purge is served as those messages' reports: their
      // senders return with an error instead of waiting for a poller that stops below.
      rd_kafka_purge(client_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      if (rd_kafka_flush(client_, kFlushTimeoutMs) != RD_KAFKA_RESP_ERR_NO_ERROR)
        logger::Errorf("关闭kafka客户端错误:{} 条消息没有发送结果", rd_kafka_outq_len(client_));
    }
    stopPoll_ = true;
    if (poller_.joinable()) poller_.join();
  }
  std::unique_lock l(producerMu_);
  {
    std::unique_lock t(topicsMu_);
    for (auto& [name, topic] : topics_) rd_kafka_topic_destroy(topic.rkt);
    topics_.clear();
  }
  rd_kafka_destroy(client_);
  client_ = nullptr;
  return result;
}

rd_kafka_topic_t* kafkaClient::topicHandle(const std::string& name) {
  {
    std::shared_lock l(topicsMu_);
    if (auto it = topics_.find(name); it != topics_.end()) return it->second.rkt;
  }
  std::unique_lock l(topicsMu_);
  if (auto it = topics_.find(name); it != topics_.end()) return it->second.rkt;
  auto st = std::make_unique<TopicState>();
  st->balancer = balancerOf(config_.Balancer);
  rd_kafka_topic_conf_t* tc = rd_kafka_default_topic_conf_dup(client_);
  rd_kafka_topic_conf_set_partitioner_cb(tc, partitionerCb);
  rd_kafka_topic_conf_set_opaque(tc, st.get());
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(client_, name.c_str(), tc);
  if (!rkt) return nullptr;
  topics_.emplace(name, Topic{rkt, std::move(st)});
  return rkt;
}

}  // namespace mq::kafka
