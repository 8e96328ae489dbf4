#pragma once
// The producer of the Kafka backend: one librdkafka producer whose sends end with their delivery
// report. Many threads may send at once; a task of our own polls the handle, so delivery reports
// reach their senders without any of them having to poll, and a send that waits for the broker
// holds no thread (SendAsync); Send waits for the report on the caller's thread.
//
// Messages go through one cached Topic per name, each with its own Partitioner (partitioner.h):
// librdkafka runs a partitioner callback only for messages produced through Topic objects, and
// the round-robin counter is kept per topic. Messages never ask for a partition, since that
// would bypass the partitioner.
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "conn/mq/kafka/events.h"
#include "conn/mq/kafka/partitioner.h"
#include "conn/mq/kafka/settings.h"

namespace camdrv::mq::kafka {

class Producer {
 public:
  // Makes the handle and starts its polling task; the error is librdkafka's (or the task's).
  struct MakeResult {
    std::unique_ptr<Producer> producer;
    base::Error err;
  };
  static MakeResult Make(const Settings& settings);

  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message; done runs once with the outcome of its delivery report (the library's
  // error), on the polling task, or on the calling thread when the message is refused at once.
  // The key and value are copied before SendAsync returns; empty ones go out empty, never as
  // null.
  void SendAsync(const std::string& topic, std::string_view key, std::string_view value,
                 std::function<void(base::Error)> done);
  // The same, waiting for the delivery report.
  base::Error Send(const std::string& topic, std::string_view key, std::string_view value);

  // Waits up to 300 ms for messages in flight, fails the rest with the library's purge errors
  // ("Local: Purged in queue", "Local: Purged in flight"), and ends the polling task: every send
  // has had its outcome when it returns, well within a second whatever the cluster does. Later
  // sends fail. Returns the error of the wait that did not finish in time.
  base::Error Close();

 private:
  struct TopicEntry {
    std::unique_ptr<Partitioner> partitioner;
    std::unique_ptr<RdKafka::Topic> topic;
  };
  class Reports final : public RdKafka::DeliveryReportCb {
   public:
    void dr_cb(RdKafka::Message& message) override;
  };

  Producer() = default;
  // The cached Topic of a name, made at its first use.
  RdKafka::Topic* TopicFor(const std::string& name, base::Error* err);
  void Poll();

  Balancer balancer_ = Balancer::kHash;
  Events events_;
  Reports reports_;
  std::unique_ptr<RdKafka::Producer> producer_;

  std::shared_mutex topics_mu_;
  std::unordered_map<std::string, TopicEntry> topics_;

  // Senders hold it shared while their message is out; Close takes it exclusively before the
  // handle goes.
  std::shared_mutex sending_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stop_polling_{false};
  struct PollerState;
  std::shared_ptr<PollerState> poller_;
};

}  // namespace camdrv::mq::kafka
