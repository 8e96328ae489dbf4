#pragma once
// The MQTT 3.1.1 backend of MQ: one client connection over plain TCP, opened at start-up and kept
// for the life of the process, with the client library's automatic reconnection. Publishing is
// fire-and-forget: quality of service 0, not retained.
//
// Connection settings: the broker of cfg.DNS(); an empty client identifier; the user name only
// when set, the password only with a user name and only when set; clean session; protocol level
// 4 exactly; keep-alive 60 s; connect timeout 20 s; automatic reconnection from 1 s backing off
// to 10 minutes; the first connection is not retried; no persistence. The keepAlive,
// connectTimeout and protocolVersion keys are not read.
//
// Differences from a plain client that callers can rely on:
//  - While the connection is being re-established, Publish fails with an error; nothing is
//    queued or silently dropped.
//  - Topics that the broker would answer by closing the connection (a segment with "+", "#" or
//    NUL, an empty topic, more than 65535 bytes; malformed filters; a name that is not
//    well-formed UTF-8 or holds U+0001-U+001F, U+007F-U+009F, a surrogate or a non-character)
//    are refused with an error that names the code point and its byte offset; that operation
//    alone fails, and the connection is never touched.
//  - Subscriptions end with the connection (clean session); Connect callbacks subscribe again.
//  - The clean-up function returns within half a second whatever the broker does: it allows
//    250 ms for work in flight and never waits behind a reconnection attempt. It does wait for
//    our own callbacks, message handlers and publishes' completions that are running then, on
//    whichever thread (queued connection events are dropped): none runs after it has returned.
//    Every publish has had its outcome by then; one the library had not finished fails.
//  - A publish's completion runs on the client library's thread, on a task of ours (its 30 s
//    time-out), or on the calling thread when the publish is refused at once.
//  - Connection events and received messages are handled on our own tasks, never on the client
//    library's threads: connection events one at a time and in order, each message (for each
//    matching subscription) on a task of its own.
#include <chrono>

#include "conn/mq/mq.h"

namespace camdrv::mq {

// Connects before it returns; the first connection's outcome is waited for (bounded by the
// 20 s connect timeout). It logs the broker's host:port before it tries. On failure the error
// names host:port and then gives the client library's text; a connection that the broker took
// but never answered within the connect timeout says so.
Connector NewMQTTClient(MQTTConfig cfg);

// The fixed settings that tests shorten.
struct MQTTLimits {
  std::chrono::seconds connect_timeout{20};
};
Connector NewMQTTClient(MQTTConfig cfg, MQTTLimits limits);

}  // namespace camdrv::mq
