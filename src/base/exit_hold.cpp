#include "base/exit_hold.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace camdrv::base {

namespace {

struct Holds {
  std::mutex mu;
  std::condition_variable none;
  size_t alive = 0;
};

// Never destroyed: holds may be released while the process leaves.
Holds& TheHolds() {
  static Holds* h = new Holds();
  return *h;
}

}  // namespace

ExitHold HoldExit() {
  Holds& h = TheHolds();
  {
    std::lock_guard lk(h.mu);
    ++h.alive;
  }
  // The pointer is only a token: its deleter is the release.
  static const char kToken = 0;
  return ExitHold(&kToken, [](const void*) {
    Holds& hs = TheHolds();
    std::lock_guard lk(hs.mu);
    if (--hs.alive == 0) hs.none.notify_all();
  });
}

size_t ExitHolds() {
  Holds& h = TheHolds();
  std::lock_guard lk(h.mu);
  return h.alive;
}

size_t AwaitExitHolds(Duration within) {
  Holds& h = TheHolds();
  std::unique_lock lk(h.mu);
  // A day stands for any longer wait: the clock's sum must not overflow.
  auto d = std::min<std::chrono::nanoseconds>(within.Chrono(), std::chrono::hours(24));
  if (d.count() > 0) h.none.wait_for(lk, d, [&] { return h.alive == 0; });
  return h.alive;
}

}  // namespace camdrv::base
