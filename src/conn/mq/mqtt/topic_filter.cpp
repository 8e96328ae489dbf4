#include "conn/mq/mqtt/topic_filter.h"

#include "conn/mq/topic.h"

namespace camdrv::mq {

namespace {

// Printable form of a segment for error texts: NUL and other control bytes as \xNN.
std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string CheckPublishSegments(const std::vector<std::string>& segments) {
  size_t total = 0;
  for (const auto& s : segments) {
    if (s.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
      return "MQTT topic段 " + Printable(s) + " 含有 \"+\"、\"#\" 或 NUL, 不能发布";
    }
    total += s.size();
  }
  total += segments.empty() ? 0 : segments.size() - 1;
  if (total == 0) return "MQTT topic为空, 不能发布";
  if (total > kMaxMQTTTopicBytes) {
    return "MQTT topic长度 " + std::to_string(total) + " 超过 65535 字节, 不能发布";
  }
  return "";
}

std::string CheckFilter(std::string_view filter) {
  if (filter.empty()) return "MQTT topic过滤器为空";
  if (filter.size() > kMaxMQTTTopicBytes) {
    return "MQTT topic过滤器长度 " + std::to_string(filter.size()) + " 超过 65535 字节";
  }
  if (filter.find('\0') != std::string_view::npos) {
    return "MQTT topic过滤器 " + Printable(filter) + " 含有 NUL";
  }
  std::vector<std::string> levels = SplitN(filter, kMQTTSeparator, -1);
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string& l = levels[i];
    bool bad_plus = l.find('+') != std::string::npos && l != "+";
    bool bad_hash = l.find('#') != std::string::npos && (l != "#" || i + 1 != levels.size());
    if (bad_plus || bad_hash) {
      return "MQTT topic过滤器 " + Printable(filter) + " 中通配符 \"+\" 或 \"#\" 位置错误";
    }
  }
  return "";
}

bool FilterMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  for (;;) {
    size_t fcut = filter.find('/');
    std::string_view flevel = filter.substr(0, fcut);
    if (flevel == "#") return true;
    size_t tcut = topic.find('/');
    std::string_view tlevel = topic.substr(0, tcut);
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fcut == std::string_view::npos;
    bool tlast = tcut == std::string_view::npos;
    if (flast || tlast) {
      // "a/#" also matches "a": the filter may go on with one last "#" level.
      if (flast && tlast) return true;
      return tlast && filter.substr(fcut + 1) == "#";
    }
    filter.remove_prefix(fcut + 1);
    topic.remove_prefix(tcut + 1);
  }
}

}  // namespace camdrv::mq
