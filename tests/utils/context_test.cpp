// Context: cancellation seen by children, deadlines, cancellable sleep, values.
#include "utils/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using utils::Clock;
using utils::Context;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_TRUE(bg.Sleep(1ms));  // just sleeps
  EXPECT_TRUE(bg.Sleep(-1s));
}

TEST(Context, ParentCancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancelParent] = utils::WithCancel(Context::Background());
  auto [child, cancelChild] = utils::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = utils::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = utils::WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  std::atomic<bool> stopped{false};
  std::stop_callback cb(sibling.StopToken(), [&] { stopped = true; });
  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(stopped.load());
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_EQ(sibling.Err()->Text(), "context canceled");

  // A child of an already cancelled context starts cancelled.
  auto [late, cancelLate] = utils::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancelLate();  // cancelling twice is harmless
  cancelGrandchild();
  cancelSibling();
}

TEST(Context, DeadlineAndTimeout) {
  auto start = Clock::now();
  auto [ctx, cancel] = utils::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), start + 30ms);
  EXPECT_FALSE(ctx.Done());

  // A child cannot extend its parent's deadline; an earlier one is kept.
  auto [later, c1] = utils::WithDeadline(ctx, Clock::now() + 1h);
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());
  auto [earlier, c2] = utils::WithTimeout(ctx, 1ms);
  EXPECT_LT(*earlier.Deadline(), *ctx.Deadline());

  EXPECT_FALSE(ctx.Sleep(1h));  // ends at the deadline, reports false
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(later.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // Cancelling after the deadline keeps the deadline as the reason.
  cancel();
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  c1();
  c2();
}

TEST(Context, CancelBeforeDeadlineReportsCancel) {
  auto [ctx, cancel] = utils::WithTimeout(Context::Background(), 20ms);
  cancel();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
}

TEST(Context, SleepWakesPromptlyOnCancel) {
  auto [ctx, cancel] = utils::WithCancel(Context::Background());
  auto [child, cancelChild] = utils::WithCancel(ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(child.Sleep(1h));
  EXPECT_LT(Clock::now() - start, 10min);  // returned at all: it did not sleep the hour
  t.join();
  EXPECT_FALSE(child.Sleep(1h));  // already done: returns at once
  EXPECT_FALSE(child.Sleep(0s));
  cancelChild();

  // "Forever" must not wrap around into the past: it waits until the cancel.
  auto [live, cancelLive] = utils::WithCancel(Context::Background());
  EXPECT_TRUE(live.Sleep(1ms));
  std::thread t2([c = cancelLive] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto before = Clock::now();
  EXPECT_FALSE(live.Sleep(Clock::duration::max()));
  EXPECT_GE(Clock::now() - before, 15ms);
  t2.join();
}

TEST(Context, WithoutCancelKeepsValuesDropsCancelAndDeadline) {
  static const utils::ContextKey kKey{"key"};
  auto [ctx, cancel] = utils::WithTimeout(Context::Background(), 1h);
  Context valued = ctx.WithValue(kKey, 42).WithValue("module", std::string("gw"));
  Context detached = utils::WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached.Err().has_value());
  ASSERT_NE(detached.Get<int>(kKey), nullptr);
  EXPECT_EQ(*detached.Get<int>(kKey), 42);
  EXPECT_EQ(*detached.Get<std::string>("module"), "gw");
  EXPECT_TRUE(detached.Sleep(1ms));

  // A detached context can be made cancellable again on its own.
  auto [again, cancelAgain] = utils::WithCancel(detached);
  EXPECT_FALSE(again.Done());
  cancelAgain();
  EXPECT_TRUE(again.Done());
  EXPECT_EQ(*again.Get<int>(kKey), 42);
}

TEST(Context, TypedAndTextKeyedValues) {
  static const utils::ContextKey kA{"a"};
  static const utils::ContextKey kB{"a"};  // same name, different slot
  Context base = Context::Background();
  Context c1 = base.WithValue(kA, 1).WithValue("a", std::string("text"));
  Context c2 = c1.WithValue(kA, 2);

  EXPECT_EQ(base.Value(kA), nullptr);  // deriving never changes the parent
  EXPECT_EQ(*c1.Get<int>(kA), 1);
  EXPECT_EQ(*c2.Get<int>(kA), 2);  // later value hides the earlier one
  EXPECT_EQ(c2.Get<int>(kB), nullptr);
  EXPECT_EQ(*c2.Get<std::string>("a"), "text");
  EXPECT_EQ(c2.Get<int>("a"), nullptr);         // wrong type
  EXPECT_EQ(c2.Get<std::string>(kA), nullptr);  // wrong type
  EXPECT_EQ(c2.Value("b"), nullptr);

  // Values survive cancellation scopes in both directions.
  auto [child, cancel] = utils::WithCancel(c2);
  EXPECT_EQ(*child.Get<int>(kA), 2);
  cancel();
  EXPECT_FALSE(c2.Done());
}

TEST(Context, CancelFromManyThreads) {
  auto [root, cancel] = utils::WithCancel(Context::Background());
  std::vector<std::thread> sleepers;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    sleepers.emplace_back([&, ctx = root] {
      auto [c, cc] = utils::WithCancel(ctx);
      if (!c.Sleep(1h)) ++woke;
      cc();
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
