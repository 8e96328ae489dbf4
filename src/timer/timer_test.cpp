#include "timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/panic.h"
#include "base/task_pool.h"
#include "logger/handler.h"
#include "support/logger_test_support.h"

namespace camdrv::timer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the jobs of a test did, shared with them (a run may outlive a failed test).
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  int inside = 0;
  int maxInside = 0;
  bool open = true;  // runs return at once while open; otherwise they wait for Release

  void Enter() {
    std::unique_lock<std::mutex> l(mu);
    ++started;
    maxInside = std::max(maxInside, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
    ++finished;
    cv.notify_all();
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu);
    open = false;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, seconds(30), [&] { return started >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, seconds(30), [&] { return finished >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> l(mu);
    return started;
  }
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = logger::SlogDefault();
    level_ = std::make_shared<logger::LevelVar>(logger::Level::Debug);
    logger::SetSlogDefault(std::make_shared<logger::Slog>(
        std::make_shared<logger::Handler>(logger::Form::JSON, sink_, level_)));
  }
  void TearDown() override {
    // Runs still finishing write their records here, never after the test.
    for (int i = 0; i < 1000; ++i) {
      if (base::DefaultPool().IdleWorkers() == base::DefaultPool().Workers()) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    logger::SetSlogDefault(old_);
  }

  // Moves the manual clock on by d and fires what is due.
  void Advance(std::chrono::nanoseconds d) {
    now_ += d;
    sched_->RunUntil(now_);
  }
  std::vector<std::string> Records(const std::string& msg) {
    std::vector<std::string> out;
    for (auto& r : sink_->Records()) {
      if (r.find("\"msg\":\"" + msg) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Waits until n records with this message are written.
  bool WaitRecords(const std::string& msg, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (Records(msg).size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<logger::testsupport::MemorySink> sink_ = std::make_shared<logger::testsupport::MemorySink>();
  std::shared_ptr<logger::LevelVar> level_;
  std::shared_ptr<const logger::Slog> old_;
  SteadyTime now_{seconds(1000)};
  std::shared_ptr<Scheduler> sched_ = Scheduler::Manual(now_);
};

TEST_F(TimerTest, RunsOncePerPeriodStartingOnePeriodAfterAdding) {
  Timer t(sched_);
  auto p = std::make_shared<Probe>();
  std::string id = t.AddFunc(seconds(1), [p] { p->Enter(); });
  auto p2 = std::make_shared<Probe>();
  std::string id2 = t.AddFunc(seconds(1), [p2] { p2->Enter(); });
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(id, id2);
  EXPECT_EQ(t.Len(), 2u);

  Advance(milliseconds(999));
  EXPECT_EQ(p->Started(), 0) << "never at once";
  Advance(milliseconds(1));
  ASSERT_TRUE(p->WaitFinished(1) && p2->WaitFinished(1));
  Advance(seconds(1));
  ASSERT_TRUE(p->WaitFinished(2) && p2->WaitFinished(2));
  Advance(seconds(1));
  ASSERT_TRUE(p->WaitFinished(3) && p2->WaitFinished(3));

  // Every record names its job; each of the three ticks ran each job once.
  ASSERT_TRUE(WaitRecords("do job", 6));
  int mine = 0;
  for (const auto& r : Records("do job")) {
    EXPECT_NE(r.find("\"level\":\"DEBUG\""), std::string::npos) << r;
    bool first = r.find("\"job\":\"" + id + "\"") != std::string::npos;
    EXPECT_TRUE(first || r.find("\"job\":\"" + id2 + "\"") != std::string::npos) << r;
    mine += first;
  }
  EXPECT_EQ(mine, 3);
  // Below debug, "do job" is not written.
  level_->Store(logger::Level::Info);
  size_t before = Records("do job").size();
  Advance(seconds(1));
  ASSERT_TRUE(p->WaitFinished(4) && p2->WaitFinished(4));
  EXPECT_EQ(Records("do job").size(), before);
}

TEST_F(TimerTest, ARunLongerThanThePeriodIsFollowedAtOnceAndNeverOverlapped) {
  Timer t(sched_);
  auto p = std::make_shared<Probe>();
  p->Hold();
  t.AddFunc(seconds(1), [p] { p->Enter(); });
  Advance(seconds(1));
  ASSERT_TRUE(p->WaitStarted(1));
  // Three ticks during the run: one waits, two are dropped.
  Advance(seconds(1));
  Advance(seconds(1));
  Advance(seconds(1));
  Advance(milliseconds(500));  // the run took 3.5 s
  EXPECT_EQ(p->Started(), 1);
  p->Release();
  ASSERT_TRUE(p->WaitFinished(2)) << "the waiting tick runs as soon as the first run ends";
  p->Hold();
  // No tick waits any more: nothing until the grid's next second.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(p->Started(), 2);
  Advance(milliseconds(500));
  ASSERT_TRUE(p->WaitStarted(3));
  p->Release();
  ASSERT_TRUE(p->WaitFinished(3));
  std::lock_guard<std::mutex> l(p->mu);
  EXPECT_EQ(p->maxInside, 1);
}

TEST_F(TimerTest, ARaisedFailureIsLoggedAtEveryTickAndTheJobGoesOn) {
  Timer t(sched_);
  std::string idErr = t.AddFunc(seconds(1), [] { base::Raise(base::Value(base::New("camera gone"))); });
  std::string idText = t.AddFunc(seconds(1), [] { base::Raise(base::Value("plain text")); });
  for (int i = 1; i <= 3; ++i) {
    Advance(seconds(1));
    ASSERT_TRUE(WaitRecords("job panic:", 2 * i)) << i;
  }
  int errs = 0, texts = 0;
  for (const auto& r : Records("job panic:")) {
    EXPECT_NE(r.find("\"level\":\"ERROR\""), std::string::npos) << r;
    if (r.find("\"msg\":\"job panic:camera gone\\n") != std::string::npos) {
      // The stack of the point of recovery follows the text, frame by frame.
      EXPECT_NE(r.find(".cpp:"), std::string::npos) << r;
      EXPECT_NE(r.find("\"job\":\"" + idErr + "\""), std::string::npos) << r;
      ++errs;
    } else if (r.find("\"msg\":\"job panic:plain text\"") != std::string::npos) {
      EXPECT_NE(r.find("\"job\":\"" + idText + "\""), std::string::npos) << r;
      ++texts;
    } else {
      ADD_FAILURE() << r;
    }
    EXPECT_EQ(r.find("\"module\""), std::string::npos) << "no context fields: " << r;
  }
  EXPECT_EQ(errs, 3);
  EXPECT_EQ(texts, 3);
  EXPECT_EQ(t.Len(), 2u);
}

TEST_F(TimerTest, ClearDuringARunReturnsAtOnceAndTheJobEndsAfterIt) {
  Timer t(sched_);
  auto p = std::make_shared<Probe>();
  auto idle = std::make_shared<Probe>();
  p->Hold();
  std::string busy = t.AddFunc(seconds(1), [p] { p->Enter(); });
  std::string quiet = t.AddFunc(seconds(7), [idle] { idle->Enter(); });
  Advance(seconds(1));
  ASSERT_TRUE(p->WaitStarted(1));
  Advance(seconds(1));  // a tick waits behind the run

  t.Clear();  // must not wait for the blocked run
  EXPECT_EQ(t.Len(), 0u);
  ASSERT_TRUE(WaitRecords("stop job", 1));
  EXPECT_NE(Records("stop job")[0].find(quiet), std::string::npos) << "the idle job ends at once";
  EXPECT_EQ(Records("stop job").size(), 1u);

  p->Release();
  ASSERT_TRUE(WaitRecords("stop job", 2));
  auto stops = Records("stop job");
  EXPECT_NE(stops[1].find("\"job\":\"" + busy + "\""), std::string::npos) << stops[1];
  EXPECT_NE(stops[1].find("\"level\":\"INFO\""), std::string::npos) << stops[1];
  Advance(seconds(10));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LE(p->Started(), 2) << "at most the tick that was waiting";
  EXPECT_EQ(idle->Started(), 0);
  EXPECT_EQ(Records("stop job").size(), 2u);
  EXPECT_EQ(sched_->Size(), 0u);
}

TEST_F(TimerTest, NonPositivePeriodsAreRefusedAndNothingIsStored) {
  Timer t(sched_);
  for (auto period : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-3)}) {
    auto p = base::Recover([&] { t.AddFunc(period, [] {}); });
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->value.kind(), base::Kind::Error);
    EXPECT_NE(p->value.AsError().Message().find("non-positive"), std::string::npos) << p->value.AsError().Message();
  }
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_EQ(sched_->Size(), 0u);
}

TEST_F(TimerTest, RemoveStopsOneJobAndIgnoresUnknownIds) {
  Timer t(sched_);
  auto a = std::make_shared<Probe>();
  auto b = std::make_shared<Probe>();
  std::string ida = t.AddFunc(seconds(1), [a] { a->Enter(); });
  t.AddFunc(seconds(1), [b] { b->Enter(); });
  t.Remove("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(t.Len(), 2u);
  t.Remove(ida);
  EXPECT_EQ(t.Len(), 1u);
  Advance(seconds(1));
  ASSERT_TRUE(b->WaitFinished(1));
  EXPECT_EQ(a->Started(), 0);
}

TEST_F(TimerTest, AsynchronousRunsLastUntilTheirHandleIsGone) {
  Timer t(sched_);
  std::mutex mu;
  std::vector<timer::Run> held;
  std::atomic<int> runs{0};
  t.AddAsyncFunc(seconds(1), [&](timer::Run r) {
    ++runs;
    std::lock_guard<std::mutex> l(mu);
    held.push_back(std::move(r));
  });
  Advance(seconds(1));
  for (int i = 0; i < 30000 && runs < 1; ++i) std::this_thread::sleep_for(milliseconds(1));
  Advance(seconds(1));
  Advance(seconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.load(), 1) << "the run is still going: the ticks wait";
  std::vector<timer::Run> done;
  {
    std::lock_guard<std::mutex> l(mu);
    held.swap(done);
  }
  bool guarded = false;
  done[0].Guard([&] { guarded = true; });
  done[0].Guard([] { base::Raise(base::Value("late failure")); });
  EXPECT_TRUE(guarded);
  ASSERT_TRUE(WaitRecords("job panic:late failure", 1));
  done.clear();  // the run ends: the waiting tick starts the next one
  for (int i = 0; i < 30000 && runs < 2; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(runs.load(), 2);
  t.Clear();
  std::lock_guard<std::mutex> l(mu);
  held.clear();
}

// Intervals of every magnitude, in seconds as a configuration gives them, on
// the real timing thread and a fake clock: those below one second are
// refused, every other one is scheduled, and those whose first tick the
// steady clock cannot reach never run and keep the timing thread free for
// the rest of what it serves (another job's ticks, a context's deadline).
TEST_F(TimerTest, IntervalsOfEveryMagnitudeOnTheTimingThread) {
  base::FakeClock clock;
  Timer t;
  struct Case {
    double seconds;
    bool refused;
  };
  const Case cases[] = {{0.5, true},         {-1, true},          {-1e10, true},
                        {-1e300, true},      {1, false},          {9223372000, false},
                        {9223372036, false}, {1e12, false},       {1e300, false}};
  std::vector<std::pair<double, std::shared_ptr<Probe>>> jobs;
  for (const Case& c : cases) {
    auto p = std::make_shared<Probe>();
    auto raised = base::Recover([&] { t.AddFunc(WholeSeconds(c.seconds), [p] { p->Enter(); }); });
    EXPECT_EQ(raised.has_value(), c.refused) << c.seconds;
    if (raised) {
      EXPECT_NE(raised->value.AsError().Message().find("non-positive"), std::string::npos) << c.seconds;
    }
    if (!c.refused) jobs.emplace_back(c.seconds, p);
  }
  EXPECT_EQ(t.Len(), 5u);
  EXPECT_EQ(WholeSeconds(9223372036.9), seconds(9223372036));
  EXPECT_EQ(WholeSeconds(9223372037), std::chrono::nanoseconds::max());
  EXPECT_EQ(WholeSeconds(std::nan("")), std::chrono::nanoseconds(0));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::kSecond * 3 + base::kMillisecond * 500);
  std::atomic<int> deadline{0};
  base::Subscription sub = ctx.OnDone([&] { ++deadline; });
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(base::kSecond);
    ASSERT_TRUE(jobs[0].second->WaitFinished(i)) << "tick " << i;
  }
  clock.Advance(base::kMillisecond * 500);
  for (int i = 0; i < 3000 && deadline == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(deadline.load(), 1) << "the deadline's alarm ran on the timing thread";
  EXPECT_EQ(jobs[0].second->Started(), 3);
  for (size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].second->Started(), 0) << jobs[i].first;
  cancel();
  t.Clear();
  ASSERT_TRUE(WaitRecords("stop job", 5));
}

// A pool that can start no thread: each tick's run is lost with one record,
// never done on the thread that ticks, and a stop that comes while the run
// is being handed over finds no lock of the job held.
TEST_F(TimerTest, WithoutATaskEachTickIsLostWithOneRecordAndNothingRunsInline) {
  std::function<void()> during;  // runs while the pool is asked for a thread
  base::TaskPool::Options o;
  o.start_thread = [&](std::function<void()>) {
    if (during) during();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  base::TaskPool pool(o);
  Timer t(sched_, pool);
  std::atomic<int> ran{0};
  std::string blocking = t.AddFunc(seconds(1), [&] { ++ran; });
  std::string async = t.AddAsyncFunc(seconds(1), [&](timer::Run) { ++ran; });
  const std::string lost = "job run not started: no task available";

  Advance(seconds(1));  // the ticks come on this thread
  EXPECT_EQ(ran.load(), 0);
  ASSERT_EQ(Records(lost).size(), 2u);
  for (const auto& r : Records(lost)) {
    EXPECT_NE(r.find("\"level\":\"ERROR\""), std::string::npos) << r;
    EXPECT_NE(r.find("no thread to be had"), std::string::npos) << r;
    bool mine = r.find("\"job\":\"" + blocking + "\"") != std::string::npos ||
                r.find("\"job\":\"" + async + "\"") != std::string::npos;
    EXPECT_TRUE(mine) << r;
  }
  Advance(seconds(1));
  EXPECT_EQ(Records(lost).size(), 4u) << "the next tick tries again, and is lost again";

  // The jobs are stopped from inside the first hand-over of the next tick.
  during = [&] { t.Clear(); };
  Advance(seconds(1));
  EXPECT_EQ(Records(lost).size(), 5u) << "the second job was stopped before its tick";
  EXPECT_EQ(Records("stop job").size(), 2u);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(sched_->Size(), 0u);
}

// A step handed on with Run::Spawn when no task can be had: it does not run,
// the run ends with one record, and the job's next tick runs again.
TEST_F(TimerTest, AStepThatGetsNoTaskEndsTheRunWithOneRecord) {
  std::atomic<bool> refuse{false};
  base::TaskPool::Options o;
  o.idle_timeout = base::Duration(0);  // a worker leaves as soon as it has nothing to do
  o.start_thread = [&](std::function<void()> entry) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(entry)).detach();
  };
  base::TaskPool pool(o);
  Timer t(sched_, pool);
  std::mutex mu;
  std::vector<timer::Run> held;
  std::atomic<int> runs{0};
  t.AddAsyncFunc(seconds(1), [&](timer::Run r) {
    std::lock_guard<std::mutex> l(mu);
    held.push_back(std::move(r));
    ++runs;
  });
  Advance(seconds(1));
  for (int i = 0; i < 3000 && (runs < 1 || pool.Workers() > 0); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(pool.Workers(), 0u);
  refuse = true;
  timer::Run run = [&] {
    std::lock_guard<std::mutex> l(mu);
    timer::Run r = held.back();
    held.clear();
    return r;
  }();
  bool stepRan = false;
  run.Spawn([&] { stepRan = true; });
  EXPECT_FALSE(stepRan);
  auto notFinished = Records("job run not finished: no task available");
  ASSERT_EQ(notFinished.size(), 1u);
  EXPECT_NE(notFinished[0].find("no thread to be had"), std::string::npos) << notFinished[0];
  Advance(seconds(1));  // a tick during the run waits for it
  refuse = false;
  { timer::Run gone = std::move(run); }  // the run ends: the waiting tick's run starts
  for (int i = 0; i < 3000 && runs < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(runs.load(), 2);
  t.Clear();
  std::lock_guard<std::mutex> l(mu);
  held.clear();
}

// The real timing thread: a run that blocks holds up no other job.
TEST_F(TimerTest, ABlockedRunDelaysNoOtherJob) {
  Timer t;
  auto blocked = std::make_shared<Probe>();
  auto other = std::make_shared<Probe>();
  blocked->Hold();
  t.AddFunc(milliseconds(20), [blocked] { blocked->Enter(); });
  ASSERT_TRUE(blocked->WaitStarted(1));
  t.AddFunc(milliseconds(20), [other] { other->Enter(); });
  EXPECT_TRUE(other->WaitFinished(5));
  EXPECT_EQ(blocked->Started(), 1);
  t.Clear();
  blocked->Release();
  // Both jobs have ended before the test's logger goes away.
  ASSERT_TRUE(WaitRecords("stop job", 2));
}

}  // namespace
}  // namespace camdrv::timer
