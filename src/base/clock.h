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
// Every length of time (a pause, a timeout, a deadline made from a length)
// is measured on the steady clock, which no step of the machine's clock
// moves; wall time is for what is shown. Times made from a length go through
// Later, which holds them to the clock's range: SteadyTime::max() stands for
// "never", and waiting for it lasts until something else ends the wait.
//
// A wait is for a condition (under the mutex that guards it, woken by a
// notification of the condition variable) or a time, whichever comes first,
// as the standard library's wait_until with a predicate. A fake clock keeps
// to what the real clocks do: moving the time wakes only a waiter whose time
// its own clock has reached, so a waiter that would sleep through a step of
// the machine's clock sleeps through it on the fake as well.
// A deadline handed to a library that keeps its own time (gRPC) goes through
// RealDeadline at the moment it is handed over.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/duration.h"
#include "base/time.h"

namespace camdrv::base {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

WallTime WallNow();
SteadyTime SteadyNow();

// The clock's time is at or past at.
bool Reached(WallTime at);
bool Reached(SteadyTime at);

// Waits until pred holds (true) or the clock has reached at (false); at
// max() waits for pred alone. l holds cv's mutex on entry and on return, and
// pred is called with it held.
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, WallTime at,
               const std::function<bool()>& pred);
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, SteadyTime at,
               const std::function<bool()>& pred);

// Pauses the calling thread until the clock has reached at (or for d).
void SleepUntil(WallTime at);
void SleepUntil(SteadyTime at);
void SleepFor(Duration d);

// at moved on by d, held to the clock's range: a time beyond its end is
// max() ("never"), one before its start is min().
SteadyTime Later(SteadyTime at, Duration d);
WallTime Later(WallTime at, Duration d);
// From a to b (b - a), held to the range of a Duration.
Duration Between(SteadyTime a, SteadyTime b);
Duration Between(WallTime a, WallTime b);

// The steady time at as a moment of the real wall clock, for a library that
// keeps its own time: as far from the real time now as at is from the
// process clock's steady time now. None for max() and for a moment the wall
// clock cannot hold: there is no deadline to hand over.
std::optional<WallTime> RealDeadline(SteadyTime at);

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
  // Moves wall and steady time on by d (d >= 0): time passes.
  void Advance(Duration d);
  // Sets the wall time; steady time moves on by as much when t is later,
  // and stays when t is earlier (steady time never goes back).
  void Set(Time t);
  // Steps the wall time by d, back or forward, as an operator or NTP sets
  // the machine's clock: steady time stays where it is.
  void Step(Duration d);

  // Waits, on the real clock for at most bound, until some thread waits on
  // this clock for a deadline exactly d from now: the sign that a pause of
  // length d has begun. A wait for never (max()) has Duration::Max() left.
  bool AwaitWaiter(Duration d, Duration bound = kSecond * 30) const;
  // The same for n threads at once.
  bool AwaitWaitersFor(size_t n, Duration d, Duration bound = kSecond * 30) const;
  // Waits, on the real clock for at most bound, until n threads wait on this clock.
  bool AwaitWaiters(size_t n, Duration bound = kSecond * 30) const;

 private:
  std::shared_ptr<clockdetail::FakeState> state_;
  std::shared_ptr<clockdetail::FakeState> previous_;
};

}  // namespace camdrv::base
