// The subscriptions of the Kafka client: each is one consumer-group member with a consuming
// task, an error watcher and a supervisor that replays the callbacks when it ends by itself.
#include <cstring>

#include "bus/kafka_internal.h"
#include "logger/logger.h"

namespace mq::kafka {

namespace {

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

// Waits on `cv` until `pred` holds or `ctx` is done (cancelled or past its deadline); returns
// pred().
template <class Pred>
bool waitOrDone(std::unique_lock<std::mutex>& l, std::condition_variable_any& cv,
                const utils::Context& ctx, Pred pred) {
  auto token = ctx.StopToken();
  if (auto dl = ctx.Deadline()) return cv.wait_until(l, token, *dl, pred);
  return cv.wait(l, token, pred);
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

}  // namespace

void kafkaHandler::handOff(utils::Error e) {
  {
    std::lock_guard l(handMu);
    if (supervisorDone || handed) return;  // nobody waits any more: dropped
    handed = std::move(e);
  }
  handCv.notify_all();
}

void kafkaHandler::groupError(utils::Error e) {
  {
    std::lock_guard l(errMu);
    errors.push_back(std::move(e));
  }
  errCv.notify_all();
}

void kafkaHandler::Join() {
  for (std::thread* t : {&consumer, &watcher, &supervisor})
    if (t->joinable()) t->join();
}

void kafkaHandler::Setup(const rd_kafka_topic_partition_list_t*) {
  logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", plusV(topicParams),
                memberOf(rk), generationOf(rk));
}

void kafkaHandler::Cleanup() {
  logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", plusV(topicParams),
                memberOf(rk), generationOf(rk));
  cancel();
}

void kafkaHandler::handlerMessage(const rd_kafka_message_t* m) {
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

namespace {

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

}  // namespace

utils::Result<void> kafkaClient::Consume(const utils::Context& ctx,
                                         const std::vector<std::string>& topic, int splitN,
                                         Handler h) {
  if (topic.empty()) return utils::Fail("topic为空");
  reap();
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
  // The tasks start under subsMu_, so that nobody looks at them (reap) before they are all
  // stored; a task that needs the lock meanwhile waits for it.
  std::lock_guard l(subsMu_);
  if (closed_) {
    rd_kafka_topic_partition_list_destroy(sub->mark);
    rd_kafka_destroy(sub->rk);
    return utils::Fail("创建消费者错误:客户端为空");
  }
  consumerTopicContext_.emplace(sub->topicString, sub);
  owned_.push_back(sub);
  kafkaHandler* s = sub.get();
  int started = 0;
  try {
    s->consumer = std::thread([this, s] { consumeLoop(s); });
    ++started;
    s->watcher = std::thread([this, s] { watchErrors(s); });
    ++started;
    s->supervisor = std::thread([this, s] { supervise(s); });
    ++started;
  } catch (const std::system_error& e) {
    // The tasks that did start end at once; the supervisor's part is done here.
    s->unsubscribed = true;
    s->cancel();
    for (auto it = consumerTopicContext_.begin(); it != consumerTopicContext_.end(); ++it) {
      if (it->second == sub) {
        consumerTopicContext_.erase(it);
        break;
      }
    }
    if (started == 0) {
      rd_kafka_topic_partition_list_destroy(s->mark);
      rd_kafka_destroy(s->rk);
      std::erase(owned_, sub);
    }
    running_ += started;
    s->tasksLeft = started;
    return utils::Fail(utils::Wrap("创建消费者错误:", utils::Error(e.what())));
  }
  running_ += 3;
  s->tasksLeft = 3;
  return {};
}

utils::Result<void> kafkaClient::UnSubscription(const utils::Context&,
                                                const std::vector<std::string>& topic) {
  if (topic.empty()) return utils::Fail("topic为空");
  reap();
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

utils::Result<void> kafkaClient::makeConsumer(kafkaHandler& h) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const std::string& k, const std::string& v) {
    return rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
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

void kafkaClient::taskDone(kafkaHandler* h) {
  std::lock_guard l(subsMu_);
  --running_;
  --h->tasksLeft;
  if (running_ == 0 && allDone_) allDone_();
}

void kafkaClient::reap() {
  std::vector<std::shared_ptr<kafkaHandler>> ended;
  {
    std::lock_guard l(subsMu_);
    std::erase_if(owned_, [&](const std::shared_ptr<kafkaHandler>& h) {
      if (h->tasksLeft > 0) return false;
      ended.push_back(h);
      return true;
    });
  }
  // Each of these tasks has passed its last statement: the joins are immediate.
  for (auto& h : ended) h->Join();
}

void kafkaClient::consumeLoop(kafkaHandler* h) {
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
  taskDone(h);
}

void kafkaClient::watchErrors(kafkaHandler* h) {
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
  taskDone(h);
}

void kafkaClient::supervise(kafkaHandler* h) {
  std::optional<utils::Error> e;
  {
    std::unique_lock l(h->handMu);
    if (waitOrDone(l, h->handCv, h->ctx, [&] { return h->handed.has_value(); })) e = h->handed;
    h->supervisorDone = true;
  }
  if (e) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", plusV(h->topicParams), e->Text());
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
      if (it->second.get() == h) {
        consumerTopicContext_.erase(it);
        break;
      }
    }
  }
  if (!h->unsubscribed) restart();
  taskDone(h);
}

void kafkaClient::restart() {
  // Closing: nobody to subscribe again.
  if (!time_.Sleep(closing_, kReplayDelay) || closing_.Done()) return;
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

}  // namespace mq::kafka
