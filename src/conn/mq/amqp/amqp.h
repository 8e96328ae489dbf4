#pragma once
// The AMQP 0-9-1 backend of MQ: one connection over plain TCP, opened at start-up, watched, and
// opened again with back-off when it is lost; three more connections for publishes only, which
// the broker handles in parallel (its work for the channels of one connection is done one
// after another). Topic segments are joined with "." into routing
// keys, binding keys and consumer tags.
//
// Connection settings: host, port, user name, password and virtual host of the configuration,
// used as they are (never through an address text, so no character of a password has a meaning;
// an empty vHost is the virtual host "/"; a host in brackets, "[::1]", is the address inside
// them); PLAIN login; 30 s for the TCP connection and the handshake together; a 10 s heartbeat
// proposed; locale "en_US"; channel limit and frame size as the broker agrees. The password is
// never logged, nor put into an error; errors of connecting name host:port.
//
// Threads: the client library's connection is not thread-safe, and it answers heartbeats only
// while someone is inside it, so one owner thread does all the work of every connection of the
// backend, watching their sockets in one poll: every
// channel operation, reading frames (deliveries, heartbeats, channel and connection closes) and
// reconnecting. It takes turns: the operations handed over, then a bounded batch of incoming
// frames, then the heartbeats, so that a flood of deliveries delays an operation by one batch at
// most. Publish, Consume and UnSubscription may be called from many tasks at once; they hand
// their work to the owner thread and wait for its outcome, for a bounded time. They must not be
// called from a Handler that then waits on the handler itself, and never from the owner thread
// (no code of the caller runs there).
//
// Operations:
//  - Names are checked first: an exchange, routing key, queue, binding key or consumer tag over
//    255 bytes fails that operation alone, with "routing key longer than 255 bytes (300)" and
//    the like, and nothing goes to the broker. Only a failure of the connection itself (reading,
//    writing, a broker that stops answering) counts as its loss.
//  - Publish: a channel of its own, opened and closed around the message, on the connection
//    with the fewest publishes under way (the first one on a tie). Many publishes are under way
//    at once (up to 16 on each connection, each on its own channel; those beyond wait for a
//    channel in their order), so the rate is the broker's, not one round trip after another; the
//    publishes of one caller that waits for each keep their order. PublishAsync holds no
//    thread of the caller while the broker answers. The exchange is the
//    context's ExchangeKey text, else the configured exchange when that is set, else the call
//    fails with "context exchange not found" and nothing goes out. The message is not mandatory,
//    not immediate, delivery mode 1, content type "text/plain", the payload unchanged; there is
//    no publisher confirmation, so success means that the message was written to the connection
//    and that the broker did not close the channel over it (a missing exchange is reported with
//    the broker's words, "server channel error 404, ...").
//  - Consume: a channel of its own for the subscription's life. It declares the context's queue
//    (QueueKey; "context queue not found" without one) durable and auto-deleted, declares the
//    context's exchange (ExchangeKey only; "context exchange not found" without one) as a durable
//    topic exchange, binds them with the joined segments and consumes with the joined segments
//    as consumer tag. Each subscription's deliveries reach its Handler one at a time and in
//    their order of arrival, on tasks of ours. Memory stays bounded behind a slow Handler: the
//    consumer's prefetch is the high-water mark (RabbitLimits), so the broker sends no more once
//    that many deliveries are held and not yet acknowledged; deliveries are acknowledged in batches
//    once their Handler calls have started, at the latest when no more than the low-water mark
//    wait, and then the broker goes on. Nothing is dropped; what waits stays in the broker's
//    queue. (So the acknowledgement is ours, not automatic, and the prefetch is not 1: with
//    automatic acknowledgement the broker would send without bound.)
//  - UnSubscription: cancels every consumer whose tag is the joined segments, on the channel that
//    owns it, and closes that channel. Once it has returned, the Handler of such a subscription
//    is not called again (a call under way may still be finishing); deliveries that had arrived
//    but not reached the Handler are not acknowledged, so the broker gives them back to the
//    queue (to another consumer of it, or away with the auto-deleted queue). Every other end of
//    a subscription (the connection's loss, the broker's cancel, clean-up) does the same. Tags
//    that no consumer has are no error.
//
// Broker alarms: while the broker blocks the connection (connection.blocked, a memory or disk
// alarm; the broker stops reading once it has been sent a message) every operation fails at once
// with "broker blocked the connection: <reason>"; the connection is not counted as lost, and
// operations go on after connection.unblocked. A publish under way when the block came fails
// too: with "broker blocked the connection: <reason>, 消息是否送达未知" when its message had been
// written (the broker blocks a connection once it has read a message from it, and may still
// route that message), with the block's text when it had not.
//
// The loss of a publishing connection (not the first) fails its publishes as the loss of the
// first would (written ones with "AMQP 连接已断开, 消息是否送达未知", the others with the cause)
// and is logged as "AMQP 发布连接已断开: <cause>"; nothing else is told, and it is opened again
// after about 1 s, doubling to 5 s while that fails, and at once when the first one is back.
//
// Connection loss (of the first connection): the Lost callbacks run, every subscription ends
// (its queue is auto-deleted by the broker), and Consume and UnSubscription fail with a clear
// error until the connection is back; publishes go on over the publishing connections that are
// up, and fail the same way only when none is. Then the Connect callbacks run (they may
// subscribe again). Attempts start about 1 s after the loss and back off, doubling, to 5 s at
// most (the fixed wait of the broker's own client libraries: a broker back from a restart is
// reached within about that), each wait shortened by a random part of up to half so that many
// processes do not come back in step. A broker that sends nothing for two heartbeats
// counts as lost, as does one that answers an operation not within 30 s. Callbacks run on our
// tasks, one event at a time and in order, while the backend's lock is held: they must not call
// MQ::Callback.
//
// Completions (PublishDone) run on the owner thread, or on the caller's own when the operation
// is refused at once; an operation withdrawn for its limit is told on a task of ours, never on
// the process's timing thread.
//
// The clean-up function closes the connection (its failure is logged as "rabbitmq close error:
// %s"), ends the subscriptions and the owner thread, and stops reconnection attempts; it tells
// every operation still waiting and returns only once no completion of ours is running (but one
// that runs the clean-up itself); later operations fail. It returns within 2 s whatever the broker does: a broker that does not answer
// the close within 1 s has its socket shut down.
#include <chrono>
#include <cstddef>
#include <functional>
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

// How many deliveries a subscription holds for its Handler (see Consume above). Tests make them
// small, and watch the queue through on_queued.
struct RabbitLimits {
  size_t high_water = 1000;  // at most 65535, the prefetch limit of the protocol
  size_t low_water = 500;
  // When set, called on the owner thread with a subscription's queue length each time a
  // delivery joins it; it must return quickly.
  std::function<void(size_t)> on_queued;
  // When set, called on the owner thread with the number of publishes that have a channel each
  // time one is given one; it must return quickly.
  std::function<void(size_t)> on_publishing;
  // How long a caller waits for its operation in all: the broker's 30 s to answer and 5 s more.
  // Beyond it an operation that has not started is withdrawn ("AMQP 操作超时, 操作未执行"); one
  // that is stuck in the library (a write to a broker that reads nothing) has the socket shut
  // under it, which fails it and loses the connection.
  std::chrono::milliseconds operation_limit = std::chrono::seconds(35);
  // When set, called on the owner thread as each attempt to open the first connection again
  // begins; it must return quickly.
  std::function<void()> on_reconnect;
};

// Connects and logs in before it returns. On failure: no connector, and the error
// "创建AMQP客户端错误: " followed by host:port and the client's error text.
Connector NewRabbitClient(RabbitMQConfig cfg);
Connector NewRabbitClient(RabbitMQConfig cfg, RabbitLimits limits);

}  // namespace camdrv::mq
