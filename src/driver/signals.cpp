/*
 * Builds a signal set of SIGINT and SIGTERM, blocks it in the calling thread's mask, which threads
 * created afterwards inherit, and ignores SIGPIPE; WaitStopSignal then takes one of these
 * synchronously through sigwait, and SignalName turns its number into text.
 */
#include "driver/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace camdrv::driver {
namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal() {
  sigset_t set = StopSet();
  for (;;) {
    int sig = 0;
    // A nonzero return is an error, not a signal, so it is retried rather than returned.
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace camdrv::driver
