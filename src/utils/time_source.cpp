#include "utils/time_source.h"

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
  Clock::time_point now;
  Actions actions;
  uint64_t nextId = 1;
  size_t sleeping = 0;
  size_t sleeps = 0;
};

namespace {

class SimTimer final : public Timer {
 public:
  SimTimer(std::weak_ptr<SimTimeSource::State> s, ActionKey key) : s_(std::move(s)), key_(key) {}
  ~SimTimer() override {
    if (auto s = s_.lock()) {
      std::lock_guard lk(s->mu);
      Erase(s->actions, key_);
    }
  }

 private:
  std::weak_ptr<SimTimeSource::State> s_;
  ActionKey key_;
};

}  // namespace

// Starts well away from the steady clock's epoch so that "now minus a pause" never underflows.
SimTimeSource::SimTimeSource() : state_(std::make_shared<State>()) {
  state_->now = Clock::time_point{} + std::chrono::hours(24);
}

SimTimeSource::~SimTimeSource() = default;

Clock::time_point SimTimeSource::Now() const {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

bool SimTimeSource::Sleep(const Context& ctx, Clock::duration d) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  ++s.sleeps;
  if (ctx.Done()) return false;
  const auto until = s.now + d;
  std::stop_callback wake(ctx.StopToken(), [&s] {
    std::lock_guard inner(s.mu);
    s.cv.notify_all();
  });
  ++s.sleeping;
  s.cv.notify_all();  // Waiting() changed
  while (s.now < until && !ctx.Done()) {
    // A deadline of the context runs on the real clock: look again now and then.
    s.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  --s.sleeping;
  return s.now >= until;
}

std::unique_ptr<Timer> SimTimeSource::After(Clock::duration d, std::function<void()> fn) {
  std::lock_guard lk(state_->mu);
  const ActionKey key{state_->now + d, state_->nextId++};
  state_->actions.emplace(key, std::move(fn));
  return std::make_unique<SimTimer>(state_, key);
}

void SimTimeSource::Advance(Clock::duration d) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const auto target = s.now + d;
  for (;;) {
    auto first = s.actions.begin();
    if (first == s.actions.end() || first->first.first > target) break;
    if (first->first.first > s.now) s.now = first->first.first;
    auto fn = std::move(first->second);
    s.actions.erase(first);
    s.cv.notify_all();
    lk.unlock();
    fn();
    lk.lock();
  }
  s.now = target;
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
