#include "timer/scheduler.h"

#include <pthread.h>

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

Scheduler::Scheduler(bool manual, SteadyTime start) : manual_(manual), manualNow_(start) {
  if (!manual_) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "camdrv-timer");
      loop();
    });
  }
}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SteadyTime Scheduler::Now() const {
  if (!manual_) return base::SteadyNow();
  std::lock_guard<std::mutex> l(mu_);
  return manualNow_;
}

std::shared_ptr<Ticker> Scheduler::NewTicker(std::chrono::nanoseconds period, std::function<void()> fire) {
  std::shared_ptr<Ticker> t(new Ticker(period, Now(), std::move(fire)));
  t->scheduler_ = weak_from_this();
  bool first;
  {
    std::lock_guard<std::mutex> l(mu_);
    first = heap_.empty() || t->origin_ + period < heap_.top().when;
    heap_.push(Entry{t->origin_ + period, seq_++, t});
    ++live_;
  }
  if (first) cv_.notify_all();
  return t;
}

void Scheduler::stop(Ticker* t) {
  std::function<void()> drop;  // destroyed outside the lock: it may hold the last reference to a job
  std::lock_guard<std::mutex> l(mu_);
  if (!t->fire_) return;
  drop.swap(t->fire_);
  --live_;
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

void Scheduler::loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!quit_) {
    if (heap_.empty()) {
      cv_.wait(l);
      continue;
    }
    if (!heap_.top().ticker->fire_) {
      heap_.pop();  // stopped: no need to wait for its time
      continue;
    }
    SteadyTime next = heap_.top().when;
    if (!base::Reached(next)) {
      base::WaitUntil(cv_, l, next);
      continue;  // woken early by a new ticker, or the time has come: look again
    }
    fireDue(base::SteadyNow(), l);
  }
}

}  // namespace camdrv::timer
