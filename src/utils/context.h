// Context: cancellation scope, optional deadline and request-scoped values (log fields, bus
// names). A Context is a cheap value (one shared pointer); deriving never changes the parent.
//
//   auto [ctx, cancel] = utils::WithTimeout(utils::Context::Background(), 5s);
//   if (!ctx.Sleep(1s)) return;          // cancelled or deadline passed while waiting
//   cancel();                            // seen by ctx and every context derived from it
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace utils {

using Clock = std::chrono::steady_clock;
class TimeSource;

// Identity of a typed context value. Each key object is its own slot; packages keep their keys
// private (`static const utils::ContextKey kModuleKey;`).
struct ContextKey {
  const char* name = "";
};

class Context {
 public:
  // An empty context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why the context is done: "context canceled" or "context deadline exceeded"; an empty
  // optional while it is live.
  std::optional<Error> Err() const;
  // On the clock of the time source the deadline was set on (the steady clock unless WithTimeout
  // was given another source).
  std::optional<Clock::time_point> Deadline() const;
  // A token that is requested to stop when the context is cancelled (not on deadline expiry:
  // use Done() or Sleep() for that).
  std::stop_token StopToken() const;

  // Cancellable wait on the steady clock: returns true after the full duration, false as soon as
  // the context is done (cancelled or past its deadline; a deadline on a simulated source is
  // looked at every 50 ms).
  bool Sleep(Clock::duration d) const;

  // Values. A later value under the same key hides an earlier one.
  Context WithValue(const ContextKey& key, std::any value) const;
  Context WithValue(std::string_view textKey, std::any value) const;
  const std::any* Value(const ContextKey& key) const;
  const std::any* Value(std::string_view textKey) const;
  // Typed look-up: null when absent or of another type.
  template <class T>
  const T* Get(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <class T>
  const T* Get(std::string_view textKey) const {
    const std::any* v = Value(textKey);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;
  struct Values;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Clock::duration);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Clock::duration,
                                                               const TimeSource&);
  friend Context WithoutCancel(const Context&);
  std::shared_ptr<State> state_;
  std::shared_ptr<const Values> values_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by the returned function or when the parent is cancelled.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child with a deadline (the earlier of the parent's and the given one, which is on the
// parent's clock: see Deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// The same with the timeout measured on `time`, whose clock the deadline then follows: Done, Err
// and the children's deadlines read it, so a test moves the deadline with its simulated time.
// Under a parent with a deadline the timeout is measured on the parent's clock instead (one
// context has one clock).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout,
                                           const TimeSource& time);
// Keeps the parent's values, drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);

}  // namespace utils
