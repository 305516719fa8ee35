#include "utils/time_source.h"

#include <atomic>
#include <map>
#include <stop_token>

namespace utils {

namespace {

// Pending actions by due time, then by id: those due at the same time run in the order they
// were made, and a dropped timer finds its own in logarithmic time (ten thousand connections
// each drop a connect limit).
using ActionKey = std::pair<Clock::time_point, uint64_t>;
using Actions = std::map<ActionKey, std::function<void()>>;

// Removes the pending action `key`; false when it is not pending (run, running or cancelled).
bool Erase(Actions& actions, const ActionKey& key) { return actions.erase(key) > 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Real time.

struct RealTimeSource::State {
  std::mutex mu;
  std::condition_variable cv;    // the timer thread waits for the next deadline or a new action
  std::condition_variable done;  // a dropped timer waits for its running action
  Actions actions;
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the action being run, 0 when none
  std::thread::id runner;
  bool stopping = false;
  std::thread thread;

  void Loop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (actions.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = actions.begin();
      // A copy: the entry may be erased (its timer dropped) while this thread waits.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv.wait_until(lk, at);
        continue;
      }
      const uint64_t id = first->first.second;
      auto fn = std::move(first->second);
      actions.erase(first);
      running = id;
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // An action's failure is its own: the thread keeps serving the other timers.
      }
      fn = nullptr;
      lk.lock();
      running = 0;
      done.notify_all();
    }
  }
};

namespace {

class RealTimer final : public Timer {
 public:
  RealTimer(std::weak_ptr<RealTimeSource::State> s, ActionKey key) : s_(std::move(s)), key_(key) {}
  ~RealTimer() override {
    auto s = s_.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    if (Erase(s->actions, key_)) return;
    if (s->runner == std::this_thread::get_id()) return;  // dropped by its own action
    s->done.wait(lk, [&] { return s->running != key_.second; });
  }

 private:
  std::weak_ptr<RealTimeSource::State> s_;
  ActionKey key_;
};

}  // namespace

RealTimeSource::RealTimeSource() : state_(std::make_shared<State>()) {}

RealTimeSource::~RealTimeSource() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    state_->actions.clear();
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

Clock::time_point RealTimeSource::Now() const { return Clock::now(); }

Time RealTimeSource::LocalNow() const { return Time::Now(); }

bool RealTimeSource::Sleep(const Context& ctx, Clock::duration d) { return ctx.Sleep(d); }

std::unique_ptr<Timer> RealTimeSource::After(Clock::duration d, std::function<void()> fn) {
  ActionKey key;
  {
    std::lock_guard lk(state_->mu);
    auto now = Clock::now();
    auto at = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
    key = {at, state_->nextId++};
    state_->actions.emplace(key, std::move(fn));
    if (!state_->thread.joinable() && !state_->stopping) {
      state_->thread = std::thread([s = state_.get()] {
        {
          std::lock_guard inner(s->mu);
          s->runner = std::this_thread::get_id();
        }
        s->Loop();
      });
    }
  }
  state_->cv.notify_all();
  return std::make_unique<RealTimer>(state_, key);
}

TimeSource& RealTime() {
  static RealTimeSource source;
  return source;
}

// ---------------------------------------------------------------------------------------------
// Simulated time.

struct SimTimeSource::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done;  // a dropped timer waits for its running action
  // The time, written under mu and read without it: a context of this source looks at it while
  // a sleeper holds mu.
  std::atomic<Clock::rep> now{0};
  // The wall clock read `wallAt` at the steady time `wallSetAt`.
  std::chrono::sys_time<std::chrono::nanoseconds> wallAt;
  Clock::time_point wallSetAt;
  Actions actions;
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the action being run by Advance, 0 when none
  std::thread::id runner;
  size_t sleeping = 0;
  size_t sleeps = 0;

  Clock::time_point Now() const {
    return Clock::time_point(Clock::duration(now.load(std::memory_order_acquire)));
  }
  void MoveTo(Clock::time_point t) {
    now.store(t.time_since_epoch().count(), std::memory_order_release);
  }
};

namespace {

class SimTimer final : public Timer {
 public:
  SimTimer(std::weak_ptr<SimTimeSource::State> s, ActionKey key) : s_(std::move(s)), key_(key) {}
  ~SimTimer() override {
    auto s = s_.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    if (Erase(s->actions, key_)) return;
    if (s->runner == std::this_thread::get_id()) return;  // dropped by an action
    s->done.wait(lk, [&] { return s->running != key_.second; });
  }

 private:
  std::weak_ptr<SimTimeSource::State> s_;
  ActionKey key_;
};

}  // namespace

// Starts well away from the steady clock's epoch so that "now minus a pause" never underflows.
SimTimeSource::SimTimeSource() : state_(std::make_shared<State>()) {
  using namespace std::chrono;
  state_->MoveTo(Clock::time_point{} + hours(24));
  state_->wallAt = sys_days(year(2024) / January / 1);
  state_->wallSetAt = state_->Now();
}

SimTimeSource::~SimTimeSource() = default;

Clock::time_point SimTimeSource::Now() const { return state_->Now(); }

Time SimTimeSource::LocalNow() const {
  std::lock_guard lk(state_->mu);
  return LocalTime(state_->wallAt + (state_->Now() - state_->wallSetAt));
}

void SimTimeSource::SetWallClock(std::chrono::sys_time<std::chrono::nanoseconds> utc) {
  std::lock_guard lk(state_->mu);
  state_->wallAt = utc;
  state_->wallSetAt = state_->Now();
}

bool SimTimeSource::Sleep(const Context& ctx, Clock::duration d) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  ++s.sleeps;
  if (ctx.Done()) return false;
  const auto until = s.Now() + d;
  std::stop_callback wake(ctx.StopToken(), [&s] {
    std::lock_guard inner(s.mu);
    s.cv.notify_all();
  });
  ++s.sleeping;
  s.cv.notify_all();  // Waiting() changed
  while (s.Now() < until && !ctx.Done()) {
    // Advance wakes this wait, also for a deadline of the context on this source; one on the
    // steady clock passes by itself: look again now and then.
    s.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  --s.sleeping;
  return s.Now() >= until;
}

std::unique_ptr<Timer> SimTimeSource::After(Clock::duration d, std::function<void()> fn) {
  std::lock_guard lk(state_->mu);
  const ActionKey key{state_->Now() + d, state_->nextId++};
  state_->actions.emplace(key, std::move(fn));
  return std::make_unique<SimTimer>(state_, key);
}

void SimTimeSource::Advance(Clock::duration d) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const auto target = s.Now() + d;
  for (;;) {
    auto first = s.actions.begin();
    if (first == s.actions.end() || first->first.first > target) break;
    if (first->first.first > s.Now()) s.MoveTo(first->first.first);
    auto fn = std::move(first->second);
    s.running = first->first.second;
    s.runner = std::this_thread::get_id();
    s.actions.erase(first);
    s.cv.notify_all();
    lk.unlock();
    // The action is over, even by an exception, once what it holds is gone: a timer dropped
    // meanwhile on another thread waits for that.
    auto over = [&] {
      fn = nullptr;
      lk.lock();
      s.running = 0;
      s.runner = std::thread::id();
      s.done.notify_all();
    };
    try {
      fn();
    } catch (...) {
      over();
      throw;
    }
    over();
  }
  s.MoveTo(target);
  s.cv.notify_all();
}

size_t SimTimeSource::Waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->sleeping + state_->actions.size();
}

size_t SimTimeSource::Sleeps() const {
  std::lock_guard lk(state_->mu);
  return state_->sleeps;
}

}  // namespace utils
