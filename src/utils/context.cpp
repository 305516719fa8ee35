/*
 * Builds contexts from two shared structures: a State per cancellation scope and a linked list of
 * values. WithCancel, WithDeadline and WithTimeout give the child its own State through
 * NewChildState, which registers a stop callback on the parent's source, so a cancel runs down the
 * tree and never up. No timer fires when a deadline passes: Done, Err and Sleep compare it with
 * the clock when they are called, which is why the stop token stays quiet on expiry. WithValue
 * prepends a node and keeps the State, while WithoutCancel keeps the values and drops the State.
 */
#include "utils/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/time_source.h"

namespace utils {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  const TimeSource* clock = nullptr;  // the deadline's; null: the steady clock
  // Forwards the parent's cancellation; lives as long as this state.
  std::optional<std::stop_callback<std::function<void()>>> fromParent;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while we listen to it
  std::mutex mu;
  std::condition_variable_any cv;
  // Set before the stop is requested: true when the deadline had already passed, so that a
  // cancel after the deadline still reports the deadline and one before it reports the cancel.
  std::atomic<bool> byDeadline{false};
  bool cancelled() const { return source.stop_requested(); }
  Clock::time_point now() const { return clock ? clock->Now() : Clock::now(); }
  bool pastDeadline() const { return deadline && now() >= *deadline; }
  // The first cancel fixes the reason; later calls return early, so Err cannot change its answer
  // once time moves past the deadline. request_stop runs the children's callbacks on the calling
  // thread, which carries the cancel down to them.
  void Cancel() {
    if (source.stop_requested()) return;
    byDeadline.store(pastDeadline(), std::memory_order_relaxed);
    source.request_stop();
  }
};

// Nodes are not modified once linked, so contexts derived from the same parent can share the tail
// of the list. The key is held by address and must outlive every context carrying it.
struct Context::Values {
  const ContextKey* key = nullptr;
  std::string textKey;
  std::any value;
  std::shared_ptr<const Values> next;
};

Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  if (state_->cancelled()) return true;
  return state_->pastDeadline();
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  if (state_->cancelled()) {
    if (state_->byDeadline.load(std::memory_order_relaxed)) {
      return Error("context deadline exceeded");
    }
    return Error("context canceled");
  }
  if (state_->pastDeadline()) return Error("context deadline exceeded");
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

bool Context::Sleep(Clock::duration d) const {
  auto now = Clock::now();
  // Saturate so that a "forever" duration does not wrap around into the past.
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  if (!state_) {
    // Nothing can cancel this context: a plain sleep.
    if (d > Clock::duration::zero()) std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lk(state_->mu);
  auto token = state_->source.get_token();
  if (state_->deadline && state_->clock) {
    // A deadline on another source moves with that source, not with this wait.
    while (!token.stop_requested() && !state_->pastDeadline() && Clock::now() < until) {
      // Moving the other clock does not wake this wait, so it runs in slices of at most 50 ms and
      // the loop looks at the deadline again. Sleep(120ms) waits about 50, 50 and 20 ms.
      state_->cv.wait_until(lk, token,
                            std::min(until, Clock::now() + std::chrono::milliseconds(50)),
                            [] { return false; });
    }
    return !token.stop_requested() && !state_->pastDeadline();
  }
  bool byDeadline = false;
  // With a deadline 1 s away, Sleep(5s) waits 1 s and returns false; with one 10 s away it waits
  // the full 5 s and returns true. A tie counts as the deadline.
  if (state_->deadline && *state_->deadline <= until) {
    until = *state_->deadline;
    byDeadline = true;
  }
  // The predicate is constantly false, so a stop request or the time limit ends the wait, not a
  // spurious wakeup.
  state_->cv.wait_until(lk, token, until, [] { return false; });
  if (token.stop_requested()) return false;
  return !byDeadline;
}

Context Context::WithValue(const ContextKey& key, std::any value) const {
  Context c = *this;
  auto v = std::make_shared<Values>();
  v->key = &key;
  v->value = std::move(value);
  v->next = values_;
  c.values_ = std::move(v);
  return c;
}

Context Context::WithValue(std::string_view textKey, std::any value) const {
  Context c = *this;
  auto v = std::make_shared<Values>();
  v->textKey = std::string(textKey);
  v->value = std::move(value);
  v->next = values_;
  c.values_ = std::move(v);
  return c;
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const Values* v = values_.get(); v; v = v->next.get()) {
    if (v->key == &key) return &v->value;
  }
  return nullptr;
}

const std::any* Context::Value(std::string_view textKey) const {
  for (const Values* v = values_.get(); v; v = v->next.get()) {
    // The key test keeps typed entries, whose textKey is unset, out of text look-ups.
    if (!v->key && v->textKey == textKey) return &v->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<Context::State> NewChildState(const std::shared_ptr<Context::State>& parent) {
  auto st = std::make_shared<Context::State>();
  if (parent) {
    st->parent = parent;
    // Deadline and clock must be in place before the callback is registered: if the parent is
    // already cancelled, emplace runs Cancel at once, and Cancel reads both.
    st->deadline = parent->deadline;
    st->clock = parent->clock;
    // A strong pointer here would make the state own itself through its own callback and never be
    // freed.
    std::weak_ptr<Context::State> weak = st;
    st->fromParent.emplace(parent->source.get_token(), std::function<void()>([weak] {
                             if (auto s = weak.lock()) s->Cancel();
                           }));
  }
  return st;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& st) {
  // The cancel function does not keep the state alive; calling it after the last context is gone
  // does nothing.
  std::weak_ptr<Context::State> weak = st;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = parent;
  c.state_ = NewChildState(parent.state_);
  return {c, MakeCancel(c.state_)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = parent;
  c.state_ = NewChildState(parent.state_);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return {c, MakeCancel(c.state_)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  const auto& p = parent.state_;
  // The parent's deadline is a point on its own clock, so the new one must be computed on that
  // clock for the two to be comparable.
  if (p && p->deadline && p->clock) return WithTimeout(parent, timeout, *p->clock);
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout,
                                           const TimeSource& time) {
  Context c = parent;
  c.state_ = NewChildState(parent.state_);
  // Has to come before now() below, which reads the clock chosen here. The source is kept as a
  // plain pointer and must outlive this context and those derived from it.
  if (!c.state_->deadline) c.state_->clock = time.OnSteadyClock() ? nullptr : &time;
  const Clock::time_point deadline = c.state_->now() + timeout;
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return {c, MakeCancel(c.state_)};
}

Context WithoutCancel(const Context& parent) {
  Context c = parent;
  c.state_.reset();
  return c;
}

}  // namespace utils
