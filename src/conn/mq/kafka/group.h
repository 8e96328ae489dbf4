#pragma once
// One subscription of the Kafka backend (kafkaHandler): a consumer-group member of its own that
// reads one Kafka topic for one group session. Internal to the backend.
//
// Tasks: the group consumer task polls the member (its rebalance and error callbacks run there),
// hands each message to the task of its partition (ConsumeClaim), and closes the member when the
// session is over; the error watcher ends the subscription at the group's first error; the
// watchdog waits for the end and then runs the backend's clean (Lost and Connect callbacks 1 s
// later). A partition task calls the Handler for its messages in offset order and marks each
// message after the Handler has returned (skipped ones at once), so that the library commits
// only handled offsets.
#include <librdkafka/rdkafkacpp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "conn/mq/handler.h"
#include "conn/mq/kafka/events.h"
#include "conn/mq/kafka/pattern.h"

namespace camdrv::mq::kafka {

class kafka;

class kafkaHandler final : public RdKafka::RebalanceCb,
                           public std::enable_shared_from_this<kafkaHandler> {
 public:
  kafkaHandler(std::vector<std::string> topicParams, int64_t splitN, Handler handler,
               std::shared_ptr<kafka> k, base::Context ctx, base::CancelFunc cancel);
  ~kafkaHandler() override;

  // Starts the watchdog; false when no task could take it.
  bool StartWatchdog();
  // Makes the member and starts the error watcher and the group consumer task.
  base::Error consume();

  const std::vector<std::string>& topicParams() const { return topicParams_; }
  // Ends the subscription's context.
  void Cancel() { cancel_(); }
  // Waits (up to timeout) until the member has been closed; true when it has.
  bool WaitClosed(std::chrono::milliseconds timeout);

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  class Claim;

  void Run();  // the group consumer task
  void WatchErrors();
  void Watchdog();
  void Setup(RdKafka::KafkaConsumer* consumer);
  void Cleanup();
  // Ends the session: its partition tasks finish the message in hand and drop the rest; then
  // Cleanup. Only on the group consumer task.
  void EndSession();
  void ConsumeClaim(Claim& claim);
  void handlerMessage(const RdKafka::Message& message);
  void GroupError(const base::Error& err);
  void HandOver(const base::Error& err);

  const int64_t splitN_;
  const Handler handler_;
  const std::shared_ptr<kafka> k_;
  const std::vector<std::string> topicParams_;
  const std::string topicString_;
  const std::string kafkaTopic_;
  const TopicPattern pattern_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;

  Events events_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;

  // The hand-overs: to the error watcher (the group's first error), to the watchdog (errChan: the
  // first error), and the context's end to both. Never held while calling out.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ctx_done_ = false;
  std::optional<base::Error> group_err_;
  std::optional<base::Error> errChan_;
  bool watchdog_done_ = false;
  bool closed_ = false;
  base::Subscription on_done_;

  // The session, touched only on the group consumer task.
  bool started_ = false;
  bool ended_ = false;
  std::string member_id_;
  int32_t generation_id_ = -1;
  std::map<int32_t, std::shared_ptr<Claim>> claims_;
};

}  // namespace camdrv::mq::kafka
