#include "conn/mq/serial_tasks.h"

#include "base/task_pool.h"

namespace camdrv::mq {

bool SerialTasks::Post(std::function<void()> f) {
  std::lock_guard lock(s_->mu);
  s_->queue.push_back(std::move(f));
  if (s_->running) return true;
  s_->running = true;
  if (base::DefaultPool().Spawn([s = s_] { Drain(*s); })) {
    s_->running = false;
    s_->queue.pop_back();
    return false;
  }
  return true;
}

void SerialTasks::Drain(State& s) {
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
}

}  // namespace camdrv::mq
