#pragma once
// Runs tasks one after the other, in the order they were posted, on the shared task pool. The
// backends use it where order matters: connection events must reach the callbacks in order (a
// loss before the reconnection after it), and an AMQP subscription's deliveries reach its
// Handler in their order of arrival. At most one task of the queue runs at a time, and no
// thread is held while the queue is empty.
//
// The queue's state is shared with the running drain task, which may outlive the SerialTasks
// object (the last reference to a backend can be dropped by a task that its queue runs).
//
// Close ends the queue for good, for a backend's clean-up: it drops the tasks still waiting and
// returns only once the running one (if any) has ended, so no task of the queue runs after it;
// tasks posted later are dropped. Called from a task of the queue itself, it cannot wait for
// that task (its caller): everything else holds.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace camdrv::mq {

class SerialTasks {
 public:
  // Queues f. False when the pool could not start the drain task: f is dropped then, and the
  // caller reports it. After Close, f is dropped and the result is true: nothing is to report.
  [[nodiscard]] bool Post(std::function<void()> f);

  // See the top of this file. Runs once; later calls return at once.
  void Close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;  // running became false
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool closed = false;
  };
  static void Drain(State& s);

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace camdrv::mq
