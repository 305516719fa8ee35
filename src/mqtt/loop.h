// Loop: one thread that owns every MQTT connection of the process (gateway sessions, the MQTT
// bus, command connections) and multiplexes their sockets with a level-triggered epoll.
//
//   mqtt::Loop loop;                       // thread starts here, stops in the destructor
//   loop.Post([&] { ... });                // from any thread: runs on the loop, in order
//   auto t = loop.After(2s, [&] { ... });  // on the loop; dropping `t` (on the loop) cancels
//
// Work posted from other threads is the only handoff: everything that reaches the loop through
// a socket (a report, an acknowledgement) is handled on it, inline.
//
// Flow is the loop's backpressure gate: bus clients count the publications they hold in flight;
// above the high mark the loop stops reading the sockets of gated connections (the gateway
// sessions), so TCP flow control pushes back on the gateway brokers, and resumes below the low
// mark.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/error.h"
#include "utils/time_source.h"

namespace mqtt {

// Publications in flight, by count and bytes. Loop thread only.
// The high marks of the flow gate; the low marks are half of them.
struct FlowMarks {
  size_t highMessages = 20000;
  size_t highBytes = size_t{32} << 20;
};

class Flow {
 public:
  using Marks = FlowMarks;
  explicit Flow(Marks m) : marks_(m) {}

  void Add(size_t bytes) {
    const size_t m = messages_.load(std::memory_order_relaxed) + 1;
    const size_t b = bytes_.load(std::memory_order_relaxed) + bytes;
    messages_.store(m, std::memory_order_relaxed);
    bytes_.store(b, std::memory_order_relaxed);
    if (!paused_ && (m >= marks_.highMessages || b >= marks_.highBytes)) set(true);
  }
  void Done(size_t bytes) { Done(1, bytes); }
  void Done(size_t messages, size_t bytes) {
    const size_t m = messages_.load(std::memory_order_relaxed) - messages;
    const size_t b = bytes_.load(std::memory_order_relaxed) - bytes;
    messages_.store(m, std::memory_order_relaxed);
    bytes_.store(b, std::memory_order_relaxed);
    if (paused_ && m <= marks_.highMessages / 2 && b <= marks_.highBytes / 2) set(false);
  }
  bool Paused() const { return paused_; }
  // These two may also be read from other threads (the metrics scrape).
  size_t Messages() const { return messages_.load(std::memory_order_relaxed); }
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  uint64_t Pauses() const { return pauses_; }
  const Marks& marks() const { return marks_; }

  // Called on every change of Paused (the loop installs it).
  void OnChange(std::function<void(bool paused)> fn) { onChange_ = std::move(fn); }

 private:
  void set(bool p) {
    paused_ = p;
    if (p) ++pauses_;
    if (onChange_) onChange_(p);
  }
  Marks marks_;
  // Written by the loop thread only: relaxed loads and stores cost what plain ones do there.
  std::atomic<size_t> messages_{0};
  std::atomic<size_t> bytes_{0};
  bool paused_ = false;
  uint64_t pauses_ = 0;
  std::function<void(bool)> onChange_;
};

// One socket the loop watches. Loop thread only.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The socket is ready: `events` are epoll bits.
  virtual void OnReady(uint32_t events) = 0;
  // About once a second: keep-alive and time limits.
  virtual void OnTick() = 0;
  // The flow gate opened or closed (only for watchers registered as gated).
  virtual void OnFlow(bool paused) = 0;
  // The round that called AtRoundEnd is over: every ready socket and posted task had its turn.
  virtual void OnRoundEnd() {}
};

// A delayed action on the loop; dropping it (on the loop thread) cancels it.
class Alarm {
 public:
  Alarm(std::shared_ptr<bool> live, std::unique_ptr<utils::Timer> t)
      : live_(std::move(live)), timer_(std::move(t)) {}
  ~Alarm() { *live_ = false; }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 private:
  std::shared_ptr<bool> live_;
  std::unique_ptr<utils::Timer> timer_;
};

class Loop {
 public:
  struct Options {
    FlowMarks flow;
    // Delays of alarms are measured here (tests pass a simulated clock).
    utils::TimeSource* time = nullptr;
    // Looks a host name up (off the loop); empty: getaddrinfo. Tests pass a slow one.
    std::function<utils::Result<std::string>(const std::string& host)> lookup;
  };

  Loop();
  explicit Loop(Options opts);
  ~Loop();  // stops the thread; connections must have been dropped before
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Stops the loop thread and joins it; tasks not yet run are dropped. Idempotent; never call
  // it from the loop thread.
  void Stop();

  bool InLoop() const { return std::this_thread::get_id() == loopId_.load(); }

  // When the last round that completed began (steady clock): the loop turns at least once a
  // second even when idle, so an old value means a wedged loop. Any thread.
  std::chrono::steady_clock::time_point LastRound() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastRound_.load(std::memory_order_relaxed)));
  }

  // Runs `fn` on the loop thread, after the tasks posted before it. Any thread.
  void Post(std::function<void()> fn);

  // Runs `fn` on the loop and waits for it; on the loop thread it runs at once. Never call it
  // from a thread the loop waits for.
  void Call(const std::function<void()>& fn);

  // Runs `fn` on the loop after `d`. Loop thread only (the alarm is dropped there too).
  [[nodiscard]] std::unique_ptr<Alarm> After(std::chrono::milliseconds d, std::function<void()> fn);

  // Resolves `host` to a numeric address off the loop and hands the result to `done` on the
  // loop. A numeric host is handed back at once. Dropping `token` before the answer comes
  // cancels the delivery.
  void Resolve(const std::string& host, std::weak_ptr<void> token,
               std::function<void(utils::Result<std::string>)> done);

  Flow& flow() { return flow_; }
  // Releases publications counted in the flow gate (with flow().Add on the loop) from any
  // thread: a bus client whose deliveries are confirmed on a thread of its own calls it per
  // batch. The counts are summed until the loop takes them up, so a burst of confirmations
  // costs one wake.
  void ReleaseFlow(size_t messages, size_t bytes);
  utils::TimeSource& time() { return *time_; }

  // Socket registration (loop thread only). `gated` watchers are told when the flow gate moves.
  void Watch(int fd, Watcher* w, uint32_t events);
  void Modify(int fd, Watcher* w, uint32_t events);
  // Forgets `fd` if `w` is still its watcher (the socket may already be closed and its number
  // reused by another connection).
  void Unwatch(int fd, Watcher* w);
  void AddGated(Watcher* w);
  void RemoveGated(Watcher* w);
  void AddTicked(Watcher* w);
  void RemoveTicked(Watcher* w);
  // One early OnTick for ticked watcher `w` after `d` of the steady clock (the loop's own time,
  // never the injected one: it paces the transport, not the driver's logic).
  void TickSoon(Watcher* w, std::chrono::milliseconds d);
  // One OnRoundEnd for `w` when this round of the loop is over, before it waits again: work
  // that is cheaper once per burst than once per packet. `w` forgets it with RemoveTicked.
  void AtRoundEnd(Watcher* w);

 private:
  void run();
  void resolveRun();
  void wake();
  void drainPosts();
  void tick();
  void tickSoon(std::chrono::steady_clock::time_point now);
  void endRound();

  Options opts_;
  utils::TimeSource* time_;
  Flow flow_;
  std::atomic<size_t> releaseMessages_{0};
  std::atomic<size_t> releaseBytes_{0};
  std::atomic<bool> releasePosted_{false};
  int epfd_ = -1;
  int wakeFd_ = -1;
  std::atomic<std::thread::id> loopId_{};
  // LastRound, as steady-clock ticks: one relaxed store per round.
  std::atomic<std::chrono::steady_clock::rep> lastRound_{
      std::chrono::steady_clock::now().time_since_epoch().count()};

  std::mutex postMu_;
  std::vector<std::function<void()>> posts_;
  std::vector<std::function<void()>> running_;  // loop thread: the batch being run
  bool stopping_ = false;                       // guarded by postMu_

  std::vector<Watcher*> byFd_;  // loop thread: the watcher of each descriptor
  std::vector<Watcher*> gated_;
  // Ticked watchers in no particular order, with each one's place: ten thousand sessions come
  // and go in constant time each. While a tick runs, a watcher that leaves leaves a hole,
  // closed when the tick is over.
  std::vector<Watcher*> ticked_;
  std::unordered_map<Watcher*, size_t> tickedAt_;
  bool ticking_ = false;
  bool tickHoles_ = false;
  struct Soon {
    std::chrono::steady_clock::time_point at;
    Watcher* w;
  };
  std::vector<Soon> soon_;
  std::vector<Watcher*> roundEnd_;
  std::vector<Watcher*> ending_;  // loop thread: the round-end calls being made
  std::chrono::steady_clock::time_point nextTick_;

  // Lookups: one per host name at a time, however many connections wait for it (ten thousand
  // sessions to one broker name cost one lookup), on up to three threads, so a name that
  // takes long to resolve holds up only the connections that wait for it.
  struct Waiter {
    std::weak_ptr<void> token;
    std::function<void(utils::Result<std::string>)> done;
  };
  std::mutex resolveMu_;
  std::condition_variable resolveCv_;
  std::unordered_map<std::string, std::vector<Waiter>> waiting_;  // by host, queued or running
  std::deque<std::string> lookups_;                               // hosts not yet taken
  size_t resolversIdle_ = 0;
  bool resolveStop_ = false;

  std::thread thread_;
  std::vector<std::thread> resolvers_;  // made as lookups need them (guarded by resolveMu_)
};

}  // namespace mqtt
