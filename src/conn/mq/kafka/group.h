#pragma once
// One subscription of the Kafka backend (kafkaHandler): a consumer-group member of its own that
// reads one Kafka topic for one group session. Internal to the backend.
//
// Tasks: the group consumer task polls the member (its rebalance and error callbacks run there),
// hands each message to the task of its partition (ConsumeClaim), and closes the member when the
// session is over; the error watcher ends the subscription at the group's first error; the
// watchdog waits for the end and then runs the backend's clean (Lost and Connect callbacks 1 s
// later, none once the backend's clean-up has begun). A partition task calls the Handler for its messages in offset order and marks each
// message after the Handler has returned (skipped ones at once), so that the library commits
// only handled offsets.
//
// Behind a slow Handler, a partition's queue between the group consumer task and the partition
// task is bounded: once it holds the high-water mark the group consumer task pauses the
// partition, and once the partition task has brought it down to the low-water mark the group
// consumer task resumes it. The library then fetches again from the message after the last one
// it handed over, so nothing is lost or read twice.
//
// An end on request (UnSubscription) is the owner's own doing: the watchdog runs no clean then,
// so that no Lost and Connect callbacks tell the owner to subscribe again.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "conn/mq/handler.h"
#include "conn/mq/kafka/events.h"
#include "conn/mq/kafka/pattern.h"

namespace camdrv::mq::kafka {

class kafka;

// The marks of each claimed partition's queue. The partition is paused when the queue holds
// high_messages messages or high_bytes bytes (keys and values), and resumed when it holds no more
// than low_messages and low_bytes.
//
// A pause costs a fetch: the library drops what it had fetched ahead for the partition and, on
// resuming, fetches it again once its fetch in flight has come back (up to half a second). The
// low marks are well below the high ones, so that each pause lets a good run of messages through
// and the partition task still has work while the fetch comes.
struct ClaimBounds {
  size_t high_messages = 10000;
  size_t low_messages = 2500;
  size_t high_bytes = size_t{16} << 20;
  size_t low_bytes = size_t{4} << 20;
  // A test's look at the queues: called with a queue's length after each message that went in,
  // on the group consumer task, while the queue is locked. Empty: not called.
  std::function<void(size_t queued)> observe;
};

class kafkaHandler final : public RdKafka::RebalanceCb,
                           public std::enable_shared_from_this<kafkaHandler> {
 public:
  kafkaHandler(std::vector<std::string> topicParams, int64_t splitN, Handler handler,
               std::shared_ptr<kafka> k, base::Context ctx, base::CancelFunc cancel,
               ClaimBounds bounds);
  ~kafkaHandler() override;

  // Starts the watchdog; false when no task could take it.
  bool StartWatchdog();
  // Makes the member and starts the error watcher and the group consumer task.
  base::Error consume();

  const std::vector<std::string>& topicParams() const { return topicParams_; }
  // Ends the subscription's context.
  void Cancel() { cancel_(); }
  // Ends the subscription on its owner's request: without the Lost and Connect callbacks.
  void Unsubscribe();
  // Waits (until the deadline at most) until the member has been closed; true when it has.
  bool WaitClosed(base::SteadyTime deadline);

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
  // Pauses or resumes one partition of the topic; only on the group consumer task.
  void Pause(int32_t partition, bool pause);
  // Resumes the partitions whose tasks have asked for it; only on the group consumer task.
  void ResumeDue();
  // From a partition task: its partition is due to be resumed.
  void WakeForResume();

  const int64_t splitN_;
  const Handler handler_;
  const std::shared_ptr<kafka> k_;
  const std::vector<std::string> topicParams_;
  const std::string topicString_;
  const std::string kafkaTopic_;
  const TopicPattern pattern_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;
  const ClaimBounds bounds_;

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
  bool requested_ = false;  // the end was asked for: no clean
  base::Subscription on_done_;

  // The session, touched only on the group consumer task.
  bool started_ = false;
  bool ended_ = false;
  std::string member_id_;
  int32_t generation_id_ = -1;
  std::map<int32_t, std::shared_ptr<Claim>> claims_;
  // The consumer's queue while the group consumer task polls it: a partition task that wants its
  // partition resumed ends the current poll through it, so that the resume does not wait for the
  // poll's time-out. Set before the first claim exists, released after the last has finished.
  rd_kafka_queue_t* poll_queue_ = nullptr;
  std::atomic<bool> resume_due_{false};
};

}  // namespace camdrv::mq::kafka
