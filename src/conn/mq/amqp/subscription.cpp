#include "conn/mq/amqp/subscription.h"

#include "base/task_pool.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"

namespace camdrv::mq::rabbitmq {

void Subscription::Deliver(uint64_t delivery_tag, std::string routing_key, std::string body) {
  size_t depth;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    queue_.push_back({delivery_tag, std::move(routing_key), std::move(body)});
    depth = queue_.size();
  }
  if (shared_->limits.on_queued) shared_->limits.on_queued(depth);
  Kick();
}

void Subscription::Kick() {
  {
    std::lock_guard lock(mu_);
    if (ended_ || running_ || queue_.empty()) return;
    running_ = true;
  }
  base::Error err = base::DefaultPool().Spawn([self = shared_from_this()] { self->Read(); });
  if (!err) return;
  std::lock_guard lock(mu_);
  running_ = false;
  // The deliveries stay queued; the owner thread tries again at its next turn.
  if (!start_failed_) logger::Errorf("AMQP 消息处理任务无法启动: consumer tag=%s, %s", tag, err);
  start_failed_ = true;
}

void Subscription::Read() {
  std::unique_lock lock(mu_);
  start_failed_ = false;
  while (!ended_ && !queue_.empty()) {
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    size_t left = queue_.size();
    lock.unlock();
    handed_.store(d.tag);
    // Down to the low-water mark: the owner thread acknowledges, and the broker goes on.
    if (left <= shared_->limits.low_water && !ack_wanted_.exchange(true)) shared_->Wake();
    {
      Gate::Scope call(shared_->handlers);
      if (!call) {
        // The backend is being cleaned up: the rest is dropped unacknowledged, as by End.
        lock.lock();
        ended_ = true;
        queue_.clear();
        break;
      }
      handler_(d.routing_key, SplitN(d.routing_key, kAMQPSeparator, splitN_), d.body);
    }
    d = Delivery{};  // drop the body before taking the lock again
    lock.lock();
  }
  running_ = false;
}

}  // namespace camdrv::mq::rabbitmq
