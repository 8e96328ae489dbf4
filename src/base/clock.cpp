#include "base/clock.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>
#include <type_traits>

namespace camdrv::base {

static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds> &&
                  std::is_same_v<SteadyTime::duration, std::chrono::nanoseconds>,
              "the clock's arithmetic counts nanoseconds");

namespace {

int64_t addSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

int64_t subSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

namespace clockdetail {

// A fake clock's time and the threads waiting on it. Waiters register the
// condition variable they wait on, so that moving the time wakes them; they
// remove it again under mu before they return, so mu keeps every registered
// one alive while the time is moved.
struct FakeState {
  struct Waiter {
    std::condition_variable* cv;
    bool wall;
    int64_t at;  // nanoseconds on the wall or the steady clock's scale
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a waiter came or the time moved
  int64_t wall = 0;                         // nanoseconds since 1970
  int64_t steady = 0;                       // nanoseconds of the steady clock's epoch
  bool retired = false;                     // taken out: its waiters go on on the next clock
  std::list<Waiter> waiters;

  // A wait for max() is for never: no time reaches it, and the time it has
  // left is the longest length there is.
  bool reached(bool isWall, int64_t at) const { return at != INT64_MAX && (isWall ? wall : steady) >= at; }
  int64_t left(const Waiter& w) const { return w.at == INT64_MAX ? INT64_MAX : subSat(w.at, w.wall ? wall : steady); }

  // With mu held, after the time moved. As on the real clocks, only a waiter
  // whose deadline its own clock has now reached wakes: a step of the wall
  // clock wakes no steady waiter, and a step back wakes no wall waiter.
  void wakeReached() {
    for (const Waiter& w : waiters) {
      if (reached(w.wall, w.at)) w.cv->notify_all();
    }
    changed.notify_all();
  }
  // With mu held, when taken out: every waiter goes on on the next clock.
  void wakeAll() {
    for (const Waiter& w : waiters) w.cv->notify_all();
    changed.notify_all();
  }
};

}  // namespace clockdetail

using clockdetail::FakeState;

namespace {

// A wake that moving the time sent between a waiter's look and its wait is
// lost; the waiter then looks at the time again after this long at the latest.
constexpr auto kFakeSlice = std::chrono::milliseconds(5);

// The clock that is in. The flag keeps the real clock's path to one atomic load.
std::atomic<bool> g_fake{false};
std::mutex g_mu;
std::shared_ptr<FakeState> g_state;

std::shared_ptr<FakeState> fake() {
  if (!g_fake.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> l(g_mu);
  return g_state;
}

int64_t nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t nanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The fake's part of a wait: the waiter is registered for as long as it
// waits, and it returns only when pred holds or its time is reached on its
// own clock, as a wait on the real clocks does. The slice only makes up for a
// wake lost between a look and the wait; it ends no wait by itself. False
// also when the fake was taken out: the wait goes on on the next clock.
enum class FakeWait { kPred, kReached, kRetired };

FakeWait fakeWait(FakeState& f, std::condition_variable& cv, std::unique_lock<std::mutex>& l, bool wall,
                  int64_t at, const std::function<bool()>& pred) {
  std::list<FakeState::Waiter>::iterator it;
  {
    std::lock_guard<std::mutex> g(f.mu);
    if (f.retired) return FakeWait::kRetired;
    if (f.reached(wall, at)) return FakeWait::kReached;
    it = f.waiters.insert(f.waiters.end(), FakeState::Waiter{&cv, wall, at});
    f.changed.notify_all();
  }
  for (;;) {
    cv.wait_for(l, kFakeSlice);
    const bool held = pred();
    std::lock_guard<std::mutex> g(f.mu);
    FakeWait out;
    if (held) {
      out = FakeWait::kPred;
    } else if (f.retired) {
      out = FakeWait::kRetired;
    } else if (f.reached(wall, at)) {
      out = FakeWait::kReached;
    } else {
      continue;
    }
    f.waiters.erase(it);
    return out;
  }
}

template <class T>
bool reached(T at) {
  if (auto f = fake()) {
    std::lock_guard<std::mutex> l(f->mu);
    return f->reached(std::is_same_v<T, WallTime>, nanos(at));
  }
  return T::clock::now() >= at;
}

template <class T>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, T at,
               const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    auto f = fake();
    if (!f) {
      if (at == T::max()) {
        cv.wait(l, pred);
        return true;
      }
      return cv.wait_until(l, at, pred);
    }
    switch (fakeWait(*f, cv, l, std::is_same_v<T, WallTime>, nanos(at), pred)) {
      case FakeWait::kPred:
        return true;
      case FakeWait::kReached:
        return pred();
      case FakeWait::kRetired:
        break;  // on the clock that is in now
    }
  }
}

template <class T>
void sleepUntil(T at) {
  if (!fake()) {
    if (at == T::max()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_until(at);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  waitUntil(cv, l, at, [] { return false; });
}

}  // namespace

WallTime WallNow() {
  if (auto f = fake()) {
    std::lock_guard<std::mutex> l(f->mu);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(f->wall)));
  }
  return std::chrono::system_clock::now();
}

SteadyTime SteadyNow() {
  if (auto f = fake()) {
    std::lock_guard<std::mutex> l(f->mu);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(f->steady)));
  }
  return std::chrono::steady_clock::now();
}

bool Reached(WallTime at) { return reached(at); }
bool Reached(SteadyTime at) { return reached(at); }

bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, WallTime at,
               const std::function<bool()>& pred) {
  return waitUntil(cv, l, at, pred);
}
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, SteadyTime at,
               const std::function<bool()>& pred) {
  return waitUntil(cv, l, at, pred);
}

void SleepUntil(WallTime at) { sleepUntil(at); }
void SleepUntil(SteadyTime at) { sleepUntil(at); }
void SleepFor(Duration d) { sleepUntil(Later(SteadyNow(), d)); }

SteadyTime Later(SteadyTime at, Duration d) {
  return SteadyTime(std::chrono::nanoseconds(addSat(nanos(at), d.ns)));
}
WallTime Later(WallTime at, Duration d) { return WallTime(std::chrono::nanoseconds(addSat(nanos(at), d.ns))); }

Duration Between(SteadyTime a, SteadyTime b) { return Duration(subSat(nanos(b), nanos(a))); }
Duration Between(WallTime a, WallTime b) { return Duration(subSat(nanos(b), nanos(a))); }

std::optional<WallTime> RealDeadline(SteadyTime at) {
  if (at == SteadyTime::max()) return std::nullopt;
  // Both readings here, at the hand-over: a step of the wall clock before it
  // changes nothing, and gRPC measures what is left from the real time now.
  const WallTime real = Later(std::chrono::system_clock::now(), Between(SteadyNow(), at));
  if (real == WallTime::max()) return std::nullopt;
  return real;
}

// ---- FakeClock ----

FakeClock::FakeClock() : FakeClock(Time::FromUnixNano(nanos(std::chrono::system_clock::now()))) {}

FakeClock::FakeClock(Time wall) : state_(std::make_shared<FakeState>()) {
  state_->wall = wall.UnixNano();
  state_->steady = nanos(std::chrono::steady_clock::now());
  std::lock_guard<std::mutex> l(g_mu);
  previous_ = g_state;
  g_state = state_;
  g_fake.store(true, std::memory_order_release);
}

FakeClock::~FakeClock() {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_state = previous_;
    g_fake.store(previous_ != nullptr, std::memory_order_release);
  }
  std::lock_guard<std::mutex> l(state_->mu);
  state_->retired = true;
  state_->wakeAll();
}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return Time::FromUnixNano(state_->wall);
}

void FakeClock::Advance(Duration d) {
  if (d.ns <= 0) return;
  std::lock_guard<std::mutex> l(state_->mu);
  state_->wall = addSat(state_->wall, d.ns);
  state_->steady = addSat(state_->steady, d.ns);
  state_->wakeReached();
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> l(state_->mu);
  const int64_t step = subSat(t.UnixNano(), state_->wall);
  state_->wall = t.UnixNano();
  if (step > 0) state_->steady = addSat(state_->steady, step);
  state_->wakeReached();
}

void FakeClock::Step(Duration d) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->wall = addSat(state_->wall, d.ns);
  state_->wakeReached();
}

bool FakeClock::AwaitWaiter(Duration d, Duration bound) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->changed.wait_for(l, std::chrono::nanoseconds(bound.ns), [&] {
    for (const auto& w : state_->waiters) {
      if (state_->left(w) == d.ns) return true;
    }
    return false;
  });
}

bool FakeClock::AwaitWaitersFor(size_t n, Duration d, Duration bound) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->changed.wait_for(l, std::chrono::nanoseconds(bound.ns), [&] {
    size_t found = 0;
    for (const auto& w : state_->waiters) {
      if (state_->left(w) == d.ns) ++found;
    }
    return found >= n;
  });
}

bool FakeClock::AwaitWaiters(size_t n, Duration bound) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->changed.wait_for(l, std::chrono::nanoseconds(bound.ns),
                                  [&] { return state_->waiters.size() >= n; });
}

}  // namespace camdrv::base
