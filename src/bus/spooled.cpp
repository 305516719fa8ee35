#include "bus/spooled.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "bus/bus_metrics.h"
#include "bus/config.h"
#include "logger/logger.h"
#include "mqtt/loop.h"
#include "spool/spool.h"
#include "utils/text.h"
#include "utils/time.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 10ms;  // replay pacing
constexpr auto kLogEvery = std::chrono::minutes(1);

class spooledMQ final : public MQ,
                        public DeliverySink,
                        public std::enable_shared_from_this<spooledMQ> {
 public:
  spooledMQ(std::shared_ptr<MQ> inner, CloseFunc innerClose, Outlet& outlet,
            std::unique_ptr<spool::Spool> s, const SpoolConfig& cfg, mqtt::Loop& loop)
      : inner_(std::move(inner)),
        innerClose_(std::move(innerClose)),
        outlet_(outlet),
        spool_(std::move(s)),
        loop_(loop),
        rate_(double(std::max<int64_t>(cfg.ReplayRate, 1))),
        window_(size_t(std::clamp<int64_t>(cfg.ReplayRate / 5, 64, 20000))),
        dir_(cfg.Dir),
        refuseWhenFull_(utils::EqualFold(cfg.WhenFull, "refuse")),
        maxBytes_(uint64_t(std::max<int64_t>(cfg.MaxBytes, 0))) {}

  ~spooledMQ() override { Close(); }

  void Start() {
    loop_.Call([this] {
      outlet_.Attach(this);
      lastTick_ = loop_.time().Now();
      armTick();
      logAlarm_ = loop_.After(kLogEvery, [this] { logFigures(); });
    });
  }

  void Close() {
    if (closed_.exchange(true)) return;
    if (innerClose_) innerClose_();
    auto finish = [this] {
      tickAlarm_.reset();
      logAlarm_.reset();
      drainReports();
      drainKept();
      spoolClosed_ = true;
      spool_->Close();
    };
    if (loop_.InLoop()) {
      finish();
    } else {
      loop_.Call(finish);
    }
  }

  SpoolStats Stats() const {
    SpoolStats s;
    s.bytes = spool_->Bytes();
    s.messages = spool_->Messages();
    s.oldestMs = spool_->OldestMs();
    s.spooled = spool_->Appended();
    s.replayed = replayed_.load(std::memory_order_relaxed);
    s.delivered = spool_->Delivered();
    s.dropped = spool_->Dropped();
    s.refused = spool_->Refused();
    s.dead = spool_->Dead();
    s.lost = spool_->Lost();
    s.writeErrors = spool_->WriteErrors();
    s.syncErrors = spool_->SyncErrors();
    return s;
  }

  BusState State() const {
    BusState b;
    b.connected = outlet_.Connection();
    b.spool = Stats();
    b.spoolAccepts =
        !closed_.load() && (!refuseWhenFull_ || maxBytes_ == 0 || b.spool->bytes < maxBytes_);
    return b;
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override {
    return inner_->Consume(ctx, topic, splitN, std::move(h));
  }
  utils::Result<void> UnSubscription(const utils::Context& ctx,
                                     const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }

  utils::Result<void> Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    if (loop_.InLoop()) return publishOnLoop(ctx, topic, payload);
    // Off the loop the bus client keeps its own way of waiting for the outcome; only the choice
    // and the spool belong to the loop.
    bool online = false;
    loop_.Call([&] { online = !closed_ && outlet_.Online(); });
    if (online) {
      auto r = inner_->Publish(ctx, topic, payload);
      if (r) return r;
      loop_.Call([&] { online = outlet_.Online(); });
      if (online || closed_) return r;
    }
    utils::Result<void> r;
    loop_.Call([&] { r = publishOnLoop(ctx, topic, payload); });
    return r;
  }

  // ---- delivery reports (any thread) ----

  void Delivered(uint64_t seq) override { report(Report{seq, true, Fault::Bus, {}}); }
  void Undelivered(uint64_t seq, Fault fault, std::string_view why) override {
    // The text is kept only where it is shown (a record's refusal, rare).
    report(Report{seq, false, fault, fault == Fault::Record ? std::string(why) : std::string()});
  }
  void Keep(std::string_view route, std::span<const std::string> topic,
            std::string_view payload) override {
    if (loop_.InLoop()) {
      keep(route, topic, payload);
      return;
    }
    // From the client's own thread (a connection lost with publications in flight): copied,
    // and appended on the loop in one batch.
    {
      std::lock_guard l(reportMu_);
      Kept k{std::string(route), {topic.begin(), topic.end()}, std::string(payload)};
      kept_.push_back(std::move(k));
    }
    if (!keptPosted_.exchange(true)) {
      loop_.Post([w = weak_from_this()] {
        if (auto self = w.lock()) self->drainKept();
      });
    }
  }

 private:
  struct Report {
    uint64_t seq;
    bool ok;
    Fault fault;
    std::string why;
  };
  struct Kept {
    std::string route;
    std::vector<std::string> topic;
    std::string payload;
  };

  void keep(std::string_view route, std::span<const std::string> topic, std::string_view payload) {
    parts_.resize(topic.size() + 1);
    parts_[0] = route;
    std::copy(topic.begin(), topic.end(), parts_.begin() + 1);
    if (auto r = spool_->Append(parts_, payload); !r)
      logger::Errorf("spool 无法保存未送达的消息: {}", r.error().Text());
  }

  void drainKept() {
    keptPosted_.store(false);
    std::vector<Kept> batch;
    {
      std::lock_guard l(reportMu_);
      batch.swap(kept_);
    }
    if (spoolClosed_) {
      if (!batch.empty()) logger::Errorf("spool 已关闭, {} 条未送达的消息无法保存", batch.size());
      return;
    }
    for (const auto& k : batch) keep(k.route, k.topic, k.payload);
    if (!batch.empty()) {
      spool_->Flush();
      armTick();
    }
  }

  utils::Result<void> publishOnLoop(const utils::Context& ctx,
                                    const std::vector<std::string>& topic,
                                    std::string_view payload) {
    if (closed_) return inner_->Publish(ctx, topic, payload);  // the client's own "closed"
    if (outlet_.Online()) {
      auto r = inner_->Publish(ctx, topic, payload);
      // A client whose connection went in the meantime (RabbitMQ, Kafka: their own threads see
      // it first) refuses with its own text: the spool takes the publication instead.
      if (r || outlet_.Online()) return r;
    }
    // The record: the route first, then the topic parts.
    auto route = outlet_.Route(ctx);
    if (!route) return std::unexpected(route.error());
    parts_.resize(topic.size() + 1);
    parts_[0] = std::move(*route);
    std::copy(topic.begin(), topic.end(), parts_.begin() + 1);
    auto r = spool_->Append(parts_, payload);
    if (!r) return r;
    if (!flushPosted_) {
      // One write() for every publication of this round of the loop.
      flushPosted_ = true;
      loop_.Post([w = weak_from_this()] {
        if (auto self = w.lock()) {
          self->flushPosted_ = false;
          if (!self->closed_) self->spool_->Flush();
        }
      });
    }
    armTick();
    return {};
  }

  void report(Report r) {
    if (loop_.InLoop()) {
      apply(r);
      return;
    }
    {
      std::lock_guard l(reportMu_);
      reports_.push_back(std::move(r));
    }
    // One wake for a batch of reports.
    if (!reportPosted_.exchange(true)) {
      loop_.Post([w = weak_from_this()] {
        if (auto self = w.lock()) self->drainReports();
      });
    }
  }

  void drainReports() {
    reportPosted_.store(false);
    std::vector<Report> batch;
    {
      std::lock_guard l(reportMu_);
      batch.swap(reports_);
    }
    for (const auto& r : batch) apply(r);
  }

  void apply(const Report& r) {
    if (outstanding_ > 0) --outstanding_;
    if (r.ok) {
      spool_->Ack(r.seq);
    } else if (r.fault == Fault::Record) {
      spool_->Reject(r.seq, r.why);
    } else {
      spool_->Fail(r.seq);
    }
  }

  // ---- replay (loop thread) ----

  void armTick() {
    if (tickAlarm_ || closed_) return;
    tickAlarm_ = loop_.After(kTick, [this] { tick(); });
  }

  void tick() {
    tickAlarm_.reset();
    if (closed_) return;
    const auto now = loop_.time().Now();
    const double dt = std::chrono::duration<double>(now - lastTick_).count();
    lastTick_ = now;
    if (outlet_.Online()) {
      // A tenth of a second's worth at most: a late alarm does not turn into a burst.
      tokens_ = std::min(tokens_ + rate_ * dt, std::max(1.0, rate_ / 10));
      while (tokens_ >= 1 && outstanding_ < window_ && !loop_.flow().Paused()) {
        if (alone_ && outstanding_ > 0) break;  // a retry of a refused record is out alone
        alone_ = false;
        if (!held_ && !spool_->Next(rec_)) break;
        held_ = false;
        if (rec_.topic.empty()) {
          spool_->Ack(rec_.seq);  // written by no version of this client
          continue;
        }
        if (rec_.attempts > 0 && outstanding_ > 0) {
          // Refused before: it waits until nothing else is in flight, so that a refusal of the
          // batch it shares (Kafka, a RabbitMQ channel) is its own.
          held_ = true;
          break;
        }
        auto taken = outlet_.Forward(rec_.topic[0], std::span(rec_.topic).subspan(1), rec_.payload,
                                     rec_.seq);
        if (!taken) {
          spool_->Reject(rec_.seq, taken.error().Text());
          continue;
        }
        if (!*taken) {
          held_ = true;  // the bus went away or is full: the same record at the next tick
          break;
        }
        alone_ = rec_.attempts > 0;
        tokens_ -= 1;
        ++outstanding_;
        replayed_.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      tokens_ = 0;
    }
    if (spool_->Messages() > 0 || held_) armTick();
  }

  void logFigures() {
    logAlarm_ = loop_.After(kLogEvery, [this] { logFigures(); });
    const uint64_t delivered = spool_->Delivered();
    const double rate =
        double(delivered - lastDelivered_) / std::chrono::duration<double>(kLogEvery).count();
    lastDelivered_ = delivered;
    if (spool_->Messages() == 0) return;
    const int64_t oldest = spool_->OldestMs();
    const int64_t age = oldest > 0 ? (utils::Time::Now().UnixMillis() - oldest) / 1000 : 0;
    logger::Infof("spool 积压: 目录={} 字节={} 消息={} 最早消息={}s前 回放速率={:.0f}/s", dir_,
                  spool_->Bytes(), spool_->Messages(), age, rate);
  }

  std::shared_ptr<MQ> inner_;
  CloseFunc innerClose_;
  Outlet& outlet_;
  std::unique_ptr<spool::Spool> spool_;
  mqtt::Loop& loop_;
  const double rate_;
  const size_t window_;
  const std::string dir_;
  const bool refuseWhenFull_;
  const uint64_t maxBytes_;  // 0: the spool's default
  std::atomic<bool> closed_{false};

  // Loop thread.
  bool flushPosted_ = false;
  bool spoolClosed_ = false;
  std::unique_ptr<mqtt::Alarm> tickAlarm_;
  std::unique_ptr<mqtt::Alarm> logAlarm_;
  utils::Clock::time_point lastTick_{};
  double tokens_ = 0;
  size_t outstanding_ = 0;  // forwarded, not yet reported
  spool::Record rec_;
  bool held_ = false;               // rec_ was taken from the spool and waits to be forwarded
  bool alone_ = false;              // the last record forwarded is a retry: nothing goes beside it
  std::vector<std::string> parts_;  // route and topic of the record being appended
  uint64_t lastDelivered_ = 0;

  std::mutex reportMu_;
  std::vector<Report> reports_;
  std::atomic<bool> reportPosted_{false};
  std::vector<Kept> kept_;  // guarded by reportMu_
  std::atomic<bool> keptPosted_{false};
  std::atomic<uint64_t> replayed_{0};
};

}  // namespace

std::optional<SpoolStats> SpoolStatsOf(const MQ& client) {
  if (auto* s = dynamic_cast<const spooledMQ*>(&Unmetered(client))) return s->Stats();
  return std::nullopt;
}

BusState BusStateOf(const MQ& client) {
  const MQ& c = Unmetered(client);
  if (auto* s = dynamic_cast<const spooledMQ*>(&c)) return s->State();
  BusState b;
  if (auto* o = dynamic_cast<const Outlet*>(&c)) b.connected = o->Connection();
  return b;
}

std::pair<std::shared_ptr<MQ>, CloseFunc> WithSpool(std::shared_ptr<MQ> inner, CloseFunc innerClose,
                                                    std::unique_ptr<spool::Spool> s,
                                                    const SpoolConfig& cfg, mqtt::Loop& loop) {
  Outlet& outlet = dynamic_cast<Outlet&>(*inner);
  auto c = std::make_shared<spooledMQ>(std::move(inner), std::move(innerClose), outlet,
                                       std::move(s), cfg, loop);
  c->Start();
  CloseFunc close = [c] { c->Close(); };
  return {c, std::move(close)};
}

}  // namespace mq
