#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"

namespace camdrv::base {
namespace {

struct NameKey {
  using Type = std::string;
};
struct CountKey {
  using Type = int64_t;
};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Sleep(Duration(kMillisecond)));
  EXPECT_EQ(bg.Value<NameKey>(), nullptr);
}

TEST(Context, EntriesAreTypedAndInnerHidesOuter) {
  Context c = WithValue<NameKey>(Context::Background(), "outer");
  Context d = WithValue<CountKey>(c, 3);
  Context e = WithValue<NameKey>(d, "inner");
  EXPECT_EQ(*c.Value<NameKey>(), "outer");
  EXPECT_EQ(*e.Value<NameKey>(), "inner");
  EXPECT_EQ(*e.Value<CountKey>(), 3);
  EXPECT_EQ(c.Value<CountKey>(), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(WithValue<NameKey>(parent, "v"));
  auto [other, cancel_other] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(Is(other.Err(), Canceled()));
  EXPECT_EQ(other.Err().Message(), "context canceled");
  // Entries stay readable after cancellation.
  EXPECT_EQ(*child.Value<NameKey>(), "v");
  // A child of an ended context is ended at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_other();
  cancel_late();
}

// Waits on the real clock, generously, for a callback that another thread runs.
bool eventually(const std::atomic<int>& fired) {
  for (int i = 0; i < 3000 && fired == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fired != 0;
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kMillisecond);
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<int> fired{0};
  Subscription sub = ctx.OnDone([&] { fired++; });
  auto slept = std::async(std::launch::async, [ctx = ctx] { return ctx.Sleep(10 * kSecond); });
  clock.Advance(30 * kMillisecond - kNanosecond);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(kNanosecond);
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  ASSERT_TRUE(eventually(fired));
  EXPECT_EQ(fired, 1);
  cancel();  // after the deadline: no change
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  // A child cannot extend its parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, Duration(kHour));
  EXPECT_TRUE(child.Done());
  cancel_child();
}

// Deadlines fire on time for whoever waits, however the waiter is attached:
// directly, through a child's signal, or by sleeping on a descendant.
TEST(Context, DeadlineReachesWaitersOfDescendants) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kMillisecond);
  auto [child, cancel_child] = WithCancel(WithValue<NameKey>(ctx, "v"));
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  std::atomic<int> fired{0};
  Subscription sub = grandchild.OnDone([&] { fired++; });
  clock.Advance(30 * kMillisecond);
  ASSERT_TRUE(eventually(fired));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(Is(grandchild.Err(), DeadlineExceeded()));

  // A deadline nobody subscribed to still ends sleeps and reads as exceeded.
  auto [quiet, cancel_quiet] = WithTimeout(Context::Background(), 20 * kMillisecond);
  auto [below, cancel_below] = WithCancel(quiet);
  auto slept = std::async(std::launch::async, [below = below] { return below.Sleep(10 * kSecond); });
  ASSERT_TRUE(clock.AwaitWaiter(20 * kMillisecond));
  clock.Advance(20 * kMillisecond);
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(Is(quiet.Err(), DeadlineExceeded()));
  // Cancelled before its deadline: the cancellation wins, and the deadline
  // passing later changes nothing.
  auto [early, cancel_early] = WithTimeout(Context::Background(), 20 * kMillisecond);
  Subscription s2 = early.OnDone([] {});
  cancel_early();
  clock.Advance(40 * kMillisecond);
  EXPECT_TRUE(Is(early.Err(), Canceled()));
  cancel();
  cancel_child();
  cancel_grandchild();
  cancel_quiet();
  cancel_below();
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_FALSE(ctx.Sleep(10 * kSecond));
  t.join();
}

TEST(Context, WithoutCancelKeepsOnlyEntries) {
  auto [ctx, cancel] = WithTimeout(WithValue<NameKey>(Context::Background(), "kept"), Duration(kHour));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value<NameKey>(), "kept");
}

TEST(Context, OnDoneUnsubscribeAndImmediateRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    Subscription s = ctx.OnDone([&] { runs += 10; });
  }  // unregistered
  Subscription kept = ctx.OnDone([&] { runs += 1; });
  cancel();
  EXPECT_EQ(runs, 1);
  Subscription after = ctx.OnDone([&] { runs += 100; });  // already ended: runs at once
  EXPECT_EQ(runs, 101);
}

}  // namespace
}  // namespace camdrv::base
