#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/context.h"
#include "base/scope_exit.h"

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
  // A deadline for gRPC is as far from the real time as it is from the fake
  // steady time; one beyond the wall clock's end is none.
  const std::optional<WallTime> deadline = RealDeadline(SteadyNow() + 60s);
  ASSERT_TRUE(deadline);
  const auto real = *deadline - std::chrono::system_clock::now();
  EXPECT_GT(real, 50s);
  EXPECT_LE(real, 60s);
  EXPECT_FALSE(RealDeadline(SteadyTime::max()));
  EXPECT_FALSE(RealDeadline(SteadyTime(std::chrono::nanoseconds(INT64_MAX - 1))));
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

// A step of the machine's clock, back or forward, changes no pause and no
// deadline made from a length: both run on the steady clock.
TEST(FakeClockTest, APauseAndADeadlineLastTheirLengthWhateverTheWallClockDoes) {
  struct Case {
    const char* name;
    Duration step;
    bool withContext;
  } cases[] = {
      {"back, background", kHour * -1, false},
      {"back, cancellable", kHour * -1, true},
      {"forward, background", kHour, false},
      {"forward, cancellable", kHour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [cctx, cancel] = WithCancel(Context::Background());
    Context ctx = c.withContext ? cctx : Context::Background();
    auto [timed, cancelTimed] = WithTimeout(Context::Background(), kSecond * 5);
    auto slept = std::async(std::launch::async, [ctx = ctx] { return ctx.Sleep(kSecond * 5); });
    // However the case ends, the sleeper does before the clock goes.
    ScopeExit ended([&clock] { clock.Advance(kHour * 2); });
    ASSERT_TRUE(clock.AwaitWaiter(kSecond * 5));
    clock.Step(c.step);
    EXPECT_FALSE(timed.Done());
    clock.Advance(kSecond * 5 - kNanosecond);
    ASSERT_TRUE(clock.AwaitWaiter(kNanosecond, kSecond * 10)) << "still pausing";
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(timed.Done());
    clock.Advance(kNanosecond);
    ASSERT_EQ(slept.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(slept.get());
    EXPECT_TRUE(Is(timed.Err(), DeadlineExceeded()));
    cancel();
    cancelTimed();
  }
}

// Lengths at the top of the range: a pause or a deadline that reaches past
// the clock's end is none, and nothing wraps into the past.
TEST(FakeClockTest, APauseOrADeadlineBeyondTheClocksEndIsNone) {
  const Duration cases[] = {kHour * 2562047, kSecond * 9223372036LL, Duration::Max()};
  for (const Duration d : cases) {
    SCOPED_TRACE(FormatDuration(d));
    FakeClock clock;
    // An hour on, so that these reach past the end whatever the machine's uptime.
    clock.Advance(kHour);
    auto [timed, cancelTimed] = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(timed.Deadline());
    EXPECT_FALSE(timed.Done());
    auto [ctx, cancel] = WithCancel(timed);
    auto slept = std::async(std::launch::async, [ctx = ctx, d] { return ctx.Sleep(d); });
    ASSERT_TRUE(clock.AwaitWaiter(Duration::Max(), kSecond * 10)) << "a pause for never";
    clock.Advance(kHour * 24 * 365 * 200);
    ASSERT_TRUE(clock.AwaitWaiter(Duration::Max()));
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(timed.Done());
    // It lasts until its context ends.
    cancel();
    ASSERT_EQ(slept.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(slept.get());
    cancelTimed();
  }
  // Far but within the range: a deadline as given.
  auto [far, cancelFar] = WithTimeout(Context::Background(), kHour * 24 * 365 * 100);
  ASSERT_TRUE(far.Deadline());
  EXPECT_EQ(Between(SteadyNow(), *far.Deadline()) > kHour * 24 * 365 * 99, true);
  cancelFar();
}

TEST(ClockTest, TimeArithmeticHoldsToTheClocksRange) {
  const SteadyTime s0 = SteadyNow();
  EXPECT_EQ(Later(s0, Duration::Max()), SteadyTime::max());
  EXPECT_EQ(Later(SteadyTime::max(), kNanosecond), SteadyTime::max());
  EXPECT_EQ(Later(SteadyTime::min(), kNanosecond * -1), SteadyTime::min());
  EXPECT_EQ(Later(s0, kSecond), s0 + 1s);
  EXPECT_EQ(Later(WallNow(), Duration::Max()), WallTime::max());
  EXPECT_EQ(Between(SteadyTime::min(), SteadyTime::max()), Duration::Max());
  EXPECT_EQ(Between(SteadyTime::max(), SteadyTime::min()), Duration::Min());
  EXPECT_EQ(Between(s0, s0 + 3s), kSecond * 3);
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
