#include "timer/scheduler.h"

#include "base/alarm.h"
#include "base/clock.h"

namespace camdrv::timer {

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
  heap_.push(Entry{t->origin_ + period, seq_++, t});
  ++live_;
  if (!manual_ && (alarm_ == 0 || heap_.top().when < alarmAt_)) armLocked();
  return t;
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
    auto periods = (now - t.origin_) / t.period_ + 1;
    heap_.push(Entry{t.origin_ + periods * t.period_, seq_++, e.ticker});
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
