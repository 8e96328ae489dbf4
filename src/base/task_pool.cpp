#include "base/task_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/alarm.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/panic.h"

namespace camdrv::base {

// Shared by the pool and its workers, so a worker that is still unwinding
// never touches freed memory.
struct TaskPool::State {
  mutable std::mutex mu;
  std::condition_variable work;  // a task was queued, or the pool is closing
  std::condition_variable gone;  // a worker left
  struct Task {
    std::function<void()> f;
    TaskPool::After after;
  };
  std::deque<Task> queue;
  std::atomic<size_t> queued{0};  // queue.size(), for the spinners to watch without the lock
  size_t live = 0;
  size_t idle = 0;      // waiting on work
  size_t woken = 0;     // of them, woken to look for a task and not yet awake
  size_t spinning = 0;  // looking for a task before they wait
  size_t spinners = 0;
  std::chrono::nanoseconds spin{0};
  bool closing = false;
  std::chrono::nanoseconds idle_timeout;
  ThreadStarter start_thread;
};

namespace {

// One line, one write: lines of workers failing at once never interleave.
void ReportPanic(const Panic& p) {
  std::string line = "task pool: a task panicked: ";
  std::string text;
  try {
    text = Sprintf("%v", p.value);
  } catch (...) {
    text = "(value cannot be printed)";
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += text;
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void RunTask(std::function<void()>& f) {
  if (auto p = Recover(f)) ReportPanic(*p);
  f = nullptr;  // the task's captures end outside the lock
}

// With s->mu held, after a worker took a task: while more wait and nobody
// else looks for work, a sleeper is woken for them. The wake-up is paid here,
// by a worker about to run its task, not by the thread that hands tasks over
// (a stream's reader, say), and a burst is taken by a chain of such wake-ups.
void WakeForTheRest(TaskPool::State& s) {
  if (!s.queue.empty() && s.spinning + s.woken == 0 && s.idle > s.woken) {
    ++s.woken;
    s.work.notify_one();
  }
}

// Looks for a task without the lock for up to s->spin; true when one came.
// Between looks it yields its core: a spinner that keeps it can hold off, for
// as long as it spins, a thread that the scheduler put on the same core - the
// very reader that would hand it its task. The clock is read once every few
// dozen pauses: reading it costs more than a pause on a virtual machine.
bool Spin(const TaskPool::State& s) {
  const auto until = std::chrono::steady_clock::now() + s.spin;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (s.queued.load(std::memory_order_acquire) != 0) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    sched_yield();
  }
}

void Work(const std::shared_ptr<TaskPool::State>& s, std::function<void()> first, TaskPool::After after) {
  pthread_setname_np(pthread_self(), "camdrv-task");
  RunTask(first);
  std::unique_lock lk(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      TaskPool::State::Task task = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued.store(s->queue.size(), std::memory_order_release);
      WakeForTheRest(*s);
      lk.unlock();
      after = task.after;
      RunTask(task.f);
      lk.lock();
      continue;
    }
    if (s->closing) break;
    if (after == TaskPool::After::kSpin && s->spinning < s->spinners) {
      // Go counts this worker while it spins and wakes nobody for the task
      // it hands over then; the worker takes a look under the lock after.
      ++s->spinning;
      lk.unlock();
      Spin(*s);
      lk.lock();
      --s->spinning;
      if (!s->queue.empty()) continue;
    }
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() + s->idle_timeout;
    const bool woken =
        s->work.wait_until(lk, deadline, [&] { return s->woken > 0 || !s->queue.empty() || s->closing; });
    --s->idle;
    if (s->woken > 0) {
      // This worker was woken to look: it spins or takes the queued task.
      --s->woken;
      continue;
    }
    if (!woken && s->queue.empty()) break;
  }
  --s->live;
  s->gone.notify_all();
}

}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>()) {
  state_->idle_timeout = options.idle_timeout.Chrono();
  state_->start_thread = std::move(options.start_thread);
  state_->spinners = options.spinners;
  state_->spin = options.spin.Chrono();
}

TaskPool::~TaskPool() {
  std::unique_lock lk(state_->mu);
  state_->closing = true;
  state_->work.notify_all();
  state_->gone.wait(lk, [this] { return state_->live == 0; });
}

const Error ErrNoThread = New("no thread to be had");
const Error ErrPoolClosing = New("task pool is closing");

Error TaskPool::Spawn(std::function<void()> f, After after) {
  if (!f) return New("task pool: no function to run");
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return ErrPoolClosing;
    // Each queued task has a worker of its own that is free to take it: a
    // spinner or a sleeper; when there is none, a new worker. A sleeper is
    // woken only when nobody looks for work; each worker that takes a task
    // wakes the next while more wait (WakeForTheRest), so a burst is taken
    // by a chain of wake-ups that the caller does not pay for.
    const size_t waiting = s.queue.size() + 1;
    if (waiting <= s.spinning + s.idle) {
      try {
        s.queue.push_back(State::Task{std::move(f), after});
      } catch (const std::bad_alloc&) {
        return Wrapped("no thread to be had: out of memory", {ErrNoThread});
      }
      s.queued.store(s.queue.size(), std::memory_order_release);
      if (s.spinning + s.woken == 0) {
        ++s.woken;
        s.work.notify_one();
      }
      return {};
    }
    ++s.live;
  }
  try {
    auto entry = [st = state_, task = std::move(f), after]() mutable { Work(st, std::move(task), after); };
    if (s.start_thread) {
      s.start_thread(std::move(entry));
    } else {
      std::thread(std::move(entry)).detach();
    }
    return {};
  } catch (...) {
    // std::system_error when no thread can be made (EAGAIN), or bad_alloc:
    // an error for the caller, never std::terminate.
    std::string cause;
    try {
      throw;
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "unknown failure";
    }
    std::lock_guard lk(s.mu);
    --s.live;
    s.gone.notify_all();
    return Wrapped("no thread to be had: " + cause, {ErrNoThread});
  }
}

size_t TaskPool::Workers() const {
  std::lock_guard lk(state_->mu);
  return state_->live;
}

size_t TaskPool::IdleWorkers() const {
  std::lock_guard lk(state_->mu);
  const size_t waiting = state_->idle + state_->spinning;
  return waiting > state_->queue.size() ? waiting - state_->queue.size() : 0;
}

TaskPool& DefaultPool() {
  static TaskPool* pool = new TaskPool();
  return *pool;
}

struct TaskLane::State {
  // One drain: a task of the pool that runs the lane's tasks one after another.
  struct Slot {
    SteadyTime since;      // when its current task began
    bool running = false;  // it runs a task now
    bool stalled = false;  // that task has run for `stall` or longer: it is in `stalled`
  };
  using Slots = std::list<Slot>;

  mutable std::mutex mu;
  std::deque<std::pair<uint64_t, std::function<void()>>> queue;  // numbered, to find one again
  uint64_t next = 0;
  // The drains that count against the width (being handed over, between two
  // tasks, or running one that has not stalled), and those that do not. A
  // drain keeps its place across the two lists (std::list::splice).
  Slots counted;
  Slots stalled;
  size_t width;
  std::chrono::nanoseconds stall;
  std::optional<SteadyTime> lastDone;  // when a task of a drain that counts last ended
  TaskPool* pool;
  AlarmId alarm = 0;  // set while tasks wait behind drains that all run
};

namespace {

using LaneState = TaskLane::State;

void StartDrains(const std::shared_ptr<LaneState>& s, std::vector<LaneState::Slots::iterator> slots);

// With s.mu held: when no task of a drain that counts has ended for the stall
// time, the drains whose task has run that long stop counting (a lane that gets on,
// however slowly - its tasks waiting for a core or for each other - keeps its
// width); then a new slot is made for each task that waits with no drain
// free to take it, as far as the width allows. The caller starts their
// drains, without the lock.
std::vector<LaneState::Slots::iterator> Reserve(LaneState& s, SteadyTime now) {
  const bool stuck = !s.lastDone || now - *s.lastDone >= s.stall;
  for (auto it = s.counted.begin(); stuck && it != s.counted.end();) {
    auto here = it++;
    if (here->running && now - here->since >= s.stall) {
      here->stalled = true;
      s.stalled.splice(s.stalled.end(), s.counted, here);
    }
  }
  size_t free = 0;
  for (const LaneState::Slot& d : s.counted) free += !d.running;
  std::vector<LaneState::Slots::iterator> out;
  size_t waiting = s.queue.size() > free ? s.queue.size() - free : 0;
  while (waiting > 0 && s.counted.size() < s.width) {
    out.push_back(s.counted.emplace(s.counted.end()));
    --waiting;
  }
  return out;
}

// With s.mu held: while tasks wait and every drain that counts runs one, an
// alarm looks again when the oldest of those tasks, and the lane's last end
// of a task, are the stall time ago.
void Watch(const std::shared_ptr<LaneState>& s) {
  if (s->alarm != 0 || s->queue.empty() || s->counted.empty()) return;
  SteadyTime oldest = SteadyTime::max();
  for (const LaneState::Slot& d : s->counted) {
    if (!d.running) return;  // a free drain takes the next task
    oldest = std::min(oldest, d.since);
  }
  if (s->lastDone) oldest = std::max(oldest, *s->lastDone);
  // Saturated: a stall time beyond the clock's reach means "never".
  SteadyTime::rep at;
  if (__builtin_add_overflow(oldest.time_since_epoch().count(), s->stall.count(), &at)) {
    at = std::numeric_limits<SteadyTime::rep>::max();
  }
  std::weak_ptr<LaneState> w = s;
  s->alarm = SetAlarm(SteadyTime(SteadyTime::duration(at)), [w] {
    std::shared_ptr<LaneState> st = w.lock();
    if (!st) return;
    std::vector<LaneState::Slots::iterator> slots;
    {
      std::lock_guard lk(st->mu);
      st->alarm = 0;
      slots = Reserve(*st, SteadyNow());
      Watch(st);
    }
    // On the timing thread: only handed over, never run here.
    StartDrains(st, std::move(slots));
  });
}

// Runs the lane's tasks while there are any and this drain may go on.
void Drain(const std::shared_ptr<LaneState>& s, LaneState::Slots::iterator me) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (me->stalled) {
      // Its stalled task has ended: it counts again when there is room, and
      // ends otherwise, so the lane shrinks back to its width.
      if (s->queue.empty() || s->counted.size() >= s->width) {
        s->stalled.erase(me);
        return;
      }
      me->stalled = false;
      s->counted.splice(s->counted.end(), s->stalled, me);
    }
    if (s->queue.empty()) break;
    std::function<void()> f = std::move(s->queue.front().second);
    s->queue.pop_front();
    me->running = true;
    me->since = SteadyNow();
    Watch(s);
    lk.unlock();
    RunTask(f);
    f = nullptr;  // drop what the task held before taking the lock again
    lk.lock();
    me->running = false;
    // Only a drain that counts shows the lane getting on: the end of a
    // stalled task says nothing of the tasks that run now.
    if (!me->stalled) s->lastDone = SteadyNow();
  }
  s->counted.erase(me);
}

// Hands a drain to the pool for each slot; a slot whose drain the pool
// refuses is dropped. True when every drain started.
bool StartDrainsReporting(const std::shared_ptr<LaneState>& s, std::vector<LaneState::Slots::iterator> slots,
                          Error* err) {
  bool all = true;
  for (auto it : slots) {
    // A drain runs a burst and ends when it is taken: the next burst is a
    // tick or a batch of answers away, far past any spin, which would only
    // burn the core while the lane waits for it.
    Error e = s->pool->Spawn([s, it] { Drain(s, it); }, TaskPool::After::kSleep);
    if (!e) continue;
    all = false;
    std::lock_guard lk(s->mu);
    s->counted.erase(it);
    if (err != nullptr) *err = e;
  }
  return all;
}

void StartDrains(const std::shared_ptr<LaneState>& s, std::vector<LaneState::Slots::iterator> slots) {
  // Refused drains leave their tasks queued for the drains that run (a task
  // stalls only in a drain that runs) and for the next Spawn.
  (void)StartDrainsReporting(s, std::move(slots), nullptr);
}

}  // namespace

TaskLane::TaskLane(size_t width, Duration stall, TaskPool& pool) : state_(std::make_shared<State>()) {
  state_->width = width == 0 ? 1 : width;
  state_->stall = stall.Chrono();
  state_->pool = &pool;
}

Error TaskLane::Spawn(std::function<void()> f) {
  if (!f) return New("task lane: no function to run");
  std::shared_ptr<State> s = state_;
  uint64_t mine;
  std::vector<State::Slots::iterator> slots;
  {
    std::lock_guard lk(s->mu);
    mine = s->next++;
    s->queue.emplace_back(mine, std::move(f));
    slots = Reserve(*s, SteadyNow());
    Watch(s);
  }
  // The lane's lock is not held while drains are handed over.
  Error err;
  if (StartDrainsReporting(s, std::move(slots), &err)) return {};
  std::lock_guard lk(s->mu);
  if (!s->counted.empty() || !s->stalled.empty()) return {};  // a drain that runs takes the task
  // No drain runs: the task is taken back and the caller gets the error.
  // Tasks that others queued meanwhile stay queued: the next Spawn that
  // starts a drain runs them.
  for (auto it = s->queue.begin(); it != s->queue.end(); ++it) {
    if (it->first != mine) continue;
    s->queue.erase(it);
    return err;
  }
  return {};  // a drain that has ended since took it: it ran
}

size_t TaskLane::Drains() const {
  std::lock_guard lk(state_->mu);
  return state_->counted.size() + state_->stalled.size();
}

}  // namespace camdrv::base
