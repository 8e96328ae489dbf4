#include "conn/mq/mqtt/topic_filter.h"

#include <cstdio>

#include "base/utf8.h"
#include "conn/mq/topic.h"

namespace camdrv::mq {

namespace {

// A code point that a topic name or filter must not hold: the broker may close the connection
// over control characters (U+0001-U+001F, U+007F-U+009F) and non-characters (U+FDD0-U+FDEF and
// every code point ending in FFFE or FFFF), and mosquitto does. NUL is refused on its own.
bool Refused(char32_t r) {
  if (r < 0x20) return true;
  if (r >= 0x7F && r <= 0x9F) return true;
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  return (r & 0xFFFE) == 0xFFFE;
}

struct BadChar {
  size_t at = std::string_view::npos;  // byte offset; npos: none
  char32_t rune = 0;                   // the code point, when it has one
  bool malformed = false;              // bytes that are not well-formed UTF-8
};

// The first place in s that is not a well-formed, allowed code point. An encoded surrogate
// (U+D800-U+DFFF) is ill-formed UTF-8; it is still named by its code point, since that is what
// the writer of the bytes meant.
BadChar FindBadChar(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < base::kRuneSelf) {
      if (b != 0 && Refused(b)) return {i, b, false};
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (d.width == 1) {
      auto cont = [&](size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      };
      if (b == 0xED && cont(1) && cont(2) && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
        char32_t r = (char32_t{b} & 0x0F) << 12 | (char32_t(s[i + 1]) & 0x3F) << 6 |
                     (char32_t(s[i + 2]) & 0x3F);
        return {i, r, true};
      }
      return {i, 0, true};
    }
    if (Refused(d.rune)) return {i, d.rune, false};
    i += static_cast<size_t>(d.width);
  }
  return {};
}

std::string CodePoint(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

// Printable form of a name for error texts: every byte that is not an allowed, well-formed code
// point as \xNN, so the record itself stays clean text.
std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t width = 1;
    bool shown = false;
    if (b >= base::kRuneSelf) {
      base::DecodedRune d = base::DecodeRune(s.substr(i));
      if (d.width > 1 && !Refused(d.rune)) {
        out.append(s.substr(i, static_cast<size_t>(d.width)));
        width = static_cast<size_t>(d.width);
        shown = true;
      } else if (d.width > 1) {
        width = static_cast<size_t>(d.width);
      }
    } else if (b != 0 && !Refused(b)) {
      if (b == '"' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      shown = true;
    }
    if (!shown) {
      for (size_t k = 0; k < width; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    i += width;
  }
  return out + "\"";
}

// Why the name (a whole topic or filter; what names it in the text) holds a character that must
// not be sent; empty when it holds none.
std::string CheckChars(std::string_view what, std::string_view name) {
  BadChar bad = FindBadChar(name);
  if (bad.at == std::string_view::npos) return "";
  std::string place = "MQTT " + std::string(what) + " " + Printable(name) + " 在字节偏移 " +
                      std::to_string(bad.at) + " 处";
  if (!bad.malformed) return place + "含有 " + CodePoint(bad.rune);
  if (bad.rune != 0) return place + "含有 " + CodePoint(bad.rune) + " (代理码点, 不是合法的 UTF-8)";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(name[bad.at]));
  return place + "含有不合法的 UTF-8 字节 " + buf;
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
  // Checked on the whole name, so the offset is the one the broker would see. Almost every topic
  // is plain ASCII of allowed characters: that costs one look at each byte and no copy.
  bool plain = true;
  for (const auto& s : segments) {
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F) plain = false;
    }
  }
  if (plain) return "";
  if (std::string why = CheckChars("topic", JoinSegments(segments, kMQTTSeparator)); !why.empty())
    return why + ", 不能发布";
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
  if (std::string why = CheckChars("topic过滤器", filter); !why.empty()) return why;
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
