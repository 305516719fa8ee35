// The time sources: simulated sleeps and timers move only with Advance; real timers run once and
// are cancelled by dropping them.
#include "utils/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(SimTimeSource, SleepEndsWhenTheTimeHasPassedOrTheContextEnds) {
  utils::SimTimeSource sim;
  const auto start = sim.Now();
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    if (sim.Sleep(utils::Context::Background(), 5s)) woke = 1;
  });
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  sim.Advance(4999ms);
  EXPECT_EQ(woke.load(), 0);
  sim.Advance(1ms);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(sim.Now() - start, 5s);

  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  std::atomic<int> result{-1};
  std::thread cancelled([&, c = ctx] { result = sim.Sleep(c, 1h) ? 1 : 0; });
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  cancel();
  cancelled.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(sim.Sleep(ctx, 1s));  // a done context does not wait at all
}

TEST(SimTimeSource, TimersRunInDeadlineOrderAndNotOnceDropped) {
  utils::SimTimeSource sim;
  std::vector<int> ran;
  auto late = sim.After(3s, [&] { ran.push_back(3); });
  auto early = sim.After(1s, [&] { ran.push_back(1); });
  auto dropped = sim.After(2s, [&] { ran.push_back(2); });
  dropped.reset();
  sim.Advance(999ms);
  EXPECT_TRUE(ran.empty());
  sim.Advance(10s);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(sim.Waiting(), 0u);
}

TEST(RealTimeSource, TimersRunOnceOnTheirOwnThreadAndDroppingCancels) {
  utils::RealTimeSource real;
  std::atomic<int> ran{0};
  std::atomic<bool> otherThread{false};
  const auto self = std::this_thread::get_id();
  auto t = real.After(10ms, [&] {
    otherThread = std::this_thread::get_id() != self;
    ++ran;
  });
  ASSERT_TRUE(support::Eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(otherThread.load());
  auto never = real.After(1h, [&] { ++ran; });
  never.reset();
  EXPECT_EQ(ran.load(), 1);

  // The timer thread is waiting for the earliest timer when it is dropped: the next one still
  // runs.
  auto first = real.After(50ms, [&] { ran += 10; });
  auto second = real.After(80ms, [&] { ++ran; });
  std::this_thread::sleep_for(10ms);
  first.reset();
  ASSERT_TRUE(support::Eventually([&] { return ran.load() == 2; }));
}

}  // namespace
