#pragma once
// The schedule behind every Ticker of the process.
//
// A Ticker fires at its creation time plus 1, 2, 3 ... periods on the steady
// clock. Firing only calls the ticker's callback on the process's timing
// thread (base/alarm.h: one alarm stands for the earliest tick), which must
// return at once (the interval timer hands the work to the task pool), so a
// thousand tickers cost a heap entry each, and a slow job never delays
// another one's ticks. When the thread falls behind (a stopped process, a
// busy machine), the ticks that were missed are dropped: a ticker fires once
// for them and stays on its grid of whole periods.
//
// A tick time is the ticker's creation time on the steady clock plus whole
// periods, and the period may be anything up to the largest count of
// nanoseconds: a tick that the steady clock cannot hold never comes. Such a
// ticker has no entry and no alarm, so it costs nothing and never fires; every
// tick time is worked out so that no sum or product can overflow.
//
// The timing thread runs on the process clock (base/clock.h), so a fake clock
// drives the default scheduler too. Tests of the timer make a manual Scheduler
// instead: it has no thread, and RunUntil fires what is due at a time the test
// chooses on the test's own thread, so that every due tick has fired when it
// returns; with a fake clock a test could only wait for the timing thread to
// get round to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace camdrv::timer {

using SteadyTime = std::chrono::steady_clock::time_point;

class Scheduler;

// One periodic ticker. Stop is safe from any thread, also from its own
// callback, and never waits; after it returns the callback is not called again
// unless it is running at that moment.
class Ticker {
 public:
  void Stop();
  std::chrono::nanoseconds period() const { return period_; }

 private:
  friend class Scheduler;
  Ticker(std::chrono::nanoseconds period, SteadyTime origin, std::function<void()> fire)
      : period_(period), origin_(origin), fire_(std::move(fire)) {}

  const std::chrono::nanoseconds period_;
  const SteadyTime origin_;
  std::function<void()> fire_;  // cleared by Stop, under the scheduler's lock
  std::weak_ptr<Scheduler> scheduler_;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // The process-wide scheduler, on the timing thread (never destroyed: the
  // process leaves with _exit).
  static std::shared_ptr<Scheduler> Default();
  // A scheduler without a thread, driven by RunUntil (tests).
  static std::shared_ptr<Scheduler> Manual(SteadyTime start);

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // The scheduler's present time: the steady clock, or the manual time.
  SteadyTime Now() const;

  // A ticker that calls fire at Now() + 1, 2, 3 ... periods, as far as the
  // steady clock reaches. period > 0.
  std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds period, std::function<void()> fire);

  // Manual schedulers only: moves the time to t and fires every tick due by
  // then, each ticker at most once (the ticks it missed are dropped).
  void RunUntil(SteadyTime t);

  // Tickers not stopped yet (also those whose next tick is out of the clock's reach).
  size_t Size() const;

 private:
  struct Entry {
    SteadyTime when;
    uint64_t seq;  // keeps equal times in the order they were scheduled
    std::shared_ptr<Ticker> ticker;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  explicit Scheduler(bool manual, SteadyTime start);
  // With mu_ held: queues the ticker's first tick after `after`, unless the
  // steady clock cannot hold it.
  void pushNext(const std::shared_ptr<Ticker>& t, SteadyTime after);
  // The default scheduler's alarm went off: fires what is due, sets the next.
  void onAlarm();
  // With mu_ held: the alarm for the earliest tick that is still live, none
  // when there is no such tick.
  void armLocked();
  // Fires what is due at now; the lock is held on entry and on return.
  void fireDue(SteadyTime now, std::unique_lock<std::mutex>& lock);
  void stop(Ticker* t);
  friend class Ticker;

  const bool manual_;
  SteadyTime manualNow_;
  mutable std::mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  uint64_t seq_ = 0;
  size_t live_ = 0;
  uint64_t alarm_ = 0;  // the alarm set, 0 for none
  SteadyTime alarmAt_;
};

}  // namespace camdrv::timer
