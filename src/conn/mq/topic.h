#pragma once
// Topics travel through MQ as lists of segments; each backend joins them with its own separator
// and splits received topics back into parts for the Handler.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace camdrv::mq {

inline constexpr std::string_view kMQTTSeparator = "/";
inline constexpr std::string_view kKafkaSeparator = "/";
inline constexpr std::string_view kAMQPSeparator = ".";

// The segments joined with sep, unchanged and unescaped; an empty list joins to "".
std::string JoinSegments(const std::vector<std::string>& segments, std::string_view sep);

// The split-count rule of Handler parts: n > 0 gives at most n pieces, the last holding the
// unsplit rest; n == 0 gives an empty list; n < 0 gives every piece. Splitting "" gives one
// empty piece (for n != 0).
std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int64_t n);

// Where a Kafka publish goes: the topic is the first segment; the message key is that same
// segment when the list has exactly one, else the other segments joined with "/". An empty list
// fails with "topic为空".
struct KafkaAddress {
  std::string topic;
  std::string key;
  base::Error err;
};
KafkaAddress KafkaAddressOf(const std::vector<std::string>& segments);

// The AMQP routing key (and binding key, and consumer tag) of the segments.
inline std::string AMQPRoutingKey(const std::vector<std::string>& segments) {
  return JoinSegments(segments, kAMQPSeparator);
}

}  // namespace camdrv::mq
