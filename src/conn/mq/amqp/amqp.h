#pragma once
// The AMQP 0-9-1 backend of MQ: one connection over plain TCP, opened at start-up, watched, and
// opened again with back-off when it is lost. Topic segments are joined with "." into routing
// keys, binding keys and consumer tags.
//
// Connection settings: host, port, user name, password and virtual host of the configuration,
// used as they are (never through an address text, so no character of a password has a meaning;
// an empty vHost is the virtual host "/"); PLAIN login; 30 s for the TCP connection and the
// handshake together; a 10 s heartbeat proposed; locale "en_US"; channel limit and frame size as
// the broker agrees. The password is never logged, nor put into an error.
//
// Threads: the client library's connection is not thread-safe, and it answers heartbeats only
// while someone is inside it, so one owner thread per connection does all of its work: every
// channel operation, reading frames (deliveries, heartbeats, channel and connection closes) and
// reconnecting. Publish, Consume and UnSubscription may be called from many tasks at once; they
// hand their work to the owner thread and wait for its outcome. They must not be called from a
// Handler that then waits on the handler itself, and never from the owner thread (no code of the
// caller runs there).
//
// Operations:
//  - Publish: a channel of its own, opened and closed around the message. The exchange is the
//    context's ExchangeKey text, else the configured exchange when that is set, else the call
//    fails with "context exchange not found" and nothing goes out. The message is not mandatory,
//    not immediate, delivery mode 1, content type "text/plain", the payload unchanged; there is
//    no publisher confirmation, so success means that the message was written to the connection
//    and that the broker did not close the channel over it (a missing exchange is reported with
//    the broker's words, "server channel error 404, ...").
//  - Consume: a channel of its own for the subscription's life. It declares the context's queue
//    (QueueKey; "context queue not found" without one) durable and auto-deleted, declares the
//    context's exchange (ExchangeKey only; "context exchange not found" without one) as a durable
//    topic exchange, binds them with the joined segments, sets a prefetch of 1 and consumes with
//    the joined segments as consumer tag and automatic acknowledgement. Each subscription's
//    deliveries reach its Handler one at a time and in their order of arrival, on tasks of ours.
//  - UnSubscription: cancels every consumer whose tag is the joined segments, on the channel that
//    owns it, and closes that channel. Tags that no consumer has are no error.
//
// Connection loss: the Lost callbacks run, every subscription ends (its queue is auto-deleted by
// the broker), and every operation fails with a clear error until the connection is back; then
// the Connect callbacks run (they may subscribe again). Attempts start 1 s after the loss and
// back off, doubling, to 10 minutes. A broker that sends nothing for two heartbeats counts as
// lost. Callbacks run on our tasks, one event at a time and in order, while the backend's lock is
// held: they must not call MQ::Callback.
//
// The clean-up function closes the connection (its failure is logged as "rabbitmq close error:
// %s"), ends the subscriptions and the owner thread, and stops reconnection attempts; later
// operations fail.
#include <string>

#include "base/context.h"
#include "conn/mq/mq.h"

namespace camdrv::mq {

// The context entries that the operations read.
struct ExchangeKey {  // "exchange": the exchange to publish to, or to bind a subscription to
  using Type = std::string;
};
struct QueueKey {  // the queue that a subscription declares, binds and consumes
  using Type = std::string;
};

base::Context WithExchange(const base::Context& ctx, std::string exchange);
base::Context WithQueue(const base::Context& ctx, std::string queue);

// Connects and logs in before it returns. On failure: no connector, and the error
// "创建AMQP客户端错误: " followed by the client's error text.
Connector NewRabbitClient(RabbitMQConfig cfg);

}  // namespace camdrv::mq
