#pragma once
// Leaving the process without static destructors: library threads (gRPC,
// MQTT, Kafka, our task pool) may still run, and destructors racing them
// crash at exit. Exit runs the registered flush hooks, flushes the C streams
// and calls _exit.
#include <functional>

namespace camdrv::base {

// Registers f to run at Exit, after the hooks registered before it. Each hook
// runs once; one registered while Exit runs still runs.
void AddExitFlush(std::function<void()> f);

// Runs the hooks in order (a hook that raises is skipped past), flushes
// stdout, stderr and every other C stream, then _exit(status). A second
// caller on another thread waits for the first to end the process; a hook
// that calls Exit goes on with the remaining hooks and leaves with its own
// status.
[[noreturn]] void Exit(int status);

// As Exit, but the process then ends by the signal's default action, as if the
// signal had never been caught (a parent sees it killed by sig).
[[noreturn]] void ExitBySignal(int sig);

}  // namespace camdrv::base
