#include <condition_variable>
#include <memory>
#include <mutex>

#include "conn/mq/mq.h"

namespace camdrv::mq {

base::Error AwaitDone(const std::function<void(PublishDone)>& start) {
  // Shared with the completion: it may still be leaving the notify when the waiter has seen the
  // outcome and gone.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Error err;
  };
  auto outcome = std::make_shared<Outcome>();
  start([outcome](base::Error err) {
    std::lock_guard lock(outcome->mu);
    outcome->err = std::move(err);
    outcome->done = true;
    outcome->cv.notify_one();
  });
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->done; });
  return std::move(outcome->err);
}

}  // namespace camdrv::mq
