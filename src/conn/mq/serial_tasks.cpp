#include "conn/mq/serial_tasks.h"

#include "base/task_pool.h"

namespace camdrv::mq {

namespace {

// The queue whose task runs on this thread, so that Close called from that task does not wait
// for itself.
thread_local const void* draining = nullptr;

}  // namespace

bool SerialTasks::Post(std::function<void()> f) {
  std::unique_lock lock(s_->mu);
  if (s_->closed) {
    lock.unlock();
    f = nullptr;  // whatever it holds is dropped outside the lock
    return true;
  }
  s_->queue.push_back(std::move(f));
  if (s_->running) return true;
  s_->running = true;
  if (base::DefaultPool().Spawn([s = s_] { Drain(*s); })) {
    s_->running = false;
    std::function<void()> dropped = std::move(s_->queue.back());
    s_->queue.pop_back();
    s_->idle.notify_all();
    lock.unlock();
    return false;
  }
  return true;
}

void SerialTasks::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    dropped.swap(s_->queue);
    if (draining != s_.get()) s_->idle.wait(lock, [&] { return !s_->running; });
  }
  // The dropped tasks' captures go here, outside the lock: one may hold the last reference to
  // something whose destructor posts again.
  dropped.clear();
}

void SerialTasks::Drain(State& s) {
  const void* outer = draining;
  draining = &s;
  std::unique_lock lock(s.mu);
  while (!s.queue.empty()) {
    std::function<void()> f = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    f();
    f = nullptr;  // drop what the task held before taking the lock again
    lock.lock();
  }
  s.running = false;
  s.idle.notify_all();
  lock.unlock();
  draining = outer;
}

}  // namespace camdrv::mq
