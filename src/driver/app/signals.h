#pragma once
// Stop signals. SIGINT and SIGTERM are blocked in every thread and taken by one
// waiter thread that runs from the first line of main, so that a signal never
// interrupts a library thread and yet always has an effect:
//   - until KeepStopSignals is called (start-up: configuration, logger, the
//     connector's first connection), the first stop signal ends the process at
//     once, as if the signal had not been handled at all (the log output is
//     flushed first);
//   - from then on the first stop signal is kept for WaitStopSignal, whose caller
//     runs the stop sequence, and later signals are taken and dropped, so they
//     never interrupt that sequence.
// SIGPIPE is ignored: a peer that hangs up is an error value, not the end of the
// process.
//
//   int main(...) {
//     WatchStopSignals();   // before any other thread exists
//     ...start-up...
//     KeepStopSignals();
//     ...start the work...
//     int sig = WaitStopSignal();
//     ...stop sequence...
//   }
#include <string>

namespace camdrv::driver {

// Blocks the stop signals in the calling thread (every thread started later
// inherits that), ignores SIGPIPE and starts the waiter thread. Call it once,
// before any other thread starts.
void WatchStopSignals();

// From now on a stop signal no longer ends the process: the first one is kept for
// WaitStopSignal.
void KeepStopSignals();

// Blocks until the first kept stop signal has arrived and returns it (it calls
// KeepStopSignals first). Without WatchStopSignals it waits for the signal itself
// (the caller has blocked them).
int WaitStopSignal();

// The signal's name as the platform prints it: "interrupt", "terminated".
std::string SignalName(int sig);

}  // namespace camdrv::driver
