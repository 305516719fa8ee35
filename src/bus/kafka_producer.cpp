// The producing side of the Kafka client: one handle made with the client, a topic handle per
// Kafka topic, publications queued without waiting per message and resolved by their delivery
// reports, which the client's poller thread serves.
//
// A message carries a plain number as its opaque, never a pointer: 0 for a publication made on
// the loop thread (counted in the loop's flow gate; its size is read back from the report), or
// the id of the Waiter of a caller that waits. A report looks its waiter up by id under waitMu_,
// so a report that comes after its caller gave up, or after Close answered it, touches nothing.
#include <algorithm>
#include <array>
#include <limits>

#include "bus/kafka_internal.h"
#include "bus/probe.h"
#include "logger/logger.h"
#include "mqtt/loop.h"
#include "utils/duration.h"

namespace mq::kafka {

namespace {

void deliveryCb(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  static_cast<kafkaClient*>(opaque)->delivered(m);
}

// While the opening thread serves the errors queued during its first metadata request: where
// the first reason goes (a refused TLS handshake says why there, not in the request's error).
thread_local std::string* openingError = nullptr;

void producerErrorCb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  if (openingError && openingError->empty()) *openingError = reason;
  logger::Warnf("rdkafka error: {}", reason);
  auto* k = static_cast<kafkaClient*>(opaque);
  if (!k) return;
  // A broker connection that broke: librdkafka connects again by itself.
  if (err == RD_KAFKA_RESP_ERR__TRANSPORT && k->counters_) k->counters_->reconnects->Inc();
  k->producerError(err, reason);
}

// The opaque of a record replayed from the spool: its seq with the top bit set (waiter ids count
// up from 1 and never reach it).
constexpr uintptr_t kSpoolBit = uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1);
constexpr auto kProbeEvery = std::chrono::seconds(1);
constexpr int kProbeMs = 500;

// The message key of a publication: the parts after the topic joined with "/", or the topic
// itself when there are no more.
const std::string& messageKey(std::span<const std::string> topic) {
  std::string& key = topicBuffer();
  if (topic.size() == 1) {
    key = topic[0];
  } else {
    joinTo(key, topic.subspan(1), '/');
  }
  return key;
}

// Delivery failures that say the cluster was away (or the client closed with the message still
// queued), not that the message itself was refused.
bool lostWithTheCluster(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__PURGE_QUEUE:
    case RD_KAFKA_RESP_ERR__PURGE_INFLIGHT:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS:
    case RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND:
      return true;
    default:
      return false;
  }
}

// Failures that are the record's own, whatever the cluster's state: the client or the broker
// refuses it (too large for message.max.bytes or the topic's max.message.bytes, malformed, a topic
// that is invalid, unknown to the cluster or not allowed). The spool tries such a record a few
// times and then sets it aside (bus/spooled.h Fault::Record); anything else is the cluster's.
bool recordFault(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE:
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR__BAD_MSG:
      return true;
    default:
      return false;
  }
}

// After Close there is no cluster client any more.
constexpr char kClosedText[] = "客户端为空";

utils::Error sendError(rd_kafka_resp_err_t err) {
  return utils::Wrap("发送消息错误:", kafkaError(err));
}

// A failed delivery that no caller hears about: a publication made on the loop, or one whose
// caller stopped waiting. Logged with the text a waiting caller would have got.
void logFailed(const rd_kafka_message_t* m) {
  auto log = logger::Default();
  if (!log.Enabled(logger::Level::Error)) return;
  std::string topic = rd_kafka_topic_name(m->rkt);
  topic += '/';
  if (m->key) topic.append(static_cast<const char*>(m->key), m->key_len);
  log.WithField("topic", std::move(topic)).Errorf("{}", sendError(m->err).Text());
}

}  // namespace

utils::Result<void> kafkaClient::Open() {
  std::unique_lock l(producerMu_);
  auto props = getConfig(config_, messageTimeout_);
  if (!props) return std::unexpected(props.error());
  props_ = std::move(*props);
  if (loop_) {
    // The flow gate closes before the producer's queue is full, however large its marks are
    // (fixed when the loop is made: read here off the loop thread).
    const mqtt::FlowMarks& marks = loop_->flow().marks();
    constexpr size_t kMaxMessages = 10000000;  // librdkafka's own limit
    constexpr size_t kMaxKBytes = std::numeric_limits<int32_t>::max();
    for (auto& [k, v] : props_) {
      if (k == "queue.buffering.max.messages")
        v = std::to_string(
            std::min(std::max(kQueueMessages, 2 * marks.highMessages), kMaxMessages));
      if (k == "queue.buffering.max.kbytes")
        v = std::to_string(
            std::min(std::max(kQueueKBytes, 2 * (marks.highBytes >> 10)), kMaxKBytes));
    }
  }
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
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return utils::Fail(utils::Wrap("创建kafka客户端错误:", utils::Error(errstr)));
  }
  // Reach the cluster now, so that a client that is returned can be used.
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, kMetadataTimeoutMs);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::string why;
    openingError = &why;
    rd_kafka_poll(rk, 0);
    openingError = nullptr;
    utils::Error e = kafkaError(err);
    if (!why.empty()) e = utils::Error(fmt::format("{} ({})", e.Text(), why));
    e = utils::Wrap("创建kafka客户端错误:", e);
    if (!startOffline_) {
      rd_kafka_destroy(rk);
      return utils::Fail(std::move(e));
    }
    // A spool takes the publications until the cluster is reachable.
    logger::Errorf("{}", e.Text());
    down_.store(true, std::memory_order_release);
    connection_.Set(false);
  } else {
    rd_kafka_metadata_destroy(md);
  }
  client_ = rk;
  try {
    poller_ = std::thread([this] { pollLoop(); });
  } catch (const std::system_error& e) {
    client_ = nullptr;
    rd_kafka_destroy(rk);
    return utils::Fail(utils::Wrap("创建kafka客户端错误:", utils::Error(e.what())));
  }
  sending_ = true;
  return {};
}

void kafkaClient::pollLoop() {
  // One wake serves every report that has come (a produce response reports a whole batch); the
  // flow counts of the batch go back to the loop in one call. The probe's pace is the
  // transport's (how often librdkafka is asked about its brokers), so it stays on the real clock.
  auto nextProbe = std::chrono::steady_clock::now();
  while (!stopPoll_.load(std::memory_order_acquire)) {
    rd_kafka_poll(client_, kPollMs);
    releaseFlow();
    checkStall();
    if (!connection_.Get().on && std::chrono::steady_clock::now() >= nextProbe) {
      // Is a broker back? The spool waits for the answer, the loop does not.
      nextProbe = std::chrono::steady_clock::now() + kProbeEvery;
      const rd_kafka_metadata_t* md = nullptr;
      if (rd_kafka_metadata(client_, 0, nullptr, &md, kProbeMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_metadata_destroy(md);
        down_.store(false, std::memory_order_release);
        connection_.Set(true);
        logger::Infof("kafka 集群已恢复连接");
      }
    }
  }
}

// A cluster that stops answering produce requests without dropping the connections (a broker
// frozen, a leader that does not write) leaves the publications in the producer, counted in the
// flow gate, until their message timeout: the gateways are not read meanwhile. Once no report has
// come for config_.StallAfter while some wait, the stall is counted and logged, and with a spool
// the cluster is taken as away: what the producer holds is purged (its reports hand the live
// publications to the spool, replayed records back to their place), new publications go to the
// spool, and a metadata request that succeeds again ends it. Without a spool the producer goes on
// trying until the message timeout, as when the cluster is unreachable.
void kafkaClient::checkStall() {
  const auto now = time_.Now();
  if (config_.StallAfter.count() <= 0 || countedMessages_.load(std::memory_order_relaxed) == 0) {
    lastReport_ = now;
    return;
  }
  if (now - lastReport_ < config_.StallAfter || down_.load(std::memory_order_acquire)) return;
  lastReport_ = now;
  const bool spooled = sink_.load(std::memory_order_acquire) != nullptr;
  if (!stalled_.exchange(true, std::memory_order_relaxed)) {
    stalledSince_ = now;
    if (counters_) counters_->stalls->Inc();
    std::string brokers;
    for (const std::string& b : config_.Brokers) brokers += (brokers.empty() ? "" : ",") + b;
    logger::Errorf("kafka 总线停滞: {} 在 {} 内没有任何投递报告 ({} 条在途){}", brokers,
                   utils::FormatDuration(config_.StallAfter),
                   countedMessages_.load(std::memory_order_relaxed),
                   spooled ? ", 视为断开, 转存 spool" : ", 继续重试直到消息超时");
  } else if (!spooled) {
    return;  // said once; the producer's own timeout decides
  }
  // Back after a stall that has not ended (the cluster answered its metadata but still takes
  // nothing): away again, without another line.
  if (!spooled) return;
  down_.store(true, std::memory_order_release);
  connection_.Set(false);
  rd_kafka_purge(client_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
}

void kafkaClient::producerError(int err, const char*) {
  if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) return;
  connection_.Set(false);
  if (sink_.load(std::memory_order_acquire)) down_.store(true, std::memory_order_release);
}

utils::Result<bool> kafkaClient::Forward(std::string_view, std::span<const std::string> topic,
                                         std::string_view payload, uint64_t seq) {
  if (topic.empty()) return utils::Fail("topic为空");
  if (down_.load(std::memory_order_acquire)) return false;
  const std::string& name = topic[0];
  const std::string& key = messageKey(topic);
  const size_t bytes = payload.size() + key.size();
  std::shared_lock l(producerMu_);
  if (!sending_) return false;
  loop_->flow().Add(bytes);
  countedMessages_.fetch_add(1, std::memory_order_relaxed);
  countedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (auto r = produce(name, key, payload, kSpoolBit | uintptr_t(seq)); !r) {
    const rd_kafka_resp_err_t err = rd_kafka_last_error();
    countedMessages_.fetch_sub(1, std::memory_order_relaxed);
    countedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    loop_->flow().Done(bytes);
    if (recordFault(err)) return std::unexpected(r.error());
    return false;  // the producer's queue is full: later
  }
  return true;
}

void kafkaClient::releaseFlow() {
  const size_t n = reportedMessages_.exchange(0, std::memory_order_acquire);
  if (n == 0) return;
  lastReport_ = time_.Now();
  const size_t b = reportedBytes_.exchange(0, std::memory_order_relaxed);
  countedMessages_.fetch_sub(n, std::memory_order_relaxed);
  countedBytes_.fetch_sub(b, std::memory_order_relaxed);
  if (loop_) loop_->ReleaseFlow(n, b);
}

void kafkaClient::delivered(const rd_kafka_message_t* m) {
  if (reportsOff_.load(std::memory_order_acquire)) return;  // Close has answered everything
  const auto id = reinterpret_cast<uintptr_t>(m->_private);
  // A publication counted in the loop's flow gate: its count goes back with the poller's next
  // release.
  auto release = [&] {
    reportedBytes_.fetch_add(m->len + m->key_len, std::memory_order_relaxed);
    reportedMessages_.fetch_add(1, std::memory_order_release);
  };
  if (id == 0 && m->err != RD_KAFKA_RESP_ERR_NO_ERROR && lostWithTheCluster(m->err)) {
    if (DeliverySink* sink = sink_.load(std::memory_order_acquire)) {
      // A live publication the cluster never took, through no fault of its own: the spool
      // sends it later, with the topic and key it had.
      const std::array<std::string, 2> topic{
          rd_kafka_topic_name(m->rkt),
          std::string(static_cast<const char*>(m->key), m->key ? m->key_len : 0)};
      sink->Keep({}, topic, std::string_view(static_cast<const char*>(m->payload), m->len));
      release();
      return;
    }
  }
  if (counters_) (m->err ? counters_->failed : counters_->sent)->Inc();
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR && stalled_.load(std::memory_order_relaxed)) {
    stalled_.store(false, std::memory_order_relaxed);
    logger::Infof("kafka 总线停滞结束: 停滞 {} 后又有投递成功",
                  utils::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                      time_.Now() - stalledSince_)));
  }
  if (id & kSpoolBit) {
    // A replayed record: counted like a publication on the loop, reported to the spool, which
    // reads it again when it failed.
    release();
    if (DeliverySink* sink = sink_.load(std::memory_order_acquire)) {
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        sink->Delivered(id & ~kSpoolBit);
      } else if (recordFault(m->err)) {
        sink->Undelivered(id & ~kSpoolBit, Fault::Record, sendError(m->err).Text());
      } else {
        sink->Undelivered(id & ~kSpoolBit, Fault::Bus, {});
      }
    }
    return;
  }
  if (id == 0) {
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) logFailed(m);
    release();
    return;
  }
  {
    std::lock_guard l(waitMu_);
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      Waiter* w = it->second;
      waiters_.erase(it);
      w->err = m->err;
      w->done = true;
      // Notified under the lock: the waiter owns `w` and may return once it holds the lock.
      w->cv.notify_one();
      return;
    }
  }
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) logFailed(m);
}

utils::Result<void> kafkaClient::produce(const std::string& name, const std::string& key,
                                         std::string_view payload, uintptr_t opaque) {
  rd_kafka_topic_t* rkt = topicHandle(name);
  if (!rkt) return utils::Fail(sendError(rd_kafka_last_error()));
  // A configured partition selects that partition; otherwise the balancer chooses.
  int32_t partition = config_.Partition ? *config_.Partition : RD_KAFKA_PARTITION_UA;
  // The payload and key are copied: the caller's buffers are free when this returns.
  if (rd_kafka_produce(rkt, partition, RD_KAFKA_MSG_F_COPY, const_cast<char*>(payload.data()),
                       payload.size(), key.data(), key.size(),
                       reinterpret_cast<void*>(opaque)) != 0) {
    return utils::Fail(sendError(rd_kafka_last_error()));
  }
  return {};
}

utils::Result<void> kafkaClient::Publish(const utils::Context& ctx,
                                         const std::vector<std::string>& topic,
                                         std::string_view payload) {
  if (topic.empty()) return utils::Fail("topic为空");
  const std::string& name = topic[0];
  const std::string& key = messageKey(topic);

  if (loop_ && loop_->InLoop()) {
    // The hot path: queued, counted in the flow gate, answered later by its report. Counted
    // first (the report may be served before produce returns) and under the lock, so that Close
    // either sees the count or the publication sees Close.
    const size_t bytes = payload.size() + key.size();
    utils::Result<void> r;
    bool closed = false;
    {
      std::shared_lock l(producerMu_);
      closed = !sending_;
      if (!closed) {
        loop_->flow().Add(bytes);
        countedMessages_.fetch_add(1, std::memory_order_relaxed);
        countedBytes_.fetch_add(bytes, std::memory_order_relaxed);
        r = produce(name, key, payload, 0);
        if (!r) {
          countedMessages_.fetch_sub(1, std::memory_order_relaxed);
          countedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
          loop_->flow().Done(bytes);
        }
      }
    }
    if (closed) return utils::Fail(kClosedText);
    if (!r) {
      // A full queue (or any refusal) is answered at once and never waited out on the loop.
      const uint64_t n = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
      auto log = logger::Default();
      if (log.Enabled(logger::Level::Error)) {
        log.WithField("topic", name + '/' + key)
            .WithField("refused", static_cast<int64_t>(n))
            .Errorf("{}", r.error().Text());
      }
    }
    return r;
  }

  // A caller whose context is over gets no publication it would not hear about.
  if (auto why = ctx.Err()) return utils::Fail(utils::Wrap("发送消息错误:", *why));
  Waiter w;
  uintptr_t id = 0;
  {
    // Held until the message is queued: Close cannot stop the producer in between, and once it
    // has begun to, no message is queued any more (see producerMu_).
    std::shared_lock l(producerMu_);
    if (!sending_) return utils::Fail(kClosedText);
    {
      std::lock_guard wl(waitMu_);
      id = ++nextWaiter_;
      waiters_.emplace(id, &w);
    }
    if (auto r = produce(name, key, payload, id); !r) {
      std::lock_guard wl(waitMu_);
      waiters_.erase(id);
      return r;
    }
  }
  // Every queued message gets its report: from the poller, from Close's flush (delivered or
  // purged), or from Close itself when none came.
  std::unique_lock wl(waitMu_);
  auto isDone = [&] { return w.done; };
  auto token = ctx.StopToken();
  auto deadline = ctx.Deadline();
  bool done =
      deadline ? w.cv.wait_until(wl, token, *deadline, isDone) : w.cv.wait(wl, token, isDone);
  if (!done) {
    // Given up: a later report finds no waiter (and is logged when it is a failure).
    waiters_.erase(id);
    auto why = ctx.Err();
    return utils::Fail(
        utils::Wrap("发送消息错误:", why ? *why : utils::Error("context deadline exceeded")));
  }
  if (w.closed) return utils::Fail(kClosedText);
  if (w.err != RD_KAFKA_RESP_ERR_NO_ERROR) return utils::Fail(sendError(w.err));
  return {};
}

std::optional<utils::Error> kafkaClient::shutdownProducer() {
  {
    // Waits for the publications that are queueing; later ones see sending_ cleared and fail.
    // From here on nothing but this function touches the producing handle.
    std::unique_lock l(producerMu_);
    if (!sending_) return std::nullopt;
    sending_ = false;
  }
  std::optional<utils::Error> result;
  // The process's drain waits for this close: a cluster that takes nothing must not hold it
  // beyond its share of mq.closeTimeout.
  const auto share = [&](int part) {
    if (closeTimeout_ <= utils::Duration::zero()) return std::chrono::milliseconds(kFlushTimeoutMs);
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(closeTimeout_ / part));
  };
  const auto flushFor = share(2);
  // The poller keeps serving reports while the flush waits (the flush serves them as well).
  rd_kafka_resp_err_t err = rd_kafka_flush(client_, int(flushFor.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // What is left is purged, and the purge is served as those messages' reports: each gets
    // an outcome before the poller stops below. A live publication or a replayed record goes
    // back to the spool when there is one; without it, each is logged as failed.
    const int left = rd_kafka_outq_len(client_);
    result = utils::Errorf("{} 条消息在 {} 内没有送达 ({}), {}", left,
                           utils::FormatDuration(flushFor), rd_kafka_err2str(err),
                           sink_.load(std::memory_order_acquire) ? "退回spool" : "已丢弃");
    rd_kafka_purge(client_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    if (rd_kafka_flush(client_, int(share(4).count())) != RD_KAFKA_RESP_ERR_NO_ERROR)
      logger::Errorf("关闭kafka客户端错误:{} 条消息没有发送结果", rd_kafka_outq_len(client_));
  }
  stopPoll_.store(true, std::memory_order_release);
  rd_kafka_yield(client_);
  if (poller_.joinable()) poller_.join();
  releaseFlow();  // reports served by the flushes after the poller's last round

  // Whatever still has no report never gets one: its caller is answered, its flow count goes
  // back, and reports that the handle's destruction might still serve are ignored.
  size_t unanswered = 0;
  {
    std::lock_guard wl(waitMu_);
    reportsOff_.store(true, std::memory_order_release);
    for (auto& [id, w] : waiters_) {
      w->closed = true;
      w->done = true;
      w->cv.notify_one();
    }
    unanswered = waiters_.size();
    waiters_.clear();
  }
  const size_t m = countedMessages_.exchange(0, std::memory_order_relaxed);
  const size_t b = countedBytes_.exchange(0, std::memory_order_relaxed);
  unanswered += m;
  if (m > 0 && loop_) loop_->ReleaseFlow(m, b);
  if (unanswered > 0) logger::Errorf("关闭kafka客户端错误:{} 条消息没有发送结果", unanswered);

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

namespace mq {

namespace {

// The first error the probe's producer reports while it waits for the cluster (a refused TLS
// handshake says why there, not in the request's error).
void probeErrorCb(rd_kafka_t*, int, const char* reason, void* opaque) {
  auto* first = static_cast<std::string*>(opaque);
  if (first->empty()) *first = reason;
}

}  // namespace

utils::Result<std::string> ProbeKafka(const KafkaConfig& cfg, std::chrono::milliseconds limit) {
  auto props = kafka::getConfig(cfg);
  if (!props) return std::unexpected(props.error());
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : *props) {
    if (kafka::consumerOnly(k)) continue;
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return utils::Fail(utils::Wrap("创建kafka客户端错误:", utils::Error(errstr)));
    }
  }
  std::string firstError;
  rd_kafka_conf_set_log_cb(conf, kafka::logCb);
  rd_kafka_conf_set_error_cb(conf, probeErrorCb);
  rd_kafka_conf_set_opaque(conf, &firstError);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return utils::Fail(utils::Wrap("创建kafka客户端错误:", utils::Error(errstr)));
  }
  const rd_kafka_metadata_t* md = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, int(limit.count()));
  utils::Result<std::string> out;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_poll(rk, 0);  // serves the errors queued meanwhile
    utils::Error e = kafka::kafkaError(err);
    if (!firstError.empty()) e = utils::Error(fmt::format("{} ({})", e.Text(), firstError));
    out = utils::Fail(utils::Wrap(fmt::format("kafka {}: ", fmt::join(cfg.Brokers, ",")), e));
  } else {
    out =
        fmt::format("kafka {} answered: {} broker{} in the cluster{}", fmt::join(cfg.Brokers, ","),
                    md->broker_cnt, md->broker_cnt == 1 ? "" : "s", cfg.TLS.Enable ? " (TLS)" : "");
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace mq
