#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>
#include <algorithm>
#include <pthread.h>
#include <time.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/panic.h"

namespace camdrv::base {
namespace {

using std::chrono::seconds;

// Waits (bounded, so a broken pool fails instead of hanging) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A count that tasks raise and tests wait on.
class Gate {
 public:
  void Arrive() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, seconds(20), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A burst of n tasks that each hold their worker until all n have started,
// so that the pool must have a worker for every one at once. What it saw:
// every Go took its task, all started, the pool's workers while all were
// held, and all finished once released.
struct Burst {
  bool handed = false;
  bool started = false;
  size_t workers = 0;
  bool finished = false;
};
Burst RunHeldBurst(TaskPool& pool, int n) {
  // Shared with the tasks, which may outlive a failed wait.
  struct State {
    Gate started, release;
    std::atomic<int> finished{0};
  };
  auto st = std::make_shared<State>();
  Burst r;
  int handed = 0;
  while (handed < n && !pool.Spawn([st] {
    st->started.Arrive();
    st->release.WaitFor(1);
    st->finished.fetch_add(1);
  })) {
    ++handed;
  }
  r.handed = handed == n;
  r.started = r.handed && st->started.WaitFor(n);
  r.workers = pool.Workers();
  st->release.Arrive();
  r.finished = Eventually([&] { return st->finished.load() == handed; });
  return r;
}

TEST(TaskPool, ManyConcurrentTasksAllRun) {
  constexpr int kTasks = 64;
  TaskPool pool;
  // From no worker at all, the pool must grow to one worker per task.
  const Burst b = RunHeldBurst(pool, kTasks);
  ASSERT_TRUE(b.handed);
  ASSERT_TRUE(b.started);
  EXPECT_EQ(b.workers, static_cast<size_t>(kTasks));
  ASSERT_TRUE(b.finished);
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == kTasks; }));
}

TEST(TaskPool, IdleWorkersAreReused) {
  TaskPool pool;
  std::thread::id first, second;
  Gate done;
  ASSERT_FALSE(pool.Spawn([&] {
    first = std::this_thread::get_id();
    done.Arrive();
  }));
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(pool.Spawn([&] {
      second = std::this_thread::get_id();
      done.Arrive();
    }));
    ASSERT_TRUE(done.WaitFor(2 + i));
    ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
  }
  EXPECT_EQ(second, first);
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(TaskPool, ABurstIsTakenByTheIdleWorkersAtOnce) {
  // The caller wakes at most one sleeper; each worker that takes a task
  // wakes the next while more wait. Every task of the burst must start while
  // all of them hold their workers, and none needs a new thread.
  constexpr int kTasks = 16;
  TaskPool pool;
  const Burst grow = RunHeldBurst(pool, kTasks);
  ASSERT_TRUE(grow.handed);
  ASSERT_TRUE(grow.started);
  ASSERT_TRUE(grow.finished);
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == kTasks; }));

  for (int round = 0; round < 3; ++round) {
    const Burst b = RunHeldBurst(pool, kTasks);
    ASSERT_TRUE(b.handed);
    EXPECT_TRUE(b.started) << "round " << round;
    EXPECT_EQ(b.workers, static_cast<size_t>(kTasks));
    ASSERT_TRUE(b.finished);
    ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == kTasks; }));
  }
}

TEST(TaskPool, IdleWorkersLeaveAfterTheTimeout) {
  TaskPool::Options opt;
  opt.idle_timeout = kMillisecond * 20;
  TaskPool pool(std::move(opt));
  Gate done;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool.Spawn([&] { done.Arrive(); }));
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  // A pool whose workers all left grows again.
  ASSERT_FALSE(pool.Spawn([&] { done.Arrive(); }));
  EXPECT_TRUE(done.WaitFor(5));
}

TEST(TaskPool, RaisingTasksAreReportedAndThePoolGoesOn) {
  TaskPool pool;
  testing::internal::CaptureStderr();
  ASSERT_FALSE(pool.Spawn([] { throw std::runtime_error("disk on fire"); }));
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
  ASSERT_FALSE(pool.Spawn([] { Raise(Value(New("bad\nstate"))); }));
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
  ASSERT_FALSE(pool.Spawn([] { throw 42; }));
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "task pool: a task panicked: disk on fire\n"
            "task pool: a task panicked: bad state\n"
            "task pool: a task panicked: unknown exception\n");

  Gate done;
  ASSERT_FALSE(pool.Spawn([&] { done.Arrive(); }));
  EXPECT_TRUE(done.WaitFor(1));
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(TaskPool, ThreadThatCannotStartIsAnError) {
  std::atomic<int> failures_left{2};
  TaskPool::Options opt;
  opt.start_thread = [&](std::function<void()> entry) {
    if (failures_left.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(entry)).detach();
  };
  TaskPool pool(std::move(opt));
  std::atomic<int> ran{0};
  const Error refused = pool.Spawn([&] { ran.fetch_add(1); });
  EXPECT_TRUE(Is(refused, ErrNoThread));
  EXPECT_EQ(refused.Message(), "no thread to be had: Resource temporarily unavailable");
  EXPECT_TRUE(Is(pool.Spawn([&] { ran.fetch_add(1); }), ErrNoThread));
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_FALSE(pool.Spawn([&] { ran.fetch_add(1); }));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
  EXPECT_EQ(ran.load(), 1);  // the refused tasks never ran
}

TEST(TaskPool, ClosingRunsTheTasksHandedOver) {
  std::atomic<int> ran{0};
  {
    TaskPool pool;
    for (int i = 0; i < 16; ++i) {
      ASSERT_FALSE(pool.Spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ran.fetch_add(1);
      }));
    }
  }
  EXPECT_EQ(ran.load(), 16);
}

TEST(TaskPool, EmptyFunctionIsRefused) {
  TaskPool pool;
  EXPECT_TRUE(pool.Spawn(nullptr));
  EXPECT_EQ(pool.Workers(), 0u);
}

TEST(TaskPool, DefaultPoolIsSharedAndRuns) {
  EXPECT_EQ(&DefaultPool(), &DefaultPool());
  Gate done;
  ASSERT_FALSE(DefaultPool().Spawn([&] { done.Arrive(); }));
  EXPECT_TRUE(done.WaitFor(1));
}

}  // namespace
}  // namespace camdrv::base

namespace camdrv::base {
namespace {

TEST(TaskLaneTest, AtMostWidthTasksRunAtOnceAndEveryTaskRuns) {
  TaskPool pool;
  TaskLane lane(3, kHour, pool);  // no task ever counts as stalled
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, done = 0;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(lane.Spawn([&] {
      {
        std::lock_guard<std::mutex> l(mu);
        most = std::max(most, ++inside);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard<std::mutex> l(mu);
      --inside;
      ++done;
      cv.notify_all();
    }));
  }
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done == kTasks; }));
  EXPECT_LE(most, 3) << "a burst takes the lane's width of workers, not one each";
}

TEST(TaskLaneTest, AWidthOfOneKeepsTheOrder) {
  TaskPool pool;
  TaskLane lane(1, kHour, pool);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(lane.Spawn([&, i] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(i);
      ++done;
    }));
  }
  for (int i = 0; i < 6000 && done < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// Tasks that block stop counting against the width once they have run for
// the stall time (on the process clock, here a fake one): the tasks behind
// them run on drains of their own, and the lane shrinks back as the blocked
// ones end.
TEST(TaskLaneTest, TasksThatStallGiveTheirPlaceToTheTasksBehind) {
  FakeClock clock;
  TaskPool pool;
  TaskLane lane(2, kMillisecond, pool);
  // Shared with the tasks, which may outlive a failed wait.
  struct State {
    Gate entered, release, quick;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(lane.Spawn([st] {
      st->entered.Arrive();
      st->release.WaitFor(1);
    }));
  }
  ASSERT_TRUE(st->entered.WaitFor(2));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(lane.Spawn([st] { st->quick.Arrive(); }));
  EXPECT_EQ(lane.Drains(), 2u) << "nothing has stalled yet: the width holds";
  // Both blocked tasks reach the stall time together: the lane's width of
  // new drains takes the tasks behind them.
  clock.Advance(kMillisecond);
  ASSERT_TRUE(st->quick.WaitFor(6));
  EXPECT_TRUE(Eventually([&] { return lane.Drains() == 2; })) << "the drains that ran out of tasks ended";
  // The blocked tasks keep their drains only until they end.
  st->release.Arrive();
  EXPECT_TRUE(Eventually([&] { return lane.Drains() == 0; }));
  // Ten tasks that all block: each stall lets the width's worth more begin.
  auto more = std::make_shared<State>();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(lane.Spawn([more] {
      more->entered.Arrive();
      more->release.WaitFor(1);
    }));
  }
  for (int begun = 2; begun <= 10; begun += 2) {
    ASSERT_TRUE(more->entered.WaitFor(begun)) << begun;
    EXPECT_EQ(lane.Drains(), static_cast<size_t>(begun));
    clock.Advance(kMillisecond);
  }
  more->release.Arrive();
  EXPECT_TRUE(Eventually([&] { return lane.Drains() == 0; }));
}

// A lane whose tasks keep ending keeps its width, even with a task that has
// run for longer than the stall time: only a lane that gets nowhere grows.
TEST(TaskLaneTest, ALaneThatGetsOnKeepsItsWidth) {
  FakeClock clock;
  TaskPool pool;
  TaskLane lane(2, kMillisecond, pool);
  struct State {
    Gate entered, release, quick;
  };
  auto st = std::make_shared<State>();
  auto blocked = [st] {
    st->entered.Arrive();
    st->release.WaitFor(1);
  };
  ASSERT_FALSE(lane.Spawn(blocked));
  ASSERT_TRUE(st->entered.WaitFor(1));
  clock.Advance(kMicrosecond * 500);
  ASSERT_FALSE(lane.Spawn([st] { st->quick.Arrive(); }));
  // A task ended half the stall time ago (its drain noted the end, then left).
  ASSERT_TRUE(st->quick.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return lane.Drains() == 1; }));
  clock.Advance(kMicrosecond * 500);  // the first task has run for the stall time
  ASSERT_FALSE(lane.Spawn(blocked));
  ASSERT_FALSE(lane.Spawn(blocked));
  EXPECT_EQ(lane.Drains(), 2u) << "the first task still counts: the third waits its turn";
  ASSERT_TRUE(st->entered.WaitFor(2));
  // Nothing ends from now on: once the stall time has passed, the tasks that
  // ran that long give their places.
  clock.Advance(kMillisecond);
  ASSERT_TRUE(st->entered.WaitFor(3));
  st->release.Arrive();
  EXPECT_TRUE(Eventually([&] { return lane.Drains() == 0; }));
}

TEST(TaskLaneTest, WithoutWorkersTheTaskIsRefusedAndNeverRunsOnTheCaller) {
  // The caller may be a thread that other work waits on: a refused task is
  // the caller's error to answer, and the lane keeps nothing of it.
  std::atomic<bool> refuse{true};
  TaskPool::Options o;
  o.start_thread = [&](std::function<void()> entry) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(entry)).detach();
  };
  TaskPool pool(o);
  TaskLane lane(2, kHour, pool);
  std::atomic<int> ran{0};
  EXPECT_TRUE(Is(lane.Spawn([&] { ran.fetch_add(1); }), ErrNoThread));
  EXPECT_TRUE(Is(lane.Spawn([&] { ran.fetch_add(10); }), ErrNoThread));
  EXPECT_EQ(ran.load(), 0);
  refuse = false;
  EXPECT_FALSE(lane.Spawn([&] { ran.fetch_add(100); }));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 100; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 100) << "a refused task must not run later";
}

}  // namespace
}  // namespace camdrv::base

namespace camdrv::base {
namespace {

// CPU time of a thread (by its clock id) in microseconds.
int64_t ThreadCpuMicros(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The CPU a worker burns after its task, while nothing more comes: a request's worker looks for
// the next one for the spin time, but a lane's drain, whose work comes in bursts far apart, sleeps
// at once. (Only the sleeping side is asked: how much CPU a spinning worker gets depends on the
// machine's load.)
TEST(TaskPool, ALanesDrainDoesNotSpinAfterwards) {
  TaskPool::Options o;
  o.spin = kSecond * 2;
  TaskPool pool(o);
  TaskLane lane(1, kSecond, pool);
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  clockid_t worker{};
  ASSERT_FALSE(lane.Spawn([&] {
    std::lock_guard lk(mu);
    pthread_getcpuclockid(pthread_self(), &worker);
    ran = true;
    cv.notify_all();
  }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return ran; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t before = ThreadCpuMicros(worker);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t burnt = ThreadCpuMicros(worker) - before;
  // A sleeping worker burns nothing; one spinning for its two seconds, on an idle machine, nearly
  // all of the half second.
  EXPECT_LT(burnt, 25000) << burnt << " us";
}

}  // namespace
}  // namespace camdrv::base
