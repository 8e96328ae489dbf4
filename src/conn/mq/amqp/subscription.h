#pragma once
// A subscription of the AMQP backend and the reader that hands its deliveries to the Handler.
// Internal to the backend.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "conn/mq/amqp/shared.h"
#include "conn/mq/mq.h"

namespace camdrv::mq::rabbitmq {

// One subscription: its consumer tag, how its Handler wants the routing key split, the
// deliveries waiting for the Handler, and its reader, a task of ours that hands them over one at
// a time, in order, while there are any.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(std::string tag, int64_t splitN, Handler handler, std::shared_ptr<Shared> shared)
      : tag(std::move(tag)), splitN_(splitN), handler_(std::move(handler)),
        shared_(std::move(shared)) {}

  // Owner thread: a delivery joins the queue.
  void Deliver(uint64_t delivery_tag, std::string routing_key, std::string body);

  // Starts the reader when deliveries wait and none runs (again, after a start that failed).
  void Kick();

  // Any thread: no Handler call starts after this; what waits is dropped unacknowledged.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
  }

  // Owner thread: the delivery tag up to which the Handler has taken the deliveries, and so
  // whether an acknowledgement is due.
  uint64_t TakeHanded() {
    ack_wanted_.store(false);
    return handed_.load();
  }

  const std::string tag;
  uint64_t acked = 0;  // owner thread only

 private:
  struct Delivery {
    uint64_t tag;
    std::string routing_key;
    std::string body;
  };

  void Read();

  const int64_t splitN_;
  const Handler handler_;
  const std::shared_ptr<Shared> shared_;
  std::mutex mu_;  // guards queue_, running_, ended_ and start_failed_
  std::deque<Delivery> queue_;
  bool running_ = false;
  bool ended_ = false;
  bool start_failed_ = false;
  std::atomic<uint64_t> handed_{0};
  std::atomic<bool> ack_wanted_{false};
};

}  // namespace camdrv::mq::rabbitmq
