#pragma once
// The topic pattern of a Kafka subscription: its segments joined with "/", where "+" stands for
// one non-empty level and "#" for any rest (empty or spanning levels, wherever it stands).
// Every other character keeps its regular-expression meaning (a "." matches any character); a
// pattern that is not a valid expression matches nothing. The expression is compiled once per
// subscription.
//
// Texts are matched as UTF-8 whatever their bytes: a character is one valid UTF-8 sequence, and a
// byte that begins none counts as one character of its own (it reads as U+FFFD), so a key that is
// not valid UTF-8 still matches "+", "#" and "."; a pattern that is not valid UTF-8 is not a valid
// expression.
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
