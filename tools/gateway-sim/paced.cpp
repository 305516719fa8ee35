#include "paced.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "mqtt/client.h"
#include "mqtt/loop.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Publications handed to the library and not yet written: a broker that cannot take them holds
// this window full, and the load falls behind (the summary shows it) instead of piling up here.
constexpr int64_t kWindow = 2048;

// Lives on the loop thread: every millisecond the reports due by then go out, in order, so a
// paced load is spread over the second instead of leaving in bursts; in a flood every report is
// due at once and only the window holds them back.
class Pacer final : public mqtt::Client::Handler {
 public:
  Pacer(mqtt::Loop& loop, const PacedLoad& load, const NextReport& next,
        const std::atomic<bool>& stop)
      : loop_(loop), load_(load), next_(next), stop_(stop) {
    mqtt::Options o;
    o.host = load.host;
    o.port = load.port;
    o.username = load.username;
    o.password = load.password;
    client_ = std::make_unique<mqtt::Client>(loop, o, *this);
  }

  std::future<PacedOutcome> Start() {
    client_->Connect();
    return done_.get_future();
  }

 private:
  void OnConnect() override {
    if (started_) return;
    started_ = true;
    start_ = Clock::now();
    tick();
  }
  void OnConnectFailed(int, const std::string& why) override { finish("connect: " + why); }
  void OnLost(const std::string& why) override { finish("connection lost: " + why); }
  // QoS 0: the packet was written; it may come inside Publish, before its number is known.
  void OnPublished(int) override {
    --unwritten_;
    if (waiting_ && unwritten_ < kWindow) {
      waiting_ = false;
      tick();
    }
  }

  double since() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void tick() {
    if (finished_) return;
    // Report k (from 0) is due at k / perSecond; in a flood, all of them at once.
    const int64_t due = load_.perSecond > 0
                            ? std::min(load_.total, int64_t(since() * load_.perSecond) + 1)
                            : load_.total;
    while (sent_ < due && !stop_) {
      if (unwritten_ >= kWindow) {
        waiting_ = true;  // the next written packet goes on
        return;
      }
      if (load_.perSecond > 0) {
        lateMs_ = std::max(lateMs_, (since() - double(sent_) / load_.perSecond) * 1000.0);
      }
      const std::string* topic = nullptr;
      const std::string* payload = nullptr;
      next_(topic, payload);
      ++unwritten_;
      if (auto mid = client_->Publish(topic->c_str(), *payload, 0); !mid) {
        finish("publish: " + mid.error().Text());
        return;
      }
      ++sent_;
    }
    if (sent_ >= load_.total || stop_) {
      drain();
      return;
    }
    alarm_ = loop_.After(1ms, [this] { tick(); });
  }

  // Everything was handed over: done once it has been written.
  void drain() {
    if (unwritten_ <= 0) {
      finish("");
      return;
    }
    alarm_ = loop_.After(1ms, [this] { drain(); });
  }

  void finish(const std::string& error) {
    if (finished_) return;
    finished_ = true;
    alarm_.reset();
    PacedOutcome r;
    r.sent = sent_;
    r.seconds = started_ ? since() : 0;
    r.lateMs = lateMs_;
    r.error = error;
    done_.set_value(std::move(r));
  }

  mqtt::Loop& loop_;
  const PacedLoad& load_;
  const NextReport& next_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<mqtt::Client> client_;
  std::unique_ptr<mqtt::Alarm> alarm_;
  std::promise<PacedOutcome> done_;
  Clock::time_point start_;
  bool started_ = false;
  bool finished_ = false;
  bool waiting_ = false;
  int64_t sent_ = 0;
  int64_t unwritten_ = 0;
  double lateMs_ = 0;
};

}  // namespace

PacedOutcome RunPaced(const PacedLoad& load, const NextReport& next,
                      const std::atomic<bool>& stop) {
  mqtt::Loop loop;
  // Made, run and dropped on the loop thread, as the library's connections must be.
  std::unique_ptr<Pacer> pacer;
  std::future<PacedOutcome> outcome;
  loop.Call([&] {
    pacer = std::make_unique<Pacer>(loop, load, next, stop);
    outcome = pacer->Start();
  });
  PacedOutcome r = outcome.get();
  loop.Call([&] { pacer.reset(); });
  loop.Stop();
  return r;
}

}  // namespace sim
