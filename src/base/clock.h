#pragma once
// The process's one clock: wall time, steady time, and every pause or wait
// with a deadline that a timing rule of the process rests on (context
// deadlines and sleeps, the session's health check and reconnect pauses, the
// time stamps of data points and log records, the rotating log file, the
// interval timer's thread).
//
// The real clock is the default. A test installs a FakeClock: its time stands
// still until the test moves it, and every waiter whose deadline the new time
// has reached wakes, so that rules measured in seconds run at once and the
// same way on every machine.
//
// The waits follow the standard library's: WaitUntil may return early (a
// notification, a spurious wake, a clock put in or taken out), so callers
// look at their condition and at Now again, or use the form with a predicate.
// A deadline handed to a library that keeps its own time (gRPC) goes through
// RealDeadline.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/duration.h"
#include "base/time.h"

namespace camdrv::base {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

WallTime WallNow();
SteadyTime SteadyNow();

// l holds cv's mutex on entry and on return.
void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, WallTime at);
void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, SteadyTime at);

// The clock's time is at or past at.
bool Reached(WallTime at);
bool Reached(SteadyTime at);

// True when pred holds, false when the clock reached at first.
template <class At, class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, At at, Pred pred) {
  while (!pred()) {
    if (Reached(at)) return pred();
    WaitUntil(cv, l, at);
  }
  return true;
}

// Pauses the calling thread until the clock has reached at (or for d).
void SleepUntil(WallTime at);
void SleepUntil(SteadyTime at);
void SleepFor(Duration d);

// The same moment on the real wall clock: at itself unless a fake clock is in.
WallTime RealDeadline(WallTime at);

namespace clockdetail {
struct FakeState;
}

// A clock that moves only when the test moves it. Constructing one puts it in
// for the whole process, destroying it puts the clock back that was in before
// (the real one, unless fakes are nested); waiters then go on on that clock.
// It starts at the real time of its construction, so that nothing jumps back
// when it is taken out. Moving it is safe from any thread.
class FakeClock {
 public:
  FakeClock();
  explicit FakeClock(Time wall);  // starts at this wall time
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const;
  // Moves wall and steady time on by d (d >= 0).
  void Advance(Duration d);
  // Sets the wall time; steady time moves on by as much when t is later,
  // and stays when t is earlier (steady time never goes back).
  void Set(Time t);

  // Waits, on the real clock for at most bound, until some thread waits on
  // this clock for a deadline exactly d from now: the sign that a pause of
  // length d has begun.
  bool AwaitWaiter(Duration d, Duration bound = kSecond * 30) const;
  // Waits, on the real clock for at most bound, until n threads wait on this clock.
  bool AwaitWaiters(size_t n, Duration bound = kSecond * 30) const;

 private:
  std::shared_ptr<clockdetail::FakeState> state_;
  std::shared_ptr<clockdetail::FakeState> previous_;
};

}  // namespace camdrv::base
