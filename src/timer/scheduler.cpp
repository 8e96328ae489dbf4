#include "timer/scheduler.h"

#include <limits>
#include <optional>
#include <type_traits>

#include "base/alarm.h"
#include "base/clock.h"

namespace camdrv::timer {

namespace {

// The first time origin + n * period (n >= 1) that is later than after, or
// nothing when the steady clock cannot hold it. In 128 bits: a difference of
// two times, a count of periods and their product all fit, whatever the times
// and the period (> 0) are.
std::optional<SteadyTime> NextOnGrid(SteadyTime origin, std::chrono::nanoseconds period, SteadyTime after) {
  using Count = SteadyTime::duration::rep;
  static_assert(std::is_same_v<SteadyTime::duration, std::chrono::nanoseconds>);
  const __int128 o = origin.time_since_epoch().count();
  const __int128 elapsed = static_cast<__int128>(after.time_since_epoch().count()) - o;
  const __int128 periods = elapsed < 0 ? 1 : elapsed / period.count() + 1;
  const __int128 at = o + periods * period.count();
  // The clock's last instant counts as out of reach too: no alarm ever waits for it.
  if (at >= std::numeric_limits<Count>::max()) return std::nullopt;
  return SteadyTime(std::chrono::nanoseconds(static_cast<Count>(at)));
}

}  // namespace

void Ticker::Stop() {
  if (auto s = scheduler_.lock()) s->stop(this);
}

std::shared_ptr<Scheduler> Scheduler::Default() {
  // Never destroyed: tickers may be stopped from any thread until _exit.
  static auto* s = new std::shared_ptr<Scheduler>(new Scheduler(false, SteadyTime()));
  return *s;
}

std::shared_ptr<Scheduler> Scheduler::Manual(SteadyTime start) {
  return std::shared_ptr<Scheduler>(new Scheduler(true, start));
}

Scheduler::Scheduler(bool manual, SteadyTime start) : manual_(manual), manualNow_(start) {}

Scheduler::~Scheduler() {
  std::lock_guard<std::mutex> l(mu_);
  if (alarm_ != 0) base::CancelAlarm(alarm_);
}

SteadyTime Scheduler::Now() const {
  if (!manual_) return base::SteadyNow();
  std::lock_guard<std::mutex> l(mu_);
  return manualNow_;
}

std::shared_ptr<Ticker> Scheduler::NewTicker(std::chrono::nanoseconds period, std::function<void()> fire) {
  std::shared_ptr<Ticker> t(new Ticker(period, Now(), std::move(fire)));
  t->scheduler_ = weak_from_this();
  std::lock_guard<std::mutex> l(mu_);
  ++live_;
  pushNext(t, t->origin_);
  if (!manual_ && !heap_.empty() && (alarm_ == 0 || heap_.top().when < alarmAt_)) armLocked();
  return t;
}

void Scheduler::pushNext(const std::shared_ptr<Ticker>& t, SteadyTime after) {
  if (std::optional<SteadyTime> at = NextOnGrid(t->origin_, t->period_, after)) heap_.push(Entry{*at, seq_++, t});
}

void Scheduler::stop(Ticker* t) {
  std::function<void()> drop;  // destroyed outside the lock: it may hold the last reference to a job
  std::lock_guard<std::mutex> l(mu_);
  if (!t->fire_) return;
  drop.swap(t->fire_);
  --live_;
  // The alarm was for this one's tick: it is set for the next live one.
  if (!manual_ && !heap_.empty() && !heap_.top().ticker->fire_) armLocked();
}

size_t Scheduler::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_;
}

void Scheduler::fireDue(SteadyTime now, std::unique_lock<std::mutex>& lock) {
  while (!heap_.empty() && heap_.top().when <= now) {
    Entry e = heap_.top();
    heap_.pop();
    Ticker& t = *e.ticker;
    if (!t.fire_) continue;  // stopped: its entry leaves the heap here
    // The next tick on the grid after now: the ticks missed meanwhile are dropped.
    pushNext(e.ticker, now);
    std::function<void()> fire = t.fire_;
    lock.unlock();
    fire();
    lock.lock();
  }
}

void Scheduler::RunUntil(SteadyTime t) {
  std::unique_lock<std::mutex> l(mu_);
  if (t > manualNow_) manualNow_ = t;
  fireDue(manualNow_, l);
}

void Scheduler::armLocked() {
  while (!heap_.empty() && !heap_.top().ticker->fire_) heap_.pop();  // stopped: no need to wait for its time
  if (alarm_ != 0) base::CancelAlarm(alarm_);
  alarm_ = 0;
  if (heap_.empty()) return;
  alarmAt_ = heap_.top().when;
  // A weak reference: the alarm never keeps a scheduler alive.
  alarm_ = base::SetAlarm(alarmAt_, [w = weak_from_this()] {
    if (auto s = w.lock()) s->onAlarm();
  });
}

void Scheduler::onAlarm() {
  std::unique_lock<std::mutex> l(mu_);
  fireDue(base::SteadyNow(), l);
  armLocked();
}

}  // namespace camdrv::timer
