#pragma once
// Runs tasks one after the other, in the order they were posted, on the shared task pool. The
// backends use it where order matters: connection events must reach the callbacks in order (a
// loss before the reconnection after it), and an AMQP subscription's deliveries reach its
// Handler in their order of arrival. At most one task of the queue runs at a time, and no
// thread is held while the queue is empty.
//
// The queue's state is shared with the running drain task, which may outlive the SerialTasks
// object (the last reference to a backend can be dropped by a task that its queue runs).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace camdrv::mq {

class SerialTasks {
 public:
  // Queues f. False when the pool could not start the drain task: f is dropped then, and the
  // caller reports it.
  [[nodiscard]] bool Post(std::function<void()> f);

 private:
  struct State {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool running = false;
  };
  static void Drain(State& s);

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace camdrv::mq
