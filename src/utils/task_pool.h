// TaskPool: a bounded pool of worker threads that exist only while there is work.
//
//   utils::TaskPool pool(4);                 // no thread yet
//   pool.Post([] { ... });                   // a worker is made if none is idle (at most 4)
//   pool.Stop(); pool.Join();                // queued tasks are dropped, running ones finish
//
// A worker that has been idle for `idle` ends; the pool joins it (at the next Post or at Join),
// so every thread has an owner. Requests that come in bursts therefore cost threads only during
// the burst, and a quiet process keeps none. A task that throws loses only itself.
//
// Threading: Post, Stop and Join may be called from any thread (Join never from a worker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

class TaskPool {
 public:
  explicit TaskPool(size_t maxThreads, std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~TaskPool();  // Stop, then Join
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `fn`; dropped when the pool is stopped.
  void Post(std::function<void()> fn);
  // Drops the queued tasks and refuses new ones; running tasks go on.
  void Stop();
  // Waits for the running tasks and joins every worker. Call after Stop.
  void Join();

  // Workers alive now (for tests and figures).
  size_t Threads() const;

 private:
  void work();
  void reapLocked(std::vector<std::thread>& out);

  const size_t max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> ended_;  // workers that returned and wait to be joined
  size_t live_ = 0;                     // workers not yet returned
  size_t waiting_ = 0;                  // idle workers waiting for a task
  bool stopping_ = false;
};

}  // namespace utils
