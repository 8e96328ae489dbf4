#pragma once
// The Kafka backend of MQ, on librdkafka. One client for the process, made at start-up from the
// `mq.kafka` section: making it checks the section and reads the whole cluster's metadata, so a
// cluster that cannot be reached fails the start. The synchronous producer is made at the first
// Publish (and made again at the next one when making it failed), and every Publish waits for
// the broker's acknowledgement. A topic-segment list becomes a Kafka topic (the first segment)
// and a message key (the rest joined with "/", or the first segment again when it is alone).
//
// Subscriptions (Consume) read one Kafka topic each through a consumer group of their own
// member, pass on the messages whose "<topic>/<key>" matches the MQTT-style pattern of the
// segments (pattern.h), and last for one group session: a rebalance, a group error or the
// caller's context ends one, and 1 second later the Lost and then the Connect callbacks run, so
// that their owner can subscribe again. The clean-up ends them too, but without callbacks: the
// backend is going. UnSubscription ends the subscriptions made with
// the same segments, and since their owner asked for that, no callbacks run for them. Callbacks
// run only then, never at start-up. Behind a slow Handler a partition is paused while the
// messages waiting for it reach a bound, and read on where it stopped once they have gone down,
// so memory stays bounded and nothing is skipped.
//
// The clean-up ends every subscription and waits up to 10 seconds in all for their members to
// leave the group, then closes the producer. It returns only once no callback can run any more:
// the ends still in their second drop their callbacks, and callbacks already running are waited
// for. A clean-up called from a callback cannot wait for that callback (its caller); everything
// else holds, and when another clean-up is already under way it returns at once, since that one
// waits for the callback.
//
// Differences from a plain client that callers can rely on:
//  - A configured `Partition` never decides where a message goes: the partitioner always does.
//  - The settings that the backend relies on are set explicitly (settings.h), whatever the
//    library's defaults are; the configured `Version` is what the client assumes of a broker
//    that cannot tell which requests it supports.
//  - librdkafka's log lines go into the logger.
//
// Threads: every operation may be called from any task at once. Callbacks run on a subscription's
// task, those of one subscription's end after one another and never beside another end's. Handlers run on the subscription's partition tasks, in offset order within one
// partition and concurrently across partitions.
#include "conn/mq/mq.h"

namespace camdrv::mq {

// On failure: "kafka地址为空", "解析kafka的version错误:%w" or "创建kafka客户端错误:%w".
Connector NewKafkaClient(KafkaConfig cfg);

}  // namespace camdrv::mq
