#pragma once
// The Kafka backend record, shared by the producing side (kafka.cpp) and the subscriptions
// (group.cpp). Internal to the backend.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "conn/mq/kafka/group.h"
#include "conn/mq/kafka/producer.h"
#include "conn/mq/kafka/settings.h"
#include "conn/mq/mq.h"

namespace camdrv::mq::kafka {

class kafka final : public MQ, public std::enable_shared_from_this<kafka> {
 public:
  explicit kafka(KafkaConfig config) : config_(std::move(config)) {}
  ~kafka() override;

  // Makes and checks the client; empty on success.
  base::Error getClient();
  // The clean-up function: ends the subscriptions, closes the producer and returns once no
  // subscription's end can run a callback any more. Runs once; a later call waits for the first
  // to end, except from a callback (see kafka.h).
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                      int64_t splitN, Handler handler) override;
  using MQ::Publish;
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                      std::string_view payload) override;
  void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic,
                    std::string_view payload, PublishDone done) override;
  base::Error UnSubscription(const base::Context& ctx,
                             const std::vector<std::string>& topic) override;

  // For the subscriptions.
  const Settings& settings() const { return *client_; }
  bool closed() const { return closed_.load(); }
  // Adds a live subscription; false once the client is closed.
  bool Register(const std::shared_ptr<kafkaHandler>& h);
  void Unregister(const kafkaHandler* h);
  // Waits 1 second, then runs the Lost and then the Connect callbacks; once the clean-up has
  // begun, it runs none (the pause ends then).
  void clean();

  // The marks of the partition queues of the subscriptions made from now on; tests set small
  // ones, and a look at the queues.
  void SetClaimBounds(ClaimBounds bounds);
  // The subscriptions whose member has not been closed yet.
  size_t OpenMembers();

 private:
  struct ProducerResult {
    Producer* producer;
    base::Error err;
  };
  ProducerResult getProducer();
  void connect();
  void lost();
  std::vector<std::shared_ptr<mq::Callback>> Callbacks();

  KafkaConfig config_;
  // Guards the making of the producer and the callback list; not held while callbacks run, so
  // that one may call the clean-up.
  std::mutex lock_;
  // The client: the checked settings that every handle is made from. Set once by getClient.
  std::optional<Settings> client_;
  std::unique_ptr<Producer> producer_owner_;
  // Read without the lock once made; it lives as long as the backend.
  std::atomic<Producer*> producer_{nullptr};
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex subs_mu_;
  std::atomic<bool> closed_{false};  // written under subs_mu_
  std::vector<std::shared_ptr<kafkaHandler>> subs_;
  ClaimBounds claim_bounds_;  // under subs_mu_

  // The clean-up against the subscriptions' ends (clean): closing_ once it has begun, the
  // clean calls under way, whether one runs the callbacks, and the clean-up's end.
  std::mutex clean_mu_;
  std::condition_variable clean_cv_;
  bool closing_ = false;
  int cleaning_ = 0;
  bool calling_ = false;
  bool closed_done_ = false;
};

}  // namespace camdrv::mq::kafka
