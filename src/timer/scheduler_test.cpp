#include "timer/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace camdrv::timer {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(SchedulerTest, TicksStayOnTheGridAndMissedTicksAreDropped) {
  SteadyTime t0{seconds(100)};
  auto s = Scheduler::Manual(t0);
  std::vector<SteadyTime> fired;
  auto t = s->NewTicker(seconds(10), [&] { fired.push_back(s->Now()); });
  s->RunUntil(t0 + seconds(9));
  EXPECT_TRUE(fired.empty()) << "nothing before one whole period";
  s->RunUntil(t0 + seconds(10));
  ASSERT_EQ(fired.size(), 1u);
  // Three periods pass at once: one tick for them, and the next stays on the grid.
  s->RunUntil(t0 + seconds(45));
  EXPECT_EQ(fired.size(), 2u);
  s->RunUntil(t0 + seconds(49));
  EXPECT_EQ(fired.size(), 2u);
  s->RunUntil(t0 + seconds(50));
  EXPECT_EQ(fired.size(), 3u);
  t->Stop();
  s->RunUntil(t0 + seconds(100));
  EXPECT_EQ(fired.size(), 3u) << "a stopped ticker never fires again";
  EXPECT_EQ(s->Size(), 0u);
}

// At the ends of the steady clock's range: a tick time that the clock cannot
// hold never comes, and nothing on the way to it overflows.
TEST(SchedulerTest, TicksBeyondTheClocksReachNeverComeAndNothingOverflows) {
  const SteadyTime max = SteadyTime::max();
  const SteadyTime t0 = max - seconds(10);
  auto s = Scheduler::Manual(t0);
  int second = 0, longest = 0, farOff = 0;
  auto a = s->NewTicker(seconds(1), [&] { ++second; });
  auto b = s->NewTicker(nanoseconds::max(), [&] { ++longest; });
  auto c = s->NewTicker(seconds(9223372000), [&] { ++farOff; });
  s->RunUntil(t0 + seconds(1));
  EXPECT_EQ(second, 1);
  s->RunUntil(t0 + seconds(9));
  EXPECT_EQ(second, 2) << "the ticks missed meanwhile are dropped";
  // t0 + 10 s is the clock's last instant: a tick there never comes either.
  s->RunUntil(max);
  s->RunUntil(max);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(longest + farOff, 0);
  EXPECT_EQ(s->Size(), 3u) << "not stopped, only out of reach";
  a->Stop();
  b->Stop();
  c->Stop();
  EXPECT_EQ(s->Size(), 0u);

  // From the clock's first instant to its last: the time between is more
  // than a count of nanoseconds holds.
  auto early = Scheduler::Manual(SteadyTime::min());
  int fired = 0;
  auto d = early->NewTicker(nanoseconds(1), [&] { ++fired; });
  early->RunUntil(max - seconds(1));
  EXPECT_EQ(fired, 1) << "once for all the ticks it missed";
  early->RunUntil(max);
  EXPECT_EQ(fired, 2);
  early->RunUntil(max);
  EXPECT_EQ(fired, 2) << "the next tick would be past the last instant";
  d->Stop();
}

TEST(SchedulerTest, TickersFireInTimeOrderAndMayStopThemselves) {
  SteadyTime t0{seconds(1)};
  auto s = Scheduler::Manual(t0);
  std::vector<int> order;
  std::shared_ptr<Ticker> self;
  auto a = s->NewTicker(seconds(3), [&] { order.push_back(3); });
  auto b = s->NewTicker(seconds(2), [&] { order.push_back(2); });
  self = s->NewTicker(seconds(1), [&] {
    order.push_back(1);
    self->Stop();
  });
  s->RunUntil(t0 + seconds(1));
  s->RunUntil(t0 + seconds(2));
  s->RunUntil(t0 + seconds(3));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s->Size(), 2u);
}

TEST(SchedulerTest, TheTimingThreadFiresRealTickers) {
  // Shared with the callback, which may still be running when Stop returns.
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto c = std::make_shared<Count>();
  auto t = Scheduler::Default()->NewTicker(std::chrono::milliseconds(5), [c] {
    std::lock_guard<std::mutex> l(c->mu);
    ++c->n;
    c->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(c->mu);
  EXPECT_TRUE(c->cv.wait_for(l, seconds(30), [&] { return c->n >= 3; }));
  l.unlock();
  t->Stop();
}

// The timing thread is on the process clock: a fake clock moves its tickers.
TEST(SchedulerTest, TheTimingThreadFollowsAFakeClock) {
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  base::FakeClock clock;
  auto c = std::make_shared<Count>();
  auto t = Scheduler::Default()->NewTicker(std::chrono::hours(1), [c] {
    std::lock_guard<std::mutex> l(c->mu);
    ++c->n;
    c->cv.notify_all();
  });
  ASSERT_TRUE(clock.AwaitWaiter(base::kHour));
  clock.Advance(base::kHour - base::kSecond);
  ASSERT_TRUE(clock.AwaitWaiter(base::kSecond)) << "waiting for the last second";
  {
    std::lock_guard<std::mutex> l(c->mu);
    EXPECT_EQ(c->n, 0);
  }
  clock.Advance(base::kSecond);
  std::unique_lock<std::mutex> l(c->mu);
  EXPECT_TRUE(c->cv.wait_for(l, seconds(30), [&] { return c->n >= 1; }));
  l.unlock();
  t->Stop();
}

}  // namespace
}  // namespace camdrv::timer
