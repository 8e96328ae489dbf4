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
// shared task pool by the one timing thread of the process (base/alarm.h), so a
// thousand jobs hold no thread while they wait, and a run that blocks delays no
// other job's ticks.
//
// A failure raised inside a run is caught, written as the error record
// "job panic:%+v", and the job goes on. The timer's records ("do job" at debug
// level, "stop job" at info level, the panic record) go through the process's
// default structured logger with one attribute, `job`, and no context fields.
//
// An asynchronous job (AddAsyncFunc) starts its work and returns; its run ends
// when the last copy of the Run handle it was given is destroyed, so a run that
// waits for the network holds no thread either. Code that finishes the run
// later runs through Run::Guard to keep the panic rule.
//
// Every operation may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "timer/scheduler.h"

namespace camdrv::timer {

class Job;

// One run of an asynchronous job: the run lasts until the last copy is gone.
class Run {
 public:
  // Runs f under the job's panic guard, on the calling thread.
  void Guard(const std::function<void()>& f) const;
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

  // Starts the job's ticks; every tick runs f (see the header comment). Returns at once.
  // A blocking f runs on a task of its own; one that only starts its work
  // (an asynchronous job) runs on a small lane of tasks shared by all such jobs.
  void start(AsyncFunc f, bool blocking = true);
  // Runs f once under the guard.
  void do_(const Func& f);
  // Cancels ctx and stops the ticker; neither waits for a run nor interrupts one.
  void stop();

 private:
  friend std::shared_ptr<Job> NewJob(std::chrono::nanoseconds period, std::shared_ptr<Scheduler> scheduler);
  friend class Run;
  Job(std::string id, std::pair<base::Context, base::CancelFunc> c, std::chrono::nanoseconds period,
      std::shared_ptr<Scheduler> scheduler);

  void tick();
  void runOnce();
  void runEnded();
  void launch();  // hands one run to the task pool; called with running_ set
  void stopped();

  const std::chrono::nanoseconds period_;
  const std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<Ticker> ticker;

  std::mutex mu_;
  AsyncFunc f_;
  bool blocking_ = true;
  bool running_ = false;
  bool pending_ = false;  // one tick came during the run
  bool stopped_ = false;
  bool ended_ = false;    // "stop job" written; nothing runs any more
};

// A job with the given period. Raises a failure when the period is not
// positive, or when no random id can be had.
std::shared_ptr<Job> NewJob(std::chrono::nanoseconds period,
                            std::shared_ptr<Scheduler> scheduler = Scheduler::Default());

class Timer {
 public:
  explicit Timer(std::shared_ptr<Scheduler> scheduler = Scheduler::Default());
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
  std::string add(std::chrono::nanoseconds period, AsyncFunc f, bool blocking);
  void saveTicker(const std::string& id, std::shared_ptr<Job> job);

  const std::shared_ptr<Scheduler> scheduler_;
  mutable std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs;
};

std::shared_ptr<Timer> NewTimer();

}  // namespace camdrv::timer
