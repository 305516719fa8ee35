// The Kafka client: settings, logging, opening and closing (see kafka_internal.h for the other
// files of the client).
#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "bus/kafka_internal.h"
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

utils::Result<std::vector<std::pair<std::string, std::string>>> getConfig(
    const KafkaConfig& cfg, utils::Duration messageTimeout) {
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
  p.emplace_back("acks", "1");  // the partition leader's acknowledgement
  // Messages gather for 5 ms and leave in one request per partition: at thousands of
  // publications a second that is a few hundred requests instead of one per message, half the
  // driver's CPU for Kafka and far less work for the brokers. A caller that waits for its report
  // waits that much longer.
  p.emplace_back("linger.ms", "5");
  // A publication the cluster has not taken by its deadline fails, so that a cluster that is
  // down answers every publication instead of holding the loop's flow gate shut for minutes
  // (librdkafka alone would keep trying for five). Whole milliseconds, at least one, at most
  // what the library takes.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(
                messageTimeout > utils::Duration::zero() ? messageTimeout
                                                         : utils::Duration(kDefaultMessageTimeout))
                .count();
  ms = std::clamp<int64_t>(ms, 1, std::numeric_limits<int32_t>::max());
  p.emplace_back("message.timeout.ms", std::to_string(ms));
  p.emplace_back("queue.buffering.max.messages", std::to_string(kQueueMessages));
  p.emplace_back("queue.buffering.max.kbytes", std::to_string(kQueueKBytes));
  // While the cluster is away the flow gate is shut and the gateways wait: the producer tries
  // again each second (librdkafka backs off to ten), and the timeouts of what waits for a broker
  // are checked as often.
  p.emplace_back("reconnect.backoff.max.ms", "1000");
  if (!cfg.ClientID.empty()) p.emplace_back("client.id", cfg.ClientID);
  // TLS to every broker, the bootstrap ones and those the cluster names: the chain must lead to
  // the CA file and, unless Insecure, the certificate must name the broker dialled.
  if (cfg.TLS.Enable) {
    p.emplace_back("security.protocol", "ssl");
    p.emplace_back("ssl.ca.location", cfg.TLS.CaFile);
    if (!cfg.TLS.CertFile.empty()) {
      p.emplace_back("ssl.certificate.location", cfg.TLS.CertFile);
      p.emplace_back("ssl.key.location", cfg.TLS.KeyFile);
    }
    p.emplace_back("ssl.endpoint.identification.algorithm", cfg.TLS.Insecure ? "none" : "https");
  }
  return p;
}

bool producerOnly(std::string_view k) {
  return k == "acks" || k == "linger.ms" || k == "message.timeout.ms" ||
         k.starts_with("queue.buffering.max.") || k == "reconnect.backoff.max.ms";
}
bool consumerOnly(std::string_view k) {
  return k == "enable.auto.commit" || k == "auto.commit.interval.ms" || k == "auto.offset.reset" ||
         k == "session.timeout.ms" || k == "heartbeat.interval.ms";
}

void logCb(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  logger::Level l = level <= 3   ? logger::Level::Error
                    : level == 4 ? logger::Level::Warn
                    : level <= 6 ? logger::Level::Info
                                 : logger::Level::Debug;
  auto log = logger::Default();
  if (log.Enabled(l)) log.Log(l, fmt::format("rdkafka {}: {}", fac, buf));
}

utils::Error kafkaError(rd_kafka_resp_err_t err) { return utils::Error(rd_kafka_err2str(err)); }

kafkaClient::kafkaClient(const KafkaConfig& cfg, utils::TimeSource& time, mqtt::Loop* loop,
                         utils::Duration messageTimeout)
    : config_(cfg), time_(time), loop_(loop), messageTimeout_(messageTimeout) {
  std::tie(closing_, closeAll_) = utils::WithCancel(utils::Context::Background());
}

kafkaClient::~kafkaClient() {
  Close();
  // Tasks that outlived Close's wait: the client cannot go before them.
  std::vector<std::shared_ptr<kafkaHandler>> left;
  {
    std::lock_guard l(subsMu_);
    left.swap(owned_);
  }
  for (auto& h : left) h->Join();
}

void kafkaClient::Close() {
  std::vector<std::shared_ptr<kafkaHandler>> subs;
  {
    std::lock_guard l(subsMu_);
    if (closed_) return;
    closed_ = true;
    // A client that never opened has nothing to close.
    if (!client_) return;
    logger::Infof("关闭kafka客户端");
    for (auto& [f, h] : consumerTopicContext_) subs.push_back(h);
  }
  closeAll_();
  for (auto& h : subs) h->cancel();
  // Subscriptions leave their groups; those still running after kCloseWait are joined by the
  // destructor. The wait ends early when the last task returns (taskDone).
  auto [allDone, markAllDone] = utils::WithCancel(utils::Context::Background());
  {
    std::lock_guard l(subsMu_);
    if (running_ == 0) {
      markAllDone();
    } else {
      allDone_ = markAllDone;
    }
  }
  (void)time_.Sleep(allDone, kCloseWait);
  int left = 0;
  {
    std::lock_guard l(subsMu_);
    allDone_ = nullptr;
    left = running_;
  }
  if (left > 0) logger::Errorf("关闭kafka客户端错误:{}个订阅任务没有结束", left);
  reap();
  if (auto err = shutdownProducer(); err) logger::Errorf("关闭kafka客户端错误:{}", err->Text());
}

void kafkaClient::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock l(lock_);
  callbacks_.push_back(std::move(cb));
}

}  // namespace kafka

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewKafkaClient(
    const KafkaConfig& cfg, utils::TimeSource& time, mqtt::Loop* loop,
    utils::Duration messageTimeout, std::shared_ptr<const BusCounters> counters, bool startOffline,
    utils::Duration closeTimeout) {
  auto c = std::make_shared<kafka::kafkaClient>(cfg, time, loop, messageTimeout);
  c->counters_ = std::move(counters);
  if (startOffline) c->StartOffline();
  c->CloseWithin(closeTimeout);
  if (auto r = c->Open(); !r) return std::unexpected(r.error());
  CloseFunc close = [c] { c->Close(); };
  return std::pair<std::shared_ptr<MQ>, CloseFunc>{c, std::move(close)};
}

}  // namespace mq
