#pragma once
// The topic pattern of a Kafka subscription: its segments joined with "/", where "+" stands for
// one non-empty level and "#" for any rest (empty or spanning levels, wherever it stands).
// Every other character keeps its regular-expression meaning (a "." matches any character); a
// pattern that is not a valid expression matches nothing. The expression is compiled once per
// subscription.
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace camdrv::mq::kafka {

class TopicPattern {
 public:
  explicit TopicPattern(const std::string& pattern);
  ~TopicPattern();
  TopicPattern(const TopicPattern&) = delete;
  TopicPattern& operator=(const TopicPattern&) = delete;

  // Whether the whole text (a message's topic, "/", its key) matches.
  bool Match(std::string_view text) const;

  // The expression built from the pattern: "+" -> "[^/]+", then "#" -> ".*", within "^...$".
  static std::string Expression(const std::string& pattern);

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace camdrv::mq::kafka
