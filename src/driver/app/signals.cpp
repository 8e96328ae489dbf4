#include "driver/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/process_exit.h"

namespace camdrv::driver {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// What the waiter thread shares with WaitStopSignal. Never destroyed: the waiter
// runs until the process ends.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool watching = false;  // the waiter thread runs
  bool kept = false;      // signals are kept for WaitStopSignal
  int signal = 0;         // the signal handed over; 0 before it
};

StopState& State() {
  static StopState* s = new StopState();
  return *s;
}

void Watch() {
  const sigset_t set = StopSet();
  StopState& s = State();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(s.mu);
    if (!s.kept) {
      lock.unlock();
      base::ExitBySignal(sig);
    }
    if (s.signal == 0) {
      s.signal = sig;
      s.cv.notify_all();
    }
    // Later signals are taken and dropped: the stop sequence runs to its end.
  }
}

}  // namespace

void WatchStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may have left them ignored (a shell's background job ignores SIGINT), and an
  // ignored signal is dropped before sigwait could take it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  StopState& s = State();
  {
    std::lock_guard lock(s.mu);
    if (s.watching) return;
    s.watching = true;
  }
  std::thread(Watch).detach();
}

void KeepStopSignals() {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  s.kept = true;
}

int WaitStopSignal() {
  StopState& s = State();
  std::unique_lock lock(s.mu);
  if (!s.watching) {
    lock.unlock();
    sigset_t set = StopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) return sig;
    }
  }
  s.kept = true;
  s.cv.wait(lock, [&s] { return s.signal != 0; });
  return s.signal;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace camdrv::driver
