#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/context.h"

namespace camdrv::base {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T08:30:00Z.
constexpr Time kT0 = Time::FromUnixNano(1714552200LL * 1000000000LL);

// A generous bound for something that follows at once: a loaded machine may be slow, never this slow.
constexpr auto kBound = 30s;

TEST(FakeClockTest, WallAndSteadyTimeMoveOnlyWhenTheTestMovesThem) {
  FakeClock clock(kT0);
  const SteadyTime s0 = SteadyNow();
  EXPECT_EQ(Time::Now(), kT0);
  EXPECT_EQ(WallNow().time_since_epoch(), std::chrono::nanoseconds(kT0.UnixNano()));
  clock.Advance(kSecond * 3);
  EXPECT_EQ(Time::Now(), kT0.Add(kSecond * 3));
  EXPECT_EQ(SteadyNow() - s0, 3s);
  // Setting the wall time back leaves steady time where it is; forward moves both.
  clock.Set(kT0);
  EXPECT_EQ(Time::Now(), kT0);
  EXPECT_EQ(SteadyNow() - s0, 3s);
  clock.Set(kT0.Add(kSecond * 10));
  EXPECT_EQ(SteadyNow() - s0, 13s);
  // A deadline for gRPC is as far from the real time as it is from the fake one.
  const WallTime deadline = RealDeadline(WallNow() + 60s);
  const auto real = deadline - std::chrono::system_clock::now();
  EXPECT_GT(real, 50s);
  EXPECT_LE(real, 60s);
}

TEST(FakeClockTest, ADeadlineEndsTheContextWhenTheTimeReachesIt) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond * 10);
  std::promise<void> ended;
  Subscription sub = ctx.OnDone([&] { ended.set_value(); });
  clock.Advance(kSecond * 10 - kNanosecond);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(kNanosecond);
  // The deadline thread sees the new time and ends the context by itself.
  EXPECT_EQ(ended.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  cancel();
}

TEST(FakeClockTest, SleepersWakeWhenTheTimePassesTheirDeadline) {
  struct Case {
    const char* name;
    bool withContext;
  } cases[] = {{"background", false}, {"cancellable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [cctx, cancel] = WithCancel(Context::Background());
    Context ctx = c.withContext ? cctx : Context::Background();
    auto slept = std::async(std::launch::async, [ctx = ctx] { return ctx.Sleep(kSecond * 5); });
    ASSERT_TRUE(clock.AwaitWaiter(kSecond * 5));
    clock.Advance(kSecond * 4);
    // Still pausing, now with one second left.
    ASSERT_TRUE(clock.AwaitWaiter(kSecond));
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    clock.Advance(kSecond);
    ASSERT_EQ(slept.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(slept.get());
    cancel();
  }
}

TEST(FakeClockTest, CancellingWakesASleeperAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slept = std::async(std::launch::async, [ctx = ctx] { return ctx.Sleep(kHour); });
  ASSERT_TRUE(clock.AwaitWaiter(kHour));
  cancel();
  ASSERT_EQ(slept.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

TEST(FakeClockTest, AWaitWithAConditionEndsAtTheDeadlineOrWhenTheConditionHolds) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> l(mu);
    return WaitUntil(cv, l, SteadyNow() + 2s, [&] { return ready; });
  });
  ASSERT_TRUE(clock.AwaitWaiter(kSecond * 2));
  clock.Advance(kSecond * 2);
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(waited.get());

  auto notified = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> l(mu);
    return WaitUntil(cv, l, SteadyNow() + 2s, [&] { return ready; });
  });
  ASSERT_TRUE(clock.AwaitWaiter(kSecond * 2));
  {
    std::lock_guard<std::mutex> l(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(notified.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(notified.get());
}

// Taken out while a thread waits on it: the waiter goes on on the real clock
// (and AddressSanitizer sees no use of the fake after it is gone).
TEST(FakeClockTest, WaitersGoOnOnTheRealClockWhenTheFakeIsTakenOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::future<bool> slept;
  {
    FakeClock clock;
    slept = std::async(std::launch::async, [ctx = ctx] { return ctx.Sleep(kHour); });
    ASSERT_TRUE(clock.AwaitWaiter(kHour));
  }
  EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(slept.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  EXPECT_GT(Time::Now(), kT0);
}

}  // namespace
}  // namespace camdrv::base
