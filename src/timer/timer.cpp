#include "timer/timer.h"

#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/panic.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "logger/handler.h"

namespace camdrv::timer {

struct Run::State {
  std::shared_ptr<Job> job;
  explicit State(std::shared_ptr<Job> j) : job(std::move(j)) {}
  ~State() { job->runEnded(); }
};

void Run::Guard(const std::function<void()>& f) const { s_->job->do_(f); }

const std::string& Run::job() const { return s_->job->id; }

std::shared_ptr<Job> NewJob(std::chrono::nanoseconds period, std::shared_ptr<Scheduler> scheduler) {
  if (period.count() <= 0) {
    base::Raise(base::Value(base::New("timer: non-positive interval for ticker")));
  }
  auto c = base::WithCancel(base::Context::Background());
  std::string id = base::NewUUID();
  return std::shared_ptr<Job>(new Job(std::move(id), std::move(c), period, std::move(scheduler)));
}

Job::Job(std::string i, std::pair<base::Context, base::CancelFunc> c, std::chrono::nanoseconds period,
         std::shared_ptr<Scheduler> scheduler)
    : id(std::move(i)),
      ctx(std::move(c.first)),
      cancel(std::move(c.second)),
      period_(period),
      scheduler_(std::move(scheduler)) {}

void Job::start(AsyncFunc f, bool blocking) {
  {
    std::lock_guard<std::mutex> l(mu_);
    f_ = std::move(f);
    blocking_ = blocking;
  }
  std::weak_ptr<Job> self = weak_from_this();
  auto t = scheduler_->NewTicker(period_, [self] {
    if (auto j = self.lock()) j->tick();
  });
  std::lock_guard<std::mutex> l(mu_);
  ticker = std::move(t);
  // Stopped before its ticker existed: stop that too.
  if (stopped_) ticker->Stop();
}

void Job::tick() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;  // the stop wins over a tick that comes with it
  if (running_) {
    pending_ = true;  // a second tick during the run is dropped
    return;
  }
  running_ = true;
  launch();
}

// The lane of the asynchronous jobs' runs: they only start their work, so a
// few tasks serve a thousand jobs whose ticks all come in the same millisecond.
base::TaskLane& asyncLane() {
  static auto* lane = new base::TaskLane(4);
  return *lane;
}

void Job::launch() {
  std::shared_ptr<Job> self = shared_from_this();
  if (!blocking_) {
    if (!asyncLane().Spawn([self] { self->runOnce(); })) return;
  } else if (!base::DefaultPool().Spawn([self] { self->runOnce(); })) {
    return;
  }
  // No task could be had: this tick is lost, the next one tries again.
  running_ = false;
  logger::SlogDefault()->Error("job run not started: no task available", "job", id);
}

void Job::runOnce() {
  logger::SlogDefault()->Debug("do job", "job", id);
  AsyncFunc f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = f_;
  }
  Run run(std::make_shared<Run::State>(shared_from_this()));
  do_([&] { f(std::move(run)); });
}

void Job::do_(const Func& f) {
  std::optional<base::Panic> p = base::Recover(f);
  if (!p) return;
  std::string message;
  if (p->value.kind() == base::Kind::Error) {
    message = base::Sprintf("job panic:%+v", base::WithStack(p->value.AsError()));
  } else {
    message = base::Sprintf("job panic:%+v", p->value);
  }
  logger::SlogDefault()->Error(message, "job", id);
}

void Job::runEnded() {
  bool end = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) {
      running_ = false;
      pending_ = false;
      end = !ended_;
      ended_ = true;
    } else if (pending_) {
      pending_ = false;
      launch();
    } else {
      running_ = false;
    }
  }
  if (end) stopped();
}

void Job::stop() {
  if (cancel) cancel();
  std::shared_ptr<Ticker> t;
  bool end = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    t = ticker;
    // Idle: the job ends now. Running: it ends when the run does.
    if (!running_) {
      end = true;
      ended_ = true;
    }
  }
  if (t) t->Stop();
  if (end) stopped();
}

void Job::stopped() {
  logger::SlogDefault()->Info("stop job", "job", id);
  // The function may hold what the job was made for; let it go now.
  AsyncFunc drop;
  std::lock_guard<std::mutex> l(mu_);
  drop.swap(f_);
}

Timer::Timer(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

Timer::~Timer() { Clear(); }

std::shared_ptr<Timer> NewTimer() { return std::make_shared<Timer>(); }

std::string Timer::AddFunc(std::chrono::nanoseconds period, Func f) {
  return add(period, [f = std::move(f)](Run) { f(); }, true);
}

std::string Timer::AddAsyncFunc(std::chrono::nanoseconds period, AsyncFunc f) {
  return add(period, std::move(f), false);
}

std::string Timer::add(std::chrono::nanoseconds period, AsyncFunc f, bool blocking) {
  std::shared_ptr<Job> job = NewJob(period, scheduler_);
  saveTicker(job->id, job);
  job->start(std::move(f), blocking);
  return job->id;
}

void Timer::saveTicker(const std::string& id, std::shared_ptr<Job> job) {
  std::lock_guard<std::mutex> l(lock);
  jobs[id] = std::move(job);
}

void Timer::Clear() {
  std::unordered_map<std::string, std::shared_ptr<Job>> old;
  std::lock_guard<std::mutex> l(lock);
  for (auto& [id, job] : jobs) job->stop();
  old.swap(jobs);
}

void Timer::Remove(const std::string& id) {
  std::lock_guard<std::mutex> l(lock);
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  it->second->stop();
  jobs.erase(it);
}

size_t Timer::Len() const {
  std::lock_guard<std::mutex> l(lock);
  return jobs.size();
}

}  // namespace camdrv::timer
