#pragma once
// MQTT topic names and filters: what the broker accepts and which filters match a topic.
//
// The broker drops the whole connection on a PUBLISH whose topic holds a wildcard or is empty,
// and on a SUBSCRIBE whose filter is malformed; the client library cuts topics at NUL and writes
// lengths above 65535 bytes wrongly. So the backend checks names and filters itself and refuses
// them with an error before they reach the connection.
#include <string>
#include <string_view>
#include <vector>

namespace camdrv::mq {

inline constexpr size_t kMaxMQTTTopicBytes = 65535;

// Why the segments cannot form a topic name to publish on; empty when they can. A segment may
// hold "/" (it then adds levels) but never "+", "#" or NUL; the joined name must not be empty
// nor longer than kMaxMQTTTopicBytes.
std::string CheckPublishSegments(const std::vector<std::string>& segments);

// Why the text is not a valid subscription filter; empty when it is. "+" must fill a whole level,
// "#" must fill the last level; no NUL; not empty; at most kMaxMQTTTopicBytes.
std::string CheckFilter(std::string_view filter);

// True when the topic name matches the (valid) filter: "+" matches exactly one level, "#" the
// parent level and any number of levels below it. Filters that begin with a wildcard do not match
// topics that begin with "$".
bool FilterMatches(std::string_view filter, std::string_view topic);

}  // namespace camdrv::mq
