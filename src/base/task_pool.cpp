#include "base/task_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/fmt.h"
#include "base/panic.h"

namespace camdrv::base {

// Shared by the pool and its workers, so a worker that is still unwinding
// never touches freed memory.
struct TaskPool::State {
  mutable std::mutex mu;
  std::condition_variable work;  // a task was queued, or the pool is closing
  std::condition_variable gone;  // a worker left
  std::deque<std::function<void()>> queue;
  size_t live = 0;
  size_t idle = 0;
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

void Work(const std::shared_ptr<TaskPool::State>& s, std::function<void()> first) {
  pthread_setname_np(pthread_self(), "camdrv-task");
  RunTask(first);
  std::unique_lock lk(s->mu);
  for (;;) {
    // Waiting counts as idle until a Go claims this worker by taking one off
    // idle and queueing its task; a worker that times out unclaimed leaves.
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() + s->idle_timeout;
    s->work.wait_until(lk, deadline, [&] { return !s->queue.empty() || s->closing; });
    if (s->queue.empty()) {
      --s->idle;
      break;
    }
    std::function<void()> task = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    RunTask(task);
    lk.lock();
  }
  --s->live;
  s->gone.notify_all();
}

}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>()) {
  state_->idle_timeout = options.idle_timeout.Chrono();
  state_->start_thread = std::move(options.start_thread);
}

TaskPool::~TaskPool() {
  std::unique_lock lk(state_->mu);
  state_->closing = true;
  state_->work.notify_all();
  state_->gone.wait(lk, [this] { return state_->live == 0; });
}

bool TaskPool::Go(std::function<void()> f) {
  if (!f) return false;
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return false;
    if (s.idle > 0) {
      try {
        s.queue.push_back(std::move(f));
      } catch (...) {
        return false;
      }
      --s.idle;  // claimed
      s.work.notify_one();
      return true;
    }
    ++s.live;
  }
  try {
    auto entry = [st = state_, task = std::move(f)]() mutable { Work(st, std::move(task)); };
    if (s.start_thread) {
      s.start_thread(std::move(entry));
    } else {
      std::thread(std::move(entry)).detach();
    }
    return true;
  } catch (...) {
    // std::system_error when no thread can be made (EAGAIN), or bad_alloc:
    // an error for the caller, never std::terminate.
    std::lock_guard lk(s.mu);
    --s.live;
    s.gone.notify_all();
    return false;
  }
}

size_t TaskPool::Workers() const {
  std::lock_guard lk(state_->mu);
  return state_->live;
}

size_t TaskPool::IdleWorkers() const {
  std::lock_guard lk(state_->mu);
  return state_->idle;
}

TaskPool& DefaultPool() {
  static TaskPool* pool = new TaskPool();
  return *pool;
}

struct TaskLane::State {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  size_t running = 0;  // drains under way
  size_t width;
  TaskPool* pool;
};

namespace {

// Runs the lane's tasks until its queue is empty.
void Drain(const std::shared_ptr<TaskLane::State>& s) {
  std::unique_lock lk(s->mu);
  while (!s->queue.empty()) {
    std::function<void()> f = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    RunTask(f);
    lk.lock();
  }
  --s->running;
}

}  // namespace

TaskLane::TaskLane(size_t width, TaskPool& pool) : state_(std::make_shared<State>()) {
  state_->width = width == 0 ? 1 : width;
  state_->pool = &pool;
}

void TaskLane::Go(std::function<void()> f) {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lk(s->mu);
    s->queue.push_back(std::move(f));
    if (s->running >= s->width) return;  // a running drain takes it
    ++s->running;
  }
  if (s->pool->Go([s] { Drain(s); })) return;
  {
    std::lock_guard lk(s->mu);
    if (s->running > 1) {  // another drain is under way and takes the task
      --s->running;
      return;
    }
  }
  Drain(s);
}

}  // namespace camdrv::base
