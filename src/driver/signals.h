#pragma once
// Stop signals. SIGINT and SIGTERM are blocked in every thread (call
// BlockStopSignals before the first thread starts) and taken by one waiter, so
// that a signal never interrupts a library thread and later signals stay
// pending while the stop sequence runs. SIGPIPE is ignored: a peer that hangs up
// is an error value, not the end of the process.
#include <string>

namespace camdrv::driver {

void BlockStopSignals();
// Blocks until SIGINT or SIGTERM arrives and returns it.
int WaitStopSignal();
// The signal's name as the platform prints it: "interrupt", "terminated".
std::string SignalName(int sig);

}  // namespace camdrv::driver
