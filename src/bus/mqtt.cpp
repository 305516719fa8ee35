#include "bus/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/bus_metrics.h"
#include "bus/probe.h"
#include "bus/spooled.h"
#include "bus/topic.h"
#include "logger/logger.h"
#include "mqtt/client.h"
#include "mqtt/loop.h"
#include "utils/duration.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// Fixed session options of the platform bus.
constexpr auto kReconnectMin = std::chrono::milliseconds(1s);
constexpr auto kReconnectMax = std::chrono::milliseconds(10min);
constexpr auto kCloseQuiesce = 250ms;
constexpr int kDefaultKeepAlive = 60;         // seconds
constexpr auto kDefaultConnectTimeout = 20s;  // per connection attempt
// How long a publication from another thread may wait for the closed flow gate.
constexpr auto kParkLimit = std::chrono::milliseconds(30s);
// Message handlers run here, never on the loop.
constexpr size_t kHandlerThreads = 4;
// Spare buffers keep their capacity between publications; a rare big payload gives its memory
// back once it has left.
constexpr size_t kKeepCapacity = 64 << 10;
constexpr size_t kRingStart = 256;  // a power of two, like every later size
// Buffers kept for the next publications, and the size below which a string holds its text
// inside itself (no buffer worth keeping).
constexpr size_t kSpares = 64;
constexpr size_t kSmallText = 16;
// Publications handed to libmosquitto and not yet written. libmosquitto keeps a copy of each one
// until its packet is written, and the ring keeps its own until it is confirmed: a slow broker
// costs a backlog twice over unless libmosquitto gets only a window of it, the rest waiting in
// the ring alone. Well above what one barrier covers (kBarrierEvery).
constexpr uint64_t kWindow = 256;
// The largest payload an MQTT packet can carry (its remaining length is at most 268435455).
constexpr size_t kMaxPayload = 268435455;
// With a spool behind the client, delivery is at least once. A QoS 0 publication has no
// acknowledgement, and a packet written to the socket is not yet a packet the broker has taken: a
// broker that stops leaves what it had not read in its socket buffers. An UNSUBSCRIBE of a filter
// the client never subscribes serves as a barrier: a broker handles the packets of a connection
// in order, so its UNSUBACK says that every publication queued before it was taken. One barrier
// is out at a time; the next goes after kBarrierEvery publications or kBarrierPause, whichever
// comes first (an early tick of the loop sends the one for a quiet tail). Without a spool a
// publication is done once written, and the ring does not hold what the broker has yet to read.
constexpr char kBarrierFilter[] = "ravo-driver/barrier";
constexpr uint64_t kBarrierEvery = 64;
constexpr auto kBarrierPause = 5ms;

// A client id for MQTT 3.1, which (unlike 3.1.1 and 5) does not let the broker assign one: 23
// characters at most, random, so that two drivers never take over each other's session.
std::string clientId31() {
  std::random_device rd;
  return fmt::format("ravo-{:08x}{:08x}", rd(), rd());
}

std::unexpected<utils::Error> notConnected() {
  return utils::Fail(mqtt::ErrorText(MOSQ_ERR_NO_CONN));
}

// The checks libmosquitto makes before it queues a publication, made before the publication enters
// the ring: what fails later is the connection's fault, never the message's.
utils::Result<void> checkPublication(const std::string& topic, std::string_view payload) {
  int rc = MOSQ_ERR_SUCCESS;
  if (topic.empty() || topic.size() > 65535) {
    rc = MOSQ_ERR_INVAL;
  } else if (mosquitto_validate_utf8(topic.data(), int(topic.size())) != MOSQ_ERR_SUCCESS) {
    rc = MOSQ_ERR_MALFORMED_UTF8;  // also a NUL inside the topic
  } else if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS) {
    rc = MOSQ_ERR_INVAL;  // a wildcard
  } else if (payload.size() > kMaxPayload) {
    rc = MOSQ_ERR_PAYLOAD_SIZE;
  }
  if (rc == MOSQ_ERR_SUCCESS) return {};
  return utils::Fail(fmt::format("MQTT 发布失败: topic:{}, {}", topic, mqtt::ErrorText(rc)));
}

// A thread pool made at its first task: most processes never subscribe nor register a callback,
// and should not carry idle threads for it.
class LazyPool {
 public:
  explicit LazyPool(size_t threads) : threads_(threads) {}
  template <class F>
  void Post(F&& f) {
    std::call_once(made_, [this] { pool_ = std::make_unique<boost::asio::thread_pool>(threads_); });
    boost::asio::post(*pool_, std::forward<F>(f));
  }
  // Once no task can be posted any more.
  void StopJoin() {
    if (!pool_) return;
    pool_->stop();
    pool_->join();
  }

 private:
  size_t threads_;
  std::once_flag made_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

class mqttClient final : public MQ,
                         public Outlet,
                         private mqtt::Client::Handler,
                         private mqtt::Watcher {
 public:
  mqttClient(const MQTTConfig& cfg, mqtt::Loop* loop, bool startOffline)
      : cfg_(cfg),
        startOffline_(startOffline),
        ownLoop_(loop ? nullptr : std::make_unique<mqtt::Loop>()),
        loop_(loop ? *loop : *ownLoop_),
        ring_(kRingStart) {}

  // Set before Open; null: nothing is counted.
  std::shared_ptr<const BusCounters> counters_;

  ~mqttClient() override {
    Close();
    handlers_.StopJoin();
    events_.StopJoin();
  }

  // Starts the session and waits for the outcome of the first connection.
  utils::Result<void> Open(mqtt::Options opts) {
    // The task owns the promise until it runs: a task dropped by a stopping loop ends the wait.
    auto outcome = std::make_shared<std::promise<utils::Result<void>>>();
    auto first = outcome->get_future();
    loop_.Post([this, opts = std::move(opts), outcome = std::move(outcome)]() mutable {
      firstOutcome_ = std::move(outcome);
      loop_.AddGated(this);   // told when the flow gate opens: parked publications go on
      loop_.AddTicked(this);  // a barrier for what the last one did not cover
      client_ = std::make_unique<mqtt::Client>(loop_, opts, handler());
      client_->Connect();
    });
    try {
      return first.get();
    } catch (const std::future_error&) {
      return notConnected();  // the loop stopped under us
    }
  }

  void Close() {
    if (closed_.exchange(true)) return;
    if (loop_.InLoop()) {
      // Nothing can be waited for on the loop: the connection goes at once.
      shutdown();
      return;
    }
    auto closedSignal = std::make_shared<std::promise<void>>();
    auto closedFuture = closedSignal->get_future();
    bool waiting = false;
    loop_.Call([&] {
      failParked(notConnected().error());
      retry_.reset();
      if (client_ && client_->Connected()) {
        closeWaiter_ = closedSignal;
        waiting = true;
        // Every publication accepted goes out, the window's and those behind it.
        pump(true);
        if (!sink_) {
          client_->Disconnect();  // after them
        } else if (head_ == tail_) {
          settleClose();
        } else {
          // With a spool only a barrier's answer says what the broker took (the socket closing
          // says nothing of what it read): the last barrier goes behind everything, and the
          // DISCONNECT waits for its answer.
          barrier(true);
        }
      }
    });
    if (waiting) closedFuture.wait_for(kCloseQuiesce);
    loop_.Call([&] {
      // What the broker has not confirmed by now goes to the spool (shutdown), to be sent again
      // by whoever opens it next: a broker that takes nothing cannot hold the exit.
      if (sink_ && client_ && client_->Connected()) client_->Disconnect();
      shutdown();
    });
    if (ownLoop_) ownLoop_->Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock l(lock_);
    // Events that happened before the registration are not replayed to it.
    callbacks_.push_back(Registered{std::move(cb), eventSeq_.load()});
    hasCallbacks_.store(true);
  }

  utils::Result<void> Consume(const utils::Context&, const std::vector<std::string>& topic,
                              int splitN, mq::Handler h) override {
    if (closed_) return notConnected();
    if (loop_.InLoop()) return utils::Fail("MQTT 订阅不能在事件循环线程上等待");
    auto sub =
        std::make_shared<const Sub>(Sub{TopicFilter(join(topic, '/')), splitN, std::move(h)});
    {
      std::unique_lock l(subsMu_);
      subs_.push_back(sub);
    }
    const std::string& filter = sub->filter.Text();
    auto r = awaitAck([filter](mqtt::Client& c) { return c.Subscribe(filter, 0); },
                      fmt::format("MQTT 订阅被拒绝: {}", filter));
    if (!r) {
      std::unique_lock l(subsMu_);
      std::erase(subs_, sub);
    }
    return r;
  }

  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    if (closed_) return notConnected();
    // The hot path: on the loop the publication is taken over at once.
    if (loop_.InLoop()) return accept(topic, payload);
    // Elsewhere: the loop takes it over and answers; the caller's topic and payload stay valid
    // until then, as the caller waits.
    auto done = std::make_shared<std::promise<utils::Result<void>>>();
    auto outcome = done->get_future();
    loop_.Post(
        [this, &topic, payload, done]() mutable { submit(topic, payload, std::move(done)); });
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return notConnected();  // the loop dropped the task: it is stopping
    }
  }

  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override {
    if (closed_) return notConnected();
    if (loop_.InLoop()) return utils::Fail("MQTT 取消订阅不能在事件循环线程上等待");
    std::string filter = join(topic, '/');
    {
      std::unique_lock l(subsMu_);
      std::erase_if(subs_, [&](const auto& s) { return s->filter.Text() == filter; });
    }
    return awaitAck([filter](mqtt::Client& c) { return c.Unsubscribe(filter); }, "");
  }

 private:
  struct Sub {
    TopicFilter filter;
    int splitN;
    mq::Handler handler;
  };
  struct Registered {
    std::shared_ptr<mq::Callback> cb;
    uint64_t after;  // the event count when it was registered
  };
  // One publication of the ring.
  struct Slot {
    std::string topic;
    std::string payload;
    bool dead = false;     // refused by libmosquitto on two connections: dropped, not counted
    bool counted = false;  // in the flow count: accepted, or kept, while connected
    uint64_t spool = 0;    // a record replayed from the spool: its seq + 1
    size_t bytes() const { return topic.size() + payload.size(); }
  };
  // A publication from another thread waiting for the flow gate; its caller waits too, so the
  // topic and the payload it points at stay valid.
  struct Parked {
    const std::vector<std::string>* topic;
    std::string_view payload;
    std::shared_ptr<std::promise<utils::Result<void>>> done;
    utils::Clock::time_point deadline;
  };
  struct Ack {
    std::shared_ptr<std::promise<utils::Result<void>>> done;
    std::string refusal;  // the error of a refused subscription
  };

  mqtt::Client::Handler& handler() { return *this; }

  // ---- the publication ring (loop thread) ----
  //
  // One ring of slots, addressed by ever-growing sequence numbers: [head_, sent_) were handed to
  // libmosquitto and wait for their packet to be written, or with a spool for a barrier's
  // acknowledgement; [sent_, tail_) wait for room in the window (kWindow) or, while away, for a
  // connection (the offline buffer). What is accepted while connected counts in the flow until it
  // is confirmed; what waits for a connection does not. A loss moves sent_ back to head_: what
  // was in flight becomes the front of the offline buffer, in order, and is sent again (with a
  // spool the broker may have taken some of it: at least once).

  Slot& at(uint64_t seq) { return ring_[seq & (ring_.size() - 1)]; }

  Slot& reserveTail() {
    if (tail_ - head_ == ring_.size()) {
      std::vector<Slot> bigger(ring_.size() * 2);
      for (uint64_t s = head_; s < tail_; ++s) bigger[s & (bigger.size() - 1)] = std::move(at(s));
      ring_.swap(bigger);
    }
    Slot& s = at(tail_);
    if (s.payload.capacity() < kSmallText && !spare_.empty()) {
      s.topic = std::move(spare_.back().topic);
      s.payload = std::move(spare_.back().payload);
      spare_.pop_back();
    }
    return s;
  }

  // A slot that leaves the ring gives its buffers to the spares, or frees them. The next
  // publication takes the buffers written last, still in the cache, instead of the slot's own:
  // the ring touches a slot once per round, which after a backlog is tens of thousands of
  // publications (and megabytes) later, and each of those rounds would write cold memory.
  void popFront() {
    Slot& s = at(head_);
    if (spare_.size() < kSpares && s.payload.capacity() <= kKeepCapacity) {
      spare_.push_back({std::move(s.topic), std::move(s.payload)});  // leaves both empty
    } else {
      std::string().swap(s.topic);
      std::string().swap(s.payload);
    }
    ++head_;
  }

  // Takes a publication over (loop thread): hands it to the connection, keeps it for the next one,
  // or refuses it.
  utils::Result<void> accept(const std::vector<std::string>& topic, std::string_view payload) {
    if (closed_) return notConnected();
    Slot& s = reserveTail();
    joinTo(s.topic, topic, '/');
    if (auto ok = checkPublication(s.topic, payload); !ok) return ok;
    if (!online_) {
      if (cfg_.MaxBuffered <= 0) {  // nothing is kept while away
        if (counters_) counters_->failed->Inc();
        return {};
      }
      if (tail_ - sent_ >= uint64_t(cfg_.MaxBuffered)) {
        return utils::Fail(fmt::format("MQTT 离线缓冲已满: {} 条", cfg_.MaxBuffered));
      }
    }
    s.payload.assign(payload);
    s.dead = false;
    s.spool = 0;
    s.counted = false;
    count(s);
    ++tail_;
    pump();
    if (counters_) counters_->buffered->Set(double(tail_ - sent_));
    return {};
  }

  // ---- the spool's outlet (loop thread) ----
  //
  // Replayed records take the same ring as live publications; a record is delivered once a
  // barrier after it is acknowledged. One in flight at a loss goes back to the offline part of
  // the ring with the others and is written after the reconnection.

  void Attach(DeliverySink* sink) override { sink_ = sink; }
  bool Online() override { return online_ && !closed_; }
  utils::SinceFlag::State Connection() const override { return connection_.Get(); }
  utils::Result<bool> Forward(std::string_view, std::span<const std::string> topic,
                              std::string_view payload, uint64_t seq) override {
    if (closed_ || !online_) return false;
    Slot& s = reserveTail();
    joinTo(s.topic, topic, '/');
    if (auto ok = checkPublication(s.topic, payload); !ok) return std::unexpected(ok.error());
    s.payload.assign(payload);
    s.dead = false;
    s.spool = seq + 1;
    s.counted = false;
    count(s);
    ++tail_;
    pump();
    return true;
  }

  // A publication for a connected bus enters the flow count (the gate bounds it).
  void count(Slot& s) {
    if (!online_ || s.counted) return;
    s.counted = true;
    loop_.flow().Add(s.bytes());
  }
  void uncount(Slot& s) {
    if (!s.counted) return;
    s.counted = false;
    loop_.flow().Done(s.bytes());
  }

  // Hands what waits in the ring to the connection, in order, as far as the window goes (`all`:
  // everything, before a DISCONNECT).
  void pump(bool all = false) {
    if (busy_) return;  // an outer pump goes on with what was added
    busy_ = true;
    // The stall clock starts when the first publication goes out after a quiet spell.
    if (head_ == sent_ && sent_ < tail_) lastTaken_ = loop_.time().Now();
    // A packet may be written, and confirmed, inside the call: the window is checked afresh.
    while (online_ && sent_ < tail_ && (all || sent_ - head_ < kWindow)) {
      const uint64_t seq = sent_++;
      Slot& s = at(seq);
      if (s.dead) continue;
      auto r = client_->Publish(s.topic.c_str(), s.payload, 0);
      if (!r) publishFailed(seq, r.error());
    }
    barrier(false);
    busy_ = false;
    afterBusy();
  }

  // The checked publication at `seq` was refused by libmosquitto: the connection broke under it
  // (the packet may even be queued), or the broker's limits refuse it. The connection is dropped
  // and made again, the publication stays in the ring; refused again on the next connection, it
  // is the message's fault and it is dropped (a record of the spool goes back to it, refused for
  // its own sake: bus/spooled.h Fault::Record).
  void publishFailed(uint64_t seq, const utils::Error& err) {
    Slot& s = at(seq);
    if (seq == lastFailSeq_) {
      if (s.spool && sink_) {
        logger::Errorf("MQTT 发布失败, 退回 spool: topic:{}, {}", s.topic, err.Text());
        sink_->Undelivered(s.spool - 1, Fault::Record, err.Text());
      } else {
        logger::Errorf("MQTT 发布失败, 丢弃: topic:{}, {}", s.topic, err.Text());
      }
      if (counters_) counters_->failed->Inc();
      s.dead = true;
      uncount(s);
      return;
    }
    lastFailSeq_ = seq;
    online_ = false;  // nothing more is handed over; the loss handling follows
    loop_.Post([this, gen = gen_, why = err.Text()] {
      if (closed_ || gen != gen_ || !client_) return;
      client_->Abort();
      onLoss(why);
    });
  }

  // Without a spool: QoS 0 packets leave in order, the oldest publication in flight is the one
  // written.
  void OnPublished(int) override {
    if (sink_) return;  // the barriers confirm
    while (head_ < sent_ && at(head_).dead) popFront();
    if (head_ < sent_) confirm(head_ + 1);
  }

  // Sends a barrier behind what is in flight and not yet covered by one, when it is due (or
  // `now`). The packet queues behind the publications handed over before it.
  void barrier(bool now) {
    if (!sink_ || barrierMid_ || !online_ || !client_ || head_ == sent_) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && sent_ - head_ < kBarrierEvery && t - barrierAt_ < kBarrierPause) {
      // A tail that no later publication will push out goes at the end of the pause.
      if (!nudged_) {
        nudged_ = true;
        loop_.TickSoon(
            this, std::chrono::ceil<std::chrono::milliseconds>(kBarrierPause - (t - barrierAt_)));
      }
      return;
    }
    auto mid = client_->Unsubscribe(kBarrierFilter);
    if (!mid) return;  // the connection broke: the loss sends what is in flight again
    barrierMid_ = *mid;
    barrierEnd_ = sent_;
    barrierAt_ = t;
  }

  // The broker took everything before `end`: it leaves the ring and the flow count.
  void confirm(uint64_t end) {
    if (head_ < end) lastTaken_ = loop_.time().Now();
    size_t messages = 0, counted = 0, bytes = 0;
    const bool outer = busy_;
    busy_ = true;  // serving parked publications waits for the end of the walk
    while (head_ < end) {
      Slot& s = at(head_);
      const bool live = !s.dead;  // a dead one was released when it was dropped
      const uint64_t spooled = s.spool;
      messages += live;
      if (s.counted) {
        ++counted;
        bytes += s.bytes();
        s.counted = false;
      }
      popFront();
      if (live && spooled && sink_) sink_->Delivered(spooled - 1);
    }
    if (counted) loop_.flow().Done(counted, bytes);
    if (messages && counters_) counters_->sent->Inc(messages);
    if (closed_ && sink_ && head_ == tail_) settleClose();  // Close's last barrier is answered
    busy_ = outer;
    if (outer) return;
    afterBusy();
    if (!closed_) pump();  // the window has room again
  }

  // Releases the flow count of what is in the ring; what was in flight goes back to the front of
  // the buffer.
  void requeueInFlight() {
    barrierMid_ = 0;
    sent_ = head_;
    busy_ = true;
    for (uint64_t s = head_; s < tail_; ++s) uncount(at(s));
    busy_ = false;
    afterBusy();
    if (counters_) counters_->buffered->Set(double(tail_ - sent_));
  }

  // ---- publications from other threads (loop thread) ----

  void submit(const std::vector<std::string>& topic, std::string_view payload,
              std::shared_ptr<std::promise<utils::Result<void>>> done) {
    if (closed_) {
      done->set_value(notConnected());
      return;
    }
    if (parked_.empty() && !loop_.flow().Paused()) {
      done->set_value(accept(topic, payload));
      return;
    }
    parked_.push_back(Parked{&topic, payload, std::move(done), loop_.time().Now() + kParkLimit});
    if (!parkAlarm_) armParkAlarm();
  }

  void armParkAlarm() {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(parked_.front().deadline - loop_.time().Now());
    parkAlarm_ = loop_.After(std::max(left, std::chrono::milliseconds(0)), [this] {
      parkAlarm_.reset();
      const auto now = loop_.time().Now();
      while (!parked_.empty() && parked_.front().deadline <= now) {
        parked_.front().done->set_value(utils::Fail(fmt::format(
            "MQTT 发布超时: {} 内未能进入发送队列", utils::FormatDuration(kParkLimit))));
        parked_.pop_front();
      }
      if (!parked_.empty()) armParkAlarm();
    });
  }

  // The flow gate opened: parked publications go on, in order, while it stays open.
  void serveParked() {
    if (busy_ || serving_) {
      gateOpened_ = true;
      return;
    }
    serving_ = true;
    gateOpened_ = false;
    while (!parked_.empty() && !loop_.flow().Paused()) {
      Parked p = std::move(parked_.front());
      parked_.pop_front();
      p.done->set_value(accept(*p.topic, p.payload));
    }
    serving_ = false;
    if (parked_.empty()) parkAlarm_.reset();
  }

  void afterBusy() {
    if (gateOpened_ && !serving_) serveParked();
  }

  void failParked(const utils::Error& why) {
    while (!parked_.empty()) {
      parked_.front().done->set_value(utils::Fail(why));
      parked_.pop_front();
    }
    parkAlarm_.reset();
  }

  // Watcher: the flow gate's moves, and ticks for barriers.
  void OnReady(uint32_t) override {}
  void OnTick() override {
    nudged_ = false;
    barrier(true);
    checkStall();
  }

  // ---- a bus that takes nothing (loop thread) ----
  //
  // A broker that stops reading (frozen, a proxy that passes no more bytes) leaves the connection
  // open: nothing breaks, the flow gate closes and the gateways wait for as long as it lasts. Once
  // publications have waited cfg_.StallAfter without the broker taking any of them (with a spool:
  // no barrier answered; without: no packet written), the connection is given up like a lost
  // one: with a spool what it held goes there and new publications follow, without one they wait
  // in the offline buffer within its bound. The reconnection ends the stall.
  void checkStall() {
    if (!online_ || closed_ || !client_ || cfg_.StallAfter.count() <= 0 || head_ == sent_) return;
    const auto now = loop_.time().Now();
    if (now - lastTaken_ < cfg_.StallAfter) return;
    const uint64_t held = sent_ - head_;
    const size_t unread = client_->Unsent();
    if (counters_) counters_->stalls->Inc();
    stalledSince_ = now;
    logger::Errorf(
        "MQTT 总线停滞: {}:{} 在 {} 内未接收任何发布 ({} 条在途, 连接中 {} 字节未被确认), "
        "视为断开{}",
        cfg_.Host, cfg_.Port, utils::FormatDuration(cfg_.StallAfter), held, unread,
        sink_ ? ", 转存 spool" : "");
    online_ = false;  // nothing is handed over any more, not even from inside the spill
    if (sink_) spill();
    client_->Abort();
    onLoss("stalled", false);
  }

  // With a spool: everything the ring holds goes to it, live publications as new records and
  // replayed ones back to their place, so that neither waits in memory for a broker that may not
  // come back before the process ends.
  void spill() {
    barrierMid_ = 0;
    busy_ = true;
    while (head_ < tail_) {
      Slot& s = at(head_);
      uncount(s);
      if (!s.dead) {
        if (s.spool) {
          sink_->Undelivered(s.spool - 1, Fault::Bus, "stalled");
        } else {
          sink_->Keep({}, std::span(&s.topic, 1), s.payload);
        }
      }
      popFront();
    }
    sent_ = head_;
    busy_ = false;
    afterBusy();
  }
  void OnFlow(bool paused) override {
    if (!paused) serveParked();
  }

  // ---- the connection (loop thread) ----

  void OnConnect() override {
    online_ = true;
    connection_.Set(true);
    lastTaken_ = loop_.time().Now();
    if (stalledSince_) {
      logger::Infof("MQTT 总线停滞结束: 停滞 {} 后已重新连接",
                    utils::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                        loop_.time().Now() - *stalledSince_)));
      stalledSince_.reset();
    }
    ++gen_;
    backoff_ = kReconnectMin;
    retry_.reset();
    if (!firstDone_) {
      firstDone_ = true;
      ++eventSeq_;
      firstOutcome_->set_value(utils::Result<void>{});
      // Nobody can have registered before the first connection: the client did not exist yet
      // for its users. Only reconnections are dispatched.
      logger::Infof("MQTT 已连接");
    } else if (!closed_) {
      if (counters_) counters_->reconnects->Inc();
      uint64_t seq = ++eventSeq_;
      logger::Infof("MQTT 已连接");
      if (hasCallbacks_.load()) events_.Post([this, seq] { dispatch(true, seq); });
    }
    // What waited while away goes first (libmosquitto only queues it inside its callback); from
    // now on it counts in the flow.
    for (uint64_t s = sent_; s < tail_; ++s) {
      if (!at(s).dead) count(at(s));
    }
    pump();
    if (counters_) counters_->buffered->Set(double(tail_ - sent_));
  }

  void OnConnectFailed(int connack, const std::string& why) override {
    if (closed_) return;
    // Version 0: the broker refused MQTT 3.1.1 (CONNACK 1), so try 3.1, which needs a client id.
    if (cfg_.ProtocolVersion == 0 && connack == 1 && client_->options().protocol == 4) {
      client_->SetProtocol(3, clientId31());
      client_->Connect();
      return;
    }
    if (!firstDone_) {
      firstDone_ = true;
      if (startOffline_) {
        // With a spool the process starts without the bus: publications wait on disk.
        firstOutcome_->set_value(utils::Result<void>{});
        logger::Errorf("MQTT 连接错误: {}, {} 后重试", why, utils::FormatDuration(backoff_));
        scheduleRetry();
        return;
      }
      firstOutcome_->set_value(utils::Fail(fmt::format("MQTT 连接错误: {}", why)));
      return;
    }
    logger::Warnf("MQTT 重连失败: {}, {} 后重试", why, utils::FormatDuration(backoff_));
    scheduleRetry();
  }

  void OnLost(const std::string& why) override { onLoss(why); }

  void onLoss(const std::string& why, bool logged = true) {
    if (closed_) return;
    online_ = false;
    connection_.Set(false);
    ++gen_;
    failAcks(why.empty() ? "connection lost" : why);
    requeueInFlight();
    uint64_t seq = ++eventSeq_;
    if (logged) logger::Errorf("MQTT Lost错误: {}", why.empty() ? "connection lost" : why);
    if (hasCallbacks_.load()) events_.Post([this, seq] { dispatch(false, seq); });
    scheduleRetry();
  }

  // The next attempt after the current pause; the pause doubles up to kReconnectMax and starts
  // over at a successful connection. Each attempt resolves the host again.
  void scheduleRetry() {
    retry_ = loop_.After(backoff_, [this] {
      retry_.reset();
      if (!closed_ && client_) client_->Connect();
    });
    backoff_ = std::min(backoff_ * 2, kReconnectMax);
  }

  void OnClosed() override {
    // Without a spool a publication is done once written, and DISCONNECT went after every one
    // handed over. With a spool only the barriers confirm: libmosquitto may close the socket with
    // packets the broker never read, and those go to the spool (shutdown).
    if (!sink_) confirm(sent_);
    settleClose();
  }

  // Close's wait is over: everything is out (and, with a spool, confirmed), or the connection
  // closed.
  void settleClose() {
    if (closeWaiter_) {
      closeWaiter_->set_value();
      closeWaiter_.reset();
    }
  }

  // The end on the loop: the connection, the alarms and the flow count go.
  void shutdown() {
    online_ = false;
    connection_.Set(false);
    loop_.RemoveGated(this);
    loop_.RemoveTicked(this);
    failParked(notConnected().error());
    failAcks(mqtt::ErrorText(MOSQ_ERR_NO_CONN));
    retry_.reset();
    client_.reset();
    requeueInFlight();
    if (sink_) {
      // Accepted and not yet written: the spool keeps them for the next process.
      for (uint64_t seq = head_; seq < tail_; ++seq) {
        const Slot& s = at(seq);
        if (!s.dead && !s.spool) sink_->Keep({}, std::span(&s.topic, 1), s.payload);
      }
    }
    head_ = sent_ = tail_;
    settleClose();
  }

  // ---- subscriptions ----

  // Sends a request on the loop and waits for the broker's acknowledgement.
  utils::Result<void> awaitAck(std::function<utils::Result<int>(mqtt::Client&)> send,
                               std::string refusal) {
    auto done = std::make_shared<std::promise<utils::Result<void>>>();
    auto outcome = done->get_future();
    loop_.Post([this, done, send = std::move(send), refusal = std::move(refusal)]() mutable {
      if (closed_ || !client_ || !client_->Connected()) {
        done->set_value(notConnected());
        return;
      }
      auto mid = send(*client_);
      if (!mid) {
        done->set_value(utils::Fail(mid.error()));
        return;
      }
      acks_[*mid] = Ack{std::move(done), std::move(refusal)};
    });
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return notConnected();
    }
  }

  void OnSubscribed(int mid, int granted) override {
    auto it = acks_.find(mid);
    if (it == acks_.end()) return;
    if (granted >= 0x80) {
      it->second.done->set_value(utils::Fail(it->second.refusal));
    } else {
      it->second.done->set_value(utils::Result<void>{});
    }
    acks_.erase(it);
  }

  void OnUnsubscribed(int mid) override {
    if (mid == barrierMid_ && barrierMid_) {
      barrierMid_ = 0;
      confirm(barrierEnd_);
      barrier(false);
      return;
    }
    auto it = acks_.find(mid);
    if (it == acks_.end()) return;
    it->second.done->set_value(utils::Result<void>{});
    acks_.erase(it);
  }

  void failAcks(const std::string& why) {
    for (auto& [mid, ack] : acks_) ack.done->set_value(utils::Fail(why));
    acks_.clear();
  }

  // The loop: find the subscriptions the message belongs to and hand it to the handler pool.
  void OnMessage(std::string_view topic, std::string_view payload) override {
    std::shared_lock l(subsMu_);
    std::shared_ptr<const std::pair<std::string, std::string>> msg;
    for (const auto& s : subs_) {
      if (!s->filter.Match(topic)) continue;
      if (!msg) {
        msg = std::make_shared<const std::pair<std::string, std::string>>(std::string(topic),
                                                                          std::string(payload));
      }
      handlers_.Post([s, msg] {
        const std::string& t = msg->first;
        try {
          s->handler(t, splitN(t, "/", s->splitN), msg->second);
        } catch (const std::exception& e) {
          logger::Errorf("MQTT 消息处理错误: topic:{}, {}", t, e.what());
        }
      });
    }
  }

  // ---- connection events (events thread) ----

  // One event at a time, in the order the loop saw them.
  void dispatch(bool connect, uint64_t seq) {
    if (closed_) return;
    std::unique_lock l(lock_);
    for (auto& r : callbacks_) {
      if (r.after >= seq) continue;
      if (connect) {
        if (auto res = r.cb->Connect(*this); !res)
          logger::Fatalf("connect callback err, {}", res.error().Text());
      } else {
        if (auto res = r.cb->Lost(*this); !res)
          logger::Fatalf("lost callback err, {}", res.error().Text());
      }
    }
  }

  const MQTTConfig cfg_;
  const bool startOffline_;
  std::unique_ptr<mqtt::Loop> ownLoop_;  // before everything that lives on it
  mqtt::Loop& loop_;
  std::atomic<bool> closed_{false};

  // Loop thread only.
  std::unique_ptr<mqtt::Client> client_;
  DeliverySink* sink_ = nullptr;
  bool online_ = false;          // connected, and publications are handed over
  utils::SinceFlag connection_;  // online_ for other threads
  bool firstDone_ = false;
  uint64_t gen_ = 0;  // changes at every connection and loss
  std::chrono::milliseconds backoff_ = kReconnectMin;
  std::unique_ptr<mqtt::Alarm> retry_;
  std::shared_ptr<std::promise<utils::Result<void>>> firstOutcome_;
  std::shared_ptr<std::promise<void>> closeWaiter_;
  std::vector<Slot> ring_;
  struct Buffers {
    std::string topic;
    std::string payload;
  };
  std::vector<Buffers> spare_;  // the latest last
  uint64_t head_ = 0, sent_ = 0, tail_ = 0;
  uint64_t lastFailSeq_ = UINT64_MAX;
  int barrierMid_ = 0;       // the barrier out, 0 when none
  uint64_t barrierEnd_ = 0;  // the publications before it
  std::chrono::steady_clock::time_point barrierAt_{};
  // The broker last took a publication (or the first went out after a quiet spell).
  utils::Clock::time_point lastTaken_{};
  std::optional<utils::Clock::time_point> stalledSince_;
  bool nudged_ = false;      // an early tick is asked for
  bool busy_ = false;        // the ring is being walked: serving parked publications waits
  bool serving_ = false;     // parked publications are being served
  bool gateOpened_ = false;  // the gate opened while busy
  std::deque<Parked> parked_;
  std::unique_ptr<mqtt::Alarm> parkAlarm_;
  std::unordered_map<int, Ack> acks_;

  std::shared_mutex lock_;  // guards callbacks_; dispatches hold it while callbacks run
  std::vector<Registered> callbacks_;
  std::atomic<uint64_t> eventSeq_{0};
  std::shared_mutex subsMu_;
  std::vector<std::shared_ptr<const Sub>> subs_;
  LazyPool handlers_{kHandlerThreads};
  LazyPool events_{1};
  std::atomic<bool> hasCallbacks_{false};
};

// The connection options of the bus session, from the settings.
utils::Result<mqtt::Options> sessionOptions(const MQTTConfig& cfg) {
  mqtt::Options o;
  switch (cfg.ProtocolVersion) {
    case 0:  // 3.1.1 first, 3.1 when the broker refuses it
    case 4:
      o.protocol = 4;
      break;
    case 3:
      o.protocol = 3;
      o.clientId = clientId31();
      break;
    case 5:
      o.protocol = 5;
      break;
    default:
      return utils::Fail(fmt::format("不支持的MQTT协议版本: {}", cfg.ProtocolVersion));
  }
  o.host = cfg.Host;
  o.port = int(cfg.Port);
  o.username = cfg.Username;
  o.password = cfg.Password;
  // A new session at every connection: 3.x calls it clean session, 5.0 clean start (with the
  // session ending at disconnection, the default expiry).
  o.cleanSession = true;
  o.keepAlive =
      cfg.KeepAlive > 0 ? int(std::min<uint64_t>(cfg.KeepAlive, 65535)) : kDefaultKeepAlive;
  o.connectTimeout = cfg.ConnectTimeout > 0
                         ? std::chrono::milliseconds(std::chrono::seconds(cfg.ConnectTimeout))
                         : std::chrono::milliseconds(kDefaultConnectTimeout);
  o.gated = false;  // the bus is what the gate protects, never gated itself
  o.tls = cfg.TLS;
  return o;
}

}  // namespace

utils::Result<std::string> ProbeMQTT(const MQTTConfig& cfg, mqtt::Loop& loop,
                                     std::chrono::milliseconds limit) {
  auto opts = sessionOptions(cfg);
  if (!opts) return std::unexpected(opts.error());
  opts->connectTimeout = std::min(opts->connectTimeout, limit);
  const std::string broker = fmt::format("{}:{}", cfg.Host, cfg.Port);
  if (auto r = mqtt::ConnectOnce(loop, std::move(*opts)); !r) {
    return utils::Fail(utils::Wrap(fmt::format("mqtt {}: ", broker), r.error()));
  }
  return fmt::format("mqtt {} accepted the connection{}", broker, cfg.TLS.Enable ? " (TLS)" : "");
}

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQTTClient(
    const MQTTConfig& cfg, mqtt::Loop* loop, std::shared_ptr<const BusCounters> counters,
    bool startOffline) {
  auto opts = sessionOptions(cfg);
  if (!opts) return std::unexpected(opts.error());
  if (loop && loop->InLoop()) return utils::Fail("NewMQTTClient 不能在事件循环线程上调用");
  auto c = std::make_shared<mqttClient>(cfg, loop, startOffline);
  c->counters_ = std::move(counters);
  if (auto r = c->Open(std::move(*opts)); !r) {
    c->Close();
    return std::unexpected(r.error());
  }
  CloseFunc close = [c] { c->Close(); };
  return std::pair<std::shared_ptr<MQ>, CloseFunc>{c, std::move(close)};
}

}  // namespace mq
