// TimeSource: where pacing loops, back-offs and delayed actions get their time from, so that
// tests run them on a simulated clock instead of sleeping.
//
//   utils::RealTimeSource time;                        // owns one timer thread
//   if (!time.Sleep(ctx, 5s)) return;                  // false: ctx ended the wait
//   auto t = time.After(2s, [] { Exit(0); });          // runs once, unless `t` is dropped first
//
//   utils::SimTimeSource sim;                          // in tests
//   sim.Advance(5s);                                   // wakes the sleepers and timers now due
//
// Threading: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/context.h"
#include "utils/time.h"

namespace utils {

// A pending delayed action. Dropping it cancels the action if it has not started; an action
// that is running when its timer is dropped finishes first (unless it is dropped on the thread
// running the action: by the action itself, or another action of a simulated source).
class Timer {
 public:
  virtual ~Timer() = default;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The steady time: what the pauses, deadlines and timers of this source are measured on.
  virtual Clock::time_point Now() const = 0;
  // The wall-clock time in the host's local zone: what a record made now is stamped with.
  virtual Time LocalNow() const = 0;
  // True when Now() is the process's steady clock: a thread may then wait for a deadline of this
  // source with a timed wait of its own (a condition variable's wait_until) instead of a timer.
  virtual bool OnSteadyClock() const { return false; }
  // Waits for `d`, or until `ctx` is done. True after the full wait, false when ctx ended it.
  virtual bool Sleep(const Context& ctx, Clock::duration d) = 0;
  // Runs `fn` once, `d` from now, on a thread owned by the source.
  [[nodiscard]] virtual std::unique_ptr<Timer> After(Clock::duration d,
                                                     std::function<void()> fn) = 0;
};

// The steady clock. Its timer thread starts with the first After and is joined by the
// destructor; actions still pending then are dropped.
class RealTimeSource final : public TimeSource {
 public:
  RealTimeSource();
  ~RealTimeSource() override;
  RealTimeSource(const RealTimeSource&) = delete;
  RealTimeSource& operator=(const RealTimeSource&) = delete;

  Clock::time_point Now() const override;
  Time LocalNow() const override;  // Time::Now()
  bool OnSteadyClock() const override { return true; }
  bool Sleep(const Context& ctx, Clock::duration d) override;
  std::unique_ptr<Timer> After(Clock::duration d, std::function<void()> fn) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's real time source, for parts built without one.
TimeSource& RealTime();

// A clock that moves only when a test advances it. Sleepers and timers wake as the time passes
// their deadline: timers run on the thread that calls Advance, in deadline order. Contexts given
// this source (WithTimeout) end when Advance passes their deadline. Its wall clock starts at
// 2024-01-01T00:00:00Z (SetWallClock moves it) and moves with Advance; LocalNow reads it in the
// host's zone, as the real one does.
class SimTimeSource final : public TimeSource {
 public:
  SimTimeSource();
  ~SimTimeSource() override;

  Clock::time_point Now() const override;  // safe under any lock: it takes none
  Time LocalNow() const override;
  // Sets the wall clock to `utc` from now on.
  void SetWallClock(std::chrono::sys_time<std::chrono::nanoseconds> utc);
  bool Sleep(const Context& ctx, Clock::duration d) override;
  std::unique_ptr<Timer> After(Clock::duration d, std::function<void()> fn) override;

  // Moves the time forward by `d`, running every timer that falls due on the way.
  void Advance(Clock::duration d);
  // Threads parked in Sleep plus timers not yet run: lets a test wait until the code under test
  // is parked before it advances the time.
  size_t Waiting() const;
  // Total Sleep calls so far (finished or not).
  size_t Sleeps() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace utils
