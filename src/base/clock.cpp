#include "base/clock.h"

#include <atomic>
#include <list>
#include <thread>

namespace camdrv::base {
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

  bool reached(bool isWall, int64_t at) const { return (isWall ? wall : steady) >= at; }
  int64_t left(const Waiter& w) const { return w.at - (w.wall ? wall : steady); }

  // With mu held.
  void wakeAll() {
    for (const Waiter& w : waiters) w.cv->notify_all();
    changed.notify_all();
  }
};

}  // namespace clockdetail

using clockdetail::FakeState;

namespace {

// A wake that moving the time sent between a waiter's look and its wait is
// lost; the waiter then looks again after this long at the latest.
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

void fakeWait(FakeState& f, std::condition_variable& cv, std::unique_lock<std::mutex>& l, bool wall,
              int64_t at) {
  std::list<FakeState::Waiter>::iterator it;
  {
    std::lock_guard<std::mutex> g(f.mu);
    if (f.retired || f.reached(wall, at)) return;
    it = f.waiters.insert(f.waiters.end(), FakeState::Waiter{&cv, wall, at});
    f.changed.notify_all();
  }
  cv.wait_for(l, kFakeSlice);
  std::lock_guard<std::mutex> g(f.mu);
  f.waiters.erase(it);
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
void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, T at) {
  if (auto f = fake()) {
    fakeWait(*f, cv, l, std::is_same_v<T, WallTime>, nanos(at));
    return;
  }
  cv.wait_until(l, at);
}

template <class T>
void sleepUntil(T at) {
  if (!fake()) {
    std::this_thread::sleep_until(at);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  while (!reached(at)) waitUntil(cv, l, at);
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

void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, WallTime at) { waitUntil(cv, l, at); }
void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, SteadyTime at) {
  waitUntil(cv, l, at);
}

void SleepUntil(WallTime at) { sleepUntil(at); }
void SleepUntil(SteadyTime at) { sleepUntil(at); }
void SleepFor(Duration d) { sleepUntil(SteadyNow() + std::chrono::nanoseconds(d.ns)); }

WallTime RealDeadline(WallTime at) {
  if (!fake()) return at;
  return std::chrono::system_clock::now() + (at - WallNow());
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
  state_->wall += d.ns;
  state_->steady += d.ns;
  state_->wakeAll();
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> l(state_->mu);
  const int64_t step = t.UnixNano() - state_->wall;
  state_->wall = t.UnixNano();
  if (step > 0) state_->steady += step;
  state_->wakeAll();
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

bool FakeClock::AwaitWaiters(size_t n, Duration bound) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->changed.wait_for(l, std::chrono::nanoseconds(bound.ns),
                                  [&] { return state_->waiters.size() >= n; });
}

}  // namespace camdrv::base
