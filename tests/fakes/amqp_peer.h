#pragma once
// A second AMQP client for tests, straight on rabbitmq-c and independent of the backend under
// test: it declares exchanges and queues, publishes, and fetches what reached a queue with the
// properties the broker stored. One thread at a time; every call waits for the broker.
#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace camdrv::fakes {

// A message fetched from a queue.
struct AMQPMessage {
  std::string exchange;
  std::string routing_key;
  std::string body;
  // The properties that were set: the flag bits and the two values this system sends.
  amqp_flags_t flags = 0;
  std::string content_type;
  int delivery_mode = 0;
};

class AMQPPeer {
 public:
  AMQPPeer() = default;
  AMQPPeer(const AMQPPeer&) = delete;
  AMQPPeer& operator=(const AMQPPeer&) = delete;
  ~AMQPPeer();

  // Logs in with guest/guest on 127.0.0.1:port, virtual host "/", and opens channel 1.
  // Returns an error text, empty on success.
  std::string Connect(int port);

  // Each returns an error text, empty on success; a failure leaves the peer unusable.
  // A durable exchange of the kind.
  std::string DeclareExchange(const std::string& name, const std::string& kind = "topic");
  // A non-durable queue that the peer's connection owns (the broker deletes it with the peer).
  std::string DeclareQueue(const std::string& name);
  // A durable, auto-deleted queue that any connection may consume: the kind that the backend's
  // Consume declares, so a backlog can wait in it before the subscription starts.
  std::string DeclareSharedQueue(const std::string& name);
  // The number of messages ready in the queue, or -1 on failure.
  int64_t MessageCount(const std::string& queue);
  std::string Bind(const std::string& queue, const std::string& exchange, const std::string& key);
  std::string Publish(const std::string& exchange, const std::string& key, const std::string& body);
  // count messages in a row, each body the decimal text of its index.
  std::string PublishNumbered(const std::string& exchange, const std::string& key, int count);

  // The next message of the queue, waiting up to bound for one to arrive; nothing when none did
  // (or on failure).
  std::optional<AMQPMessage> Get(const std::string& queue,
                                 std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  // The last synchronous call's reply (or r) as an error text.
  std::string Check(const char* what);
  std::string Check(const char* what, const amqp_rpc_reply_t& r);
  amqp_connection_state_t conn_ = nullptr;
};

}  // namespace camdrv::fakes
