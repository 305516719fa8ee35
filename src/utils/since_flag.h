// SinceFlag: a yes/no state together with the wall-clock time it last changed, for the health
// checks and the status page (link up since, bus down since). Its owner sets it where the state
// changes; any thread reads both halves at once, never a new state with an old time.
//
//   utils::SinceFlag linked;                // false, since now
//   linked.Set(true);                       // true, since now; true again changes nothing
//   auto s = linked.Get();                  // s.on, s.sinceMs (ms since 1970)
//
// Threading: every method may be called from any thread; one atomic word, no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace utils {

class SinceFlag {
 public:
  struct State {
    bool on = false;
    int64_t sinceMs = 0;  // wall-clock milliseconds since 1970
  };

  explicit SinceFlag(bool on = false) : v_(pack(on, NowMs())) {}

  // Records `on`. The time moves only when the state changes; true when it did.
  bool Set(bool on) {
    uint64_t cur = v_.load(std::memory_order_acquire);
    for (;;) {
      if (bool(cur & 1) == on) return false;
      if (v_.compare_exchange_weak(cur, pack(on, NowMs()), std::memory_order_acq_rel)) return true;
    }
  }

  State Get() const {
    const uint64_t v = v_.load(std::memory_order_acquire);
    return State{bool(v & 1), int64_t(v >> 1)};
  }

  static int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

 private:
  static uint64_t pack(bool on, int64_t ms) { return (uint64_t(ms) << 1) | uint64_t(on); }

  std::atomic<uint64_t> v_;
};

}  // namespace utils
