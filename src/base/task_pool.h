#pragma once
// The shared elastic task pool behind "a task of its own": each task runs on
// an idle worker thread when there is one, else on a new worker. Workers that
// stay idle for the idle timeout end, so a quiet process holds no threads.
// A worker that has just finished a task looks for the next a little while
// before it sleeps (Options::spin).
// A task that raises a failure is reported on standard error with one line,
// and the worker goes on: one task never takes the process down.
#include <cstddef>
#include <functional>
#include <memory>

#include "base/duration.h"
#include "base/error.h"

namespace camdrv::base {

class TaskPool {
 public:
  // Starts a thread that runs entry, or throws std::system_error when the
  // thread cannot be made (what std::thread does). Tests replace it.
  using ThreadStarter = std::function<void(std::function<void()> entry)>;

  struct Options {
    Duration idle_timeout = kSecond * 30;
    ThreadStarter start_thread;  // empty: a detached std::thread
    // After a task, up to this many workers look for the next one for the
    // spin time before they sleep: a steady stream of short tasks then pays
    // no wake-up per task (on a virtual machine, waking a sleeping thread
    // takes 50 to 150 us), and a quiet pool spins for no longer than that.
    // One spinner serves requests that come one at a time and keeps the
    // cost under load to one core; 500 us outlasts the round trip of a
    // request and its answer with the platform on loopback three times.
    size_t spinners = 1;
    Duration spin = kMicrosecond * 500;
  };

  // What a worker does once its task has ended and no other waits: look for
  // the next one for the spin time first (tasks that come one at a time, a
  // request after a request), or sleep at once (a task that takes a burst
  // of work of its own, such as a lane's drain, after which the next burst
  // is far past any spin).
  enum class After { kSpin, kSleep };

  TaskPool();
  explicit TaskPool(Options options);
  // Runs the tasks already handed over to their end and waits for every
  // worker to leave. Must not be called from one of this pool's tasks.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs f on a worker. An error when no worker could take it (a thread
  // could not be made: ErrNoThread, wrapped with the cause; the pool is
  // closing: ErrPoolClosing); f has not run then, and will not. The caller
  // answers the error (a request with code 400, a tick as lost): f is never
  // to be run on the calling thread instead, which may be one that other
  // work waits on (a gRPC reaction thread, the timing thread).
  [[nodiscard]] Error Spawn(std::function<void()> f, After after = After::kSpin);

  // Workers alive, and those of them waiting for a task and not yet claimed
  // by a Go.
  size_t Workers() const;
  size_t IdleWorkers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pool. It is never destroyed: the process leaves with
// _exit while its workers may still run.
TaskPool& DefaultPool();

// What Spawn answers when no thread could be had, and when the pool is
// closing; the errors it returns wrap these (base::Is finds them).
extern const Error ErrNoThread;
extern const Error ErrPoolClosing;

// Runs tasks on a pool in the order they came, at most `width` of them at
// once while the lane gets on: for bursts of short tasks - a thousand cameras
// answering within the same millisecond - which would otherwise take a new
// worker each. When no task has ended for `stall` while tasks wait (the ends
// of tasks that had stalled before do not count), the tasks that have run
// that long have stalled (a write waiting for a broker that takes nothing):
// they stop counting against the width and new drains take the tasks behind
// them, so a task that blocks holds up the ones behind it for about `stall`,
// the lane's workers grow with the tasks that block, and they shrink back to
// the width as those end. A lane whose tasks end, however slowly (waiting
// for a core, or for each other), keeps its width. The lane looks when a task
// is queued and, while tasks wait, on the process's timing thread
// (base/alarm.h), on the process clock. Any thread may call Spawn; the lane
// may be destroyed while its tasks still run.
class TaskLane {
 public:
  TaskLane(size_t width, Duration stall, TaskPool& pool = DefaultPool());
  // Queues f. An error (the pool's) when the lane needed a new drain task and
  // the pool gave none while no drain of the lane runs: f was not queued and
  // will not run. Never runs f on the calling thread.
  [[nodiscard]] Error Spawn(std::function<void()> f);

  // Drains that run now, those whose task has stalled among them.
  size_t Drains() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace camdrv::base
