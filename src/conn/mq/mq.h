#pragma once
// One publish/subscribe interface over the message broker. The backend (MQTT, AMQP 0-9-1 or
// Kafka) is chosen once, at start-up, by the `type` key of the `mq` section; NewMQ builds and
// connects it. Topics travel as lists of segments that each backend joins its own way (MQTT and
// Kafka with "/", AMQP with "."), so callers never build broker addresses.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "conn/mq/config.h"
#include "conn/mq/handler.h"

namespace camdrv::mq {

class MQ;

// The outcome of a publish started with MQ::PublishAsync: empty on success, else what Publish
// would have answered.
using PublishDone = std::function<void(base::Error)>;

// Implemented by a user of the connector to hear of the broker connection. Callbacks run on the
// backend's tasks while the backend's lock is held: they must not call MQ::Callback of the same
// connector. An error returned by either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  // The connection came up (the first time and after every reconnection).
  virtual base::Error Connect(MQ& mq) = 0;
  // The connection (for Kafka: the subscription) was lost.
  virtual base::Error Lost(MQ& mq) = 0;
};

// Every backend accepts concurrent calls of all four operations.
class MQ {
 public:
  virtual ~MQ() = default;

  // Registers cb for the connector's life; callbacks run in registration order.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;

  // Subscribes handler to the topic filter made of the segments. Received topics are split at the
  // backend's separator into at most splitN parts for the handler (see SplitN in topic.h).
  virtual base::Error Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                              int64_t splitN, Handler handler) = 0;

  // Publishes payload on the topic made of the segments. No backend acts on the context's
  // deadline. Each backend builds it on PublishAsync and waits for the outcome.
  virtual base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) = 0;

  // Starts the same publish and returns without waiting for the broker: done runs exactly once
  // with its outcome, on a thread of the backend, or on the calling thread before PublishAsync
  // returns when the publish is refused at once. The payload and the segments are copied before
  // it returns. done must return quickly (hand real work to a task) and must not wait for
  // another publish. Every publish under way when the connector's clean-up runs has its outcome
  // (a failure, unless it was delivered) before the clean-up returns. The default, for
  // connectors that have no asynchronous core, runs Publish and then done, on the calling thread.
  virtual void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic,
                            std::string_view payload, PublishDone done) {
    done(Publish(ctx, topic, payload));
  }
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                      const base::Bytes& payload) {
    return Publish(ctx, topic,
                   std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }

  // Ends the subscription made with the same segments.
  virtual base::Error UnSubscription(const base::Context& ctx,
                                     const std::vector<std::string>& topic) = 0;
};

// Runs start with a completion and waits on the calling thread until the completion has run:
// the synchronous form of an asynchronous operation. Never called from a thread on which the
// completion would have to run.
base::Error AwaitDone(const std::function<void(PublishDone)>& start);

// What NewMQ and each backend's constructor hand back: the connector, its clean-up function
// (run once, at stop) and an error. On error the other two are empty.
struct Connector {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
  base::Error err;
};

// Builds the backend that c.Type names ("mqtt", "kafka" or "rabbit" in any letter case; blanks
// around it are not trimmed) and connects it; anything else fails with "未知mq类型". A backend
// that cannot reach its broker fails with its own error, unchanged.
Connector NewMQ(Config c);

// The text that selects the backend: Type upper-cased rune by rune.
std::string BackendName(std::string_view type);

}  // namespace camdrv::mq
