#pragma once
// The interval timer: runs functions periodically, each job on a task of its
// own, until the job is stopped.
//
//   auto t = timer::NewTimer();
//   std::string id = t->AddFunc(std::chrono::seconds(60), [] { probe(); });
//   ...
//   t->Clear();   // every job is told to stop; nothing waits for a run
//
// A job's first run comes one period after AddFunc, then one per period on the
// grid of its creation time plus whole periods. Runs of one job never overlap:
// a tick during a run waits (one at most; further ones are dropped) and starts
// the next run as soon as the current one ends. Each run is handed to the
// task pool by the one timing thread of the process (base/alarm.h), so a
// thousand jobs hold no thread while they wait, and a run that blocks delays no
// other job's ticks. A period too long for the steady clock to reach its first
// tick is legal: that job never runs and costs no time.
//
// When the pool gives no task, the run does not start: that tick is lost, with
// one error record ("job run not started: no task available"), and the next
// tick tries again. A run is never done on the thread that hands it over (the
// timing thread, or the thread that ends the run before), and no lock of the
// job is held while it is handed over.
//
// A failure raised inside a run is caught, written as the error record
// "job panic:%+v", and the job goes on. The timer's records ("do job" at debug
// level, "stop job" at info level, the panic record, the lost-run records) go
// through the process's default structured logger with one attribute, `job`
// (the lost-run records add `error`), and no context fields.
//
// An asynchronous job (AddAsyncFunc) starts its work and returns; its run ends
// when the last copy of the Run handle it was given is destroyed, so a run that
// waits for the network holds no thread either. Code that finishes the run
// later runs through Run::Guard to keep the panic rule, or hands a step that
// may block to a task with Run::Spawn. The asynchronous jobs of one timer
// share a lane of a few tasks (base::TaskLane) for those steps, since a
// thousand of them come at once at every tick; a step that stalls there (a
// write waiting for a broker) gives its place to another task within a few
// milliseconds, so no job waits behind another one's step.
//
// Every operation may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/task_pool.h"
#include "timer/scheduler.h"

namespace camdrv::timer {

class Job;

// One run of an asynchronous job: the run lasts until the last copy is gone.
class Run {
 public:
  // Runs f under the job's panic guard, on the calling thread.
  void Guard(const std::function<void()>& f) const;
  // Runs f under the guard on a task (of the timer's lane for an asynchronous
  // job), and the run lasts until f has ended: a step that may block (a write
  // to a broker) holds up no other job's step. When no task can be had, f does
  // not run: the run ends, with the error record "job run not finished: no
  // task available". f never runs on the calling thread.
  void Spawn(std::function<void()> f) const;
  // The same on the given lane instead: for steps that all wait for one
  // resource in turn (records waiting for the log output), which more tasks
  // would only queue behind each other.
  void Spawn(std::function<void()> f, base::TaskLane& lane) const;
  const std::string& job() const;

 private:
  friend class Job;
  struct State;
  explicit Run(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using Func = std::function<void()>;
using AsyncFunc = std::function<void(Run)>;

// One periodic job. Made by NewJob; owned by its timer until stopped, and
// kept alive by its pending runs after that.
class Job : public std::enable_shared_from_this<Job> {
 public:
  const std::string id;
  const base::Context ctx;  // the job's stop signal
  const base::CancelFunc cancel;

  // Starts the job's ticks; every tick runs f (see the header comment).
  // Returns at once. Without a lane each run is a task of its own from the
  // pool; an asynchronous job's runs, and the steps they hand on with
  // Run::Spawn, go to the lane.
  void start(AsyncFunc f, std::shared_ptr<base::TaskLane> lane = nullptr);
  // Runs f once under the guard.
  void do_(const Func& f);
  // Cancels ctx and stops the ticker; neither waits for a run nor interrupts one.
  void stop();

 private:
  friend std::shared_ptr<Job> NewJob(std::chrono::nanoseconds period, std::shared_ptr<Scheduler> scheduler,
                                     base::TaskPool& pool);
  friend class Run;
  Job(std::string id, std::pair<base::Context, base::CancelFunc> c, std::chrono::nanoseconds period,
      std::shared_ptr<Scheduler> scheduler, base::TaskPool& pool);

  void tick();
  void runOnce();
  void runEnded();
  // Hands one run to the pool; called with running_ set and mu_ not held.
  void launch();
  // The pool gave no task for the run: it is lost, and the job waits for its next tick.
  void lost(const base::Error& err);
  void stopped();

  const std::chrono::nanoseconds period_;
  const std::shared_ptr<Scheduler> scheduler_;
  base::TaskPool& pool_;
  std::shared_ptr<base::TaskLane> lane_;  // set by start, before the first tick
  std::shared_ptr<Ticker> ticker;

  std::mutex mu_;
  AsyncFunc f_;
  bool running_ = false;
  bool pending_ = false;  // one tick came during the run
  bool stopped_ = false;
  bool ended_ = false;    // "stop job" written; nothing runs any more
};

// A job with the given period, whose runs go to pool. Raises a failure when
// the period is not positive, or when no random id can be had.
std::shared_ptr<Job> NewJob(std::chrono::nanoseconds period,
                            std::shared_ptr<Scheduler> scheduler = Scheduler::Default(),
                            base::TaskPool& pool = base::DefaultPool());

// The period of an interval given in seconds, which may come from outside:
// its whole seconds (truncated toward zero), decided on the number before it
// is converted. Zero when the interval is below one second, negative or not
// a number, so the timer refuses it; the largest count of nanoseconds when
// the whole seconds do not fit one (such a job never runs).
std::chrono::nanoseconds WholeSeconds(double seconds);

class Timer {
 public:
  // The jobs' ticks come from scheduler, their runs go to tasks of pool.
  explicit Timer(std::shared_ptr<Scheduler> scheduler = Scheduler::Default(),
                 base::TaskPool& pool = base::DefaultPool());
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Stops every job that is left.
  ~Timer();

  // Adds a job that runs f every period and returns its id (a random UUID).
  // Raises a failure, and stores nothing, when period is not positive.
  std::string AddFunc(std::chrono::nanoseconds period, Func f);
  std::string AddAsyncFunc(std::chrono::nanoseconds period, AsyncFunc f);
  // Stops every job and forgets them.
  void Clear();
  // Stops the job with this id and forgets it; an unknown id changes nothing.
  void Remove(const std::string& id);
  // Jobs held now.
  size_t Len() const;

 private:
  std::string add(std::chrono::nanoseconds period, AsyncFunc f, bool async);
  void saveTicker(const std::string& id, std::shared_ptr<Job> job);

  const std::shared_ptr<Scheduler> scheduler_;
  base::TaskPool& pool_;
  std::shared_ptr<base::TaskLane> lane_;  // of the asynchronous jobs
  mutable std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs;
};

std::shared_ptr<Timer> NewTimer();

}  // namespace camdrv::timer
