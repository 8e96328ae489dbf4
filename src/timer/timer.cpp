#include "timer/timer.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/panic.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "logger/handler.h"

namespace camdrv::timer {

namespace {

// The lane of a timer's asynchronous jobs. Their steps are short (a probe
// started, an outcome written), and a thousand of them come within the same
// millisecond at every tick: a few tasks take them in turn. When none of
// them has ended a step for 3 ms while steps wait - a normal step takes some
// 50 us, and a loaded machine's pauses of a task are shorter - the steps that
// have run that long have stalled (writes that wait for a broker): other
// tasks take their places, so no job's step waits behind another one's for
// longer than that.
constexpr size_t kLaneWidth = 8;
constexpr base::Duration kLaneStall = base::kMillisecond * 3;

}  // namespace

struct Run::State {
  std::shared_ptr<Job> job;
  explicit State(std::shared_ptr<Job> j) : job(std::move(j)) {}
  ~State() { job->runEnded(); }
};

void Run::Guard(const std::function<void()>& f) const { s_->job->do_(f); }

void Run::Spawn(std::function<void()> f) const {
  Job& job = *s_->job;
  if (job.lane_) return Spawn(std::move(f), *job.lane_);
  // The task holds a copy of the run: the run ends with it, when f has run.
  std::function<void()> task = [run = *this, f = std::move(f)] { run.Guard(f); };
  base::Error err = job.pool_.Spawn(std::move(task));
  if (!err) return;
  // The task, and with it f and that copy of the run, are gone already; the
  // run ends with the caller's copy.
  logger::SlogDefault()->Error("job run not finished: no task available", "job", job.id, "error", err.Message());
}

void Run::Spawn(std::function<void()> f, base::TaskLane& lane) const {
  Job& job = *s_->job;
  std::function<void()> task = [run = *this, f = std::move(f)] { run.Guard(f); };
  base::Error err = lane.Spawn(std::move(task));
  if (!err) return;
  // The task, and with it f and that copy of the run, are gone already; the
  // run ends with the caller's copy.
  logger::SlogDefault()->Error("job run not finished: no task available", "job", job.id, "error", err.Message());
}

const std::string& Run::job() const { return s_->job->id; }

std::shared_ptr<Job> NewJob(std::chrono::nanoseconds period, std::shared_ptr<Scheduler> scheduler,
                            base::TaskPool& pool) {
  if (period.count() <= 0) {
    base::Raise(base::Value(base::New("timer: non-positive interval for ticker")));
  }
  auto c = base::WithCancel(base::Context::Background());
  std::string id = base::NewUUID();
  return std::shared_ptr<Job>(new Job(std::move(id), std::move(c), period, std::move(scheduler), pool));
}

std::chrono::nanoseconds WholeSeconds(double seconds) {
  using std::chrono::nanoseconds;
  // The comparisons come first: a number beyond the range of the count is
  // never converted (that would be undefined), and NaN passes none of them.
  if (!(seconds >= 1)) return nanoseconds(0);
  constexpr int64_t kPerSecond = 1000000000;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kPerSecond;
  if (seconds >= static_cast<double>(kMaxSeconds + 1)) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(seconds) * kPerSecond);
}

Job::Job(std::string i, std::pair<base::Context, base::CancelFunc> c, std::chrono::nanoseconds period,
         std::shared_ptr<Scheduler> scheduler, base::TaskPool& pool)
    : id(std::move(i)),
      ctx(std::move(c.first)),
      cancel(std::move(c.second)),
      period_(period),
      scheduler_(std::move(scheduler)),
      pool_(pool) {}

void Job::start(AsyncFunc f, std::shared_ptr<base::TaskLane> lane) {
  {
    std::lock_guard<std::mutex> l(mu_);
    f_ = std::move(f);
    lane_ = std::move(lane);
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
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;  // the stop wins over a tick that comes with it
    if (running_) {
      pending_ = true;  // a second tick during the run is dropped
      return;
    }
    running_ = true;
  }
  launch();
}

void Job::launch() {
  std::function<void()> run = [self = shared_from_this()] { self->runOnce(); };
  base::Error err = lane_ ? lane_->Spawn(std::move(run)) : pool_.Spawn(std::move(run));
  if (err) lost(err);
}

void Job::lost(const base::Error& err) {
  bool end = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    running_ = false;
    // A tick that came during the hand-over is lost with this one.
    pending_ = false;
    // Stopped during the hand-over: the stop left the end to this run.
    if (stopped_ && !ended_) end = ended_ = true;
  }
  logger::SlogDefault()->Error("job run not started: no task available", "job", id, "error", err.Message());
  if (end) stopped();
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
  bool next = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) {
      running_ = false;
      pending_ = false;
      end = !ended_;
      ended_ = true;
    } else if (pending_) {
      pending_ = false;
      next = true;  // running_ stays set: the waiting tick's run follows at once
    } else {
      running_ = false;
    }
  }
  if (end) stopped();
  if (next) launch();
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

Timer::Timer(std::shared_ptr<Scheduler> scheduler, base::TaskPool& pool)
    : scheduler_(std::move(scheduler)),
      pool_(pool),
      lane_(std::make_shared<base::TaskLane>(kLaneWidth, kLaneStall, pool)) {}

Timer::~Timer() { Clear(); }

std::shared_ptr<Timer> NewTimer() { return std::make_shared<Timer>(); }

std::string Timer::AddFunc(std::chrono::nanoseconds period, Func f) {
  return add(period, [f = std::move(f)](Run) { f(); }, false);
}

std::string Timer::AddAsyncFunc(std::chrono::nanoseconds period, AsyncFunc f) {
  return add(period, std::move(f), true);
}

std::string Timer::add(std::chrono::nanoseconds period, AsyncFunc f, bool async) {
  std::shared_ptr<Job> job = NewJob(period, scheduler_, pool_);
  saveTicker(job->id, job);
  job->start(std::move(f), async ? lane_ : nullptr);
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
