/*
 * Runs posted tasks on threads started on demand. Post queues a task and wakes or starts a worker;
 * each worker loops in work() until it idles out or the pool stops, then lists its id for a later
 * Post to join. One mutex guards all changing state, and tasks run outside it.
 */
#include "utils/task_pool.h"

#include <algorithm>

namespace utils {

TaskPool::TaskPool(size_t maxThreads, std::chrono::milliseconds idle)
    : max_(std::max<size_t>(maxThreads, 1)), idle_(idle) {}

TaskPool::~TaskPool() {
  Stop();
  Join();
}

void TaskPool::reapLocked(std::vector<std::thread>& out) {
  for (auto id : ended_) {
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == workers_.end()) continue;
    out.push_back(std::move(*it));
    workers_.erase(it);
  }
  ended_.clear();
}

void TaskPool::Post(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    reapLocked(done);
    // Compared with the whole queue because a notified worker counts as waiting until it wakes:
    // with one waiting and two tasks queued, another thread is needed.
    if (waiting_ >= queue_.size() || live_ >= max_) {
      cv_.notify_one();
    } else {
      ++live_;
      workers_.emplace_back([this] { work(); });
    }
  }
  // Those workers have returned: joining them takes no time.
  for (auto& t : done) t.join();
}

void TaskPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Swapped out so that the dropped tasks are destroyed after the lock is released.
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

void TaskPool::Join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    // Joining happens without the lock, which workers need in order to finish.
    all.swap(workers_);
    ended_.clear();
  }
  for (auto& t : all) t.join();
}

size_t TaskPool::Threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void TaskPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    bool got = cv_.wait_for(lk, idle_, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_ || !got) break;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      fn();
    } catch (...) {
      // A task's failure is its own; its owner logs what it can catch itself.
    }
    fn = nullptr;
    lk.lock();
  }
  --live_;
  ended_.push_back(std::this_thread::get_id());
}

}  // namespace utils
