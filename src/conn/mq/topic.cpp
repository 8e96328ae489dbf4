/*
 * Joins topic segments, splits received topics under a piece-count limit, and derives a Kafka
 * publish's topic and message key from the segments.
 */
#include "conn/mq/topic.h"

namespace camdrv::mq {

std::string JoinSegments(const std::vector<std::string>& segments, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += sep;
    out += segments[i];
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int64_t n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  // Cutting goes on while n is negative or fewer than n-1 pieces are taken. For example,
  // SplitN("a/b/c", "/", 2) cuts off "a", stops, and then adds the rest "b/c".
  while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.emplace_back(text);
  return parts;
}

KafkaAddress KafkaAddressOf(const std::vector<std::string>& segments) {
  if (segments.empty()) return KafkaAddress{"", "", base::New("topic为空")};
  if (segments.size() == 1) return KafkaAddress{segments[0], segments[0], base::Error()};
  // For example, {"data","P","T"} gives the topic "data" and the key "P/T".
  std::vector<std::string> rest(segments.begin() + 1, segments.end());
  return KafkaAddress{segments[0], JoinSegments(rest, kKafkaSeparator), base::Error()};
}

}  // namespace camdrv::mq
