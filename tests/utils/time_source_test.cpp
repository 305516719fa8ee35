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

// The wall clock of a simulated source moves with its time, in the host's zone.
TEST(SimTimeSource, WallClockMovesWithTheTime) {
  using namespace std::chrono;
  utils::SimTimeSource sim;
  EXPECT_EQ(sim.LocalNow().utc, sys_days(2024y / January / 1));
  const auto at = sys_days(2024y / March / 4) + 23h + 8min + 9s;
  sim.SetWallClock(at);
  sim.Advance(1500ms);
  const utils::Time t = sim.LocalNow();
  EXPECT_EQ(t.utc, at + 1500ms);
  EXPECT_EQ(t.offsetSeconds, utils::LocalTime(t.utc).offsetSeconds);
  EXPECT_EQ(sim.Now() - sim.Now(), 0s);
}

// A context whose timeout is on the simulated source ends when the time passes its deadline,
// and not before however long the test takes; its children share its clock.
TEST(SimTimeSource, ContextDeadlinesFollowTheSource) {
  utils::SimTimeSource sim;
  auto [ctx, cancel] = utils::WithTimeout(utils::Context::Background(), 30s, sim);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), sim.Now() + 30s);
  auto [child, cancelChild] = utils::WithTimeout(ctx, 1h);  // the parent's earlier deadline
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  auto [shorter, cancelShorter] = utils::WithTimeout(ctx, 10s);  // measured on the same clock
  EXPECT_EQ(*shorter.Deadline(), sim.Now() + 10s);

  std::atomic<int> slept{-1};
  std::thread sleeper([&, c = ctx] { slept = sim.Sleep(c, 1h) ? 1 : 0; });
  std::atomic<int> waited{-1};
  std::thread waiter([&, c = shorter] { waited = c.Sleep(1h) ? 1 : 0; });  // on the steady clock
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  sim.Advance(9999ms);
  EXPECT_FALSE(shorter.Done());
  EXPECT_EQ(waited.load(), -1);
  sim.Advance(1ms);
  EXPECT_TRUE(shorter.Done());
  EXPECT_EQ(shorter.Err()->Text(), "context deadline exceeded");
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_FALSE(ctx.Done());
  sim.Advance(20s);
  sleeper.join();
  EXPECT_EQ(slept.load(), 0);  // ended by the context's deadline, not the hour
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  cancel();
  cancelChild();
  cancelShorter();

  // A timeout on the real source is a plain steady-clock deadline.
  utils::RealTimeSource real;
  auto [steady, cancelSteady] = utils::WithTimeout(utils::Context::Background(), 1h, real);
  EXPECT_GT(*steady.Deadline(), utils::Clock::now() + 59min);
  cancelSteady();
}

// Dropping a timer whose action is running on another thread waits for the action to end, so
// that what the action uses may go right after.
TEST(SimTimeSource, DroppingWaitsForARunningAction) {
  utils::SimTimeSource sim;
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto t = sim.After(1s, [&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread advancer([&] { sim.Advance(1s); });
  ASSERT_TRUE(support::Eventually([&] { return started.load(); }));
  std::atomic<bool> dropping{false};
  std::thread dropper([&] {
    dropping = true;
    t.reset();
    EXPECT_TRUE(finished.load());
  });
  ASSERT_TRUE(support::Eventually([&] { return dropping.load(); }));
  // Gives the drop time to reach its wait; the check above holds however the two meet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  dropper.join();
  advancer.join();

  // An action may drop its own timer, and another's.
  std::unique_ptr<utils::Timer> second, self;
  auto first = sim.After(1s, [&] { second.reset(); });
  second = sim.After(2s, [] { ADD_FAILURE() << "dropped before it was due"; });
  self = sim.After(1s, [&] { self.reset(); });
  sim.Advance(5s);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(self, nullptr);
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
