#include "utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Threads are made for work, never beyond the bound, and go when they have been idle.
TEST(TaskPool, GrowsWithWorkUpToItsBoundAndShrinksWhenIdle) {
  utils::TaskPool pool(3, 20ms);
  EXPECT_EQ(pool.Threads(), 0u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    pool.Post([&, gate] {
      gate.wait();
      ++ran;
    });
  }
  EXPECT_EQ(pool.Threads(), 3u);
  release.set_value();
  ASSERT_TRUE(support::Eventually([&] { return ran.load() == 10; }));
  ASSERT_TRUE(support::Eventually([&] { return pool.Threads() == 0; }));
  // Work after the pool has shrunk makes a worker again.
  std::promise<void> again;
  pool.Post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

// A task that throws loses only itself; Stop drops what is queued and Join waits for what runs.
TEST(TaskPool, ThrowingTasksAndStop) {
  utils::TaskPool pool(1);
  std::atomic<int> ran{0};
  pool.Post([] { throw std::runtime_error("boom"); });
  std::promise<void> started, release;
  pool.Post([&] {
    started.set_value();
    release.get_future().wait();
    ++ran;
  });
  pool.Post([&] { ++ran; });  // queued behind the running task: dropped by Stop
  started.get_future().wait();
  pool.Stop();
  pool.Post([&] { ++ran; });  // refused
  release.set_value();
  pool.Join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
