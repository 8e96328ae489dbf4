#include "conn/mq/kafka/pattern.h"

#include <re2/re2.h>

#include "base/utf8.h"

namespace camdrv::mq::kafka {

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string TopicPattern::Expression(const std::string& pattern) {
  return "^" + ReplaceAll(ReplaceAll(pattern, "+", "[^/]+"), "#", ".*") + "$";
}

TopicPattern::TopicPattern(const std::string& pattern) {
  RE2::Options options;
  // An invalid pattern is an expected input (it matches nothing), not a line on stderr.
  options.set_log_errors(false);
  re_ = std::make_unique<re2::RE2>(Expression(pattern), options);
}

TopicPattern::~TopicPattern() = default;

bool TopicPattern::Match(std::string_view text) const {
  if (!re_->ok()) return false;
  // RE2 reads the text as UTF-8 and matches nothing where it is not: a byte that begins no valid
  // character is read as a U+FFFD of its own instead, so that it counts as one character.
  if (!base::ValidString(text)) return RE2::FullMatch(base::ReplaceInvalidBytes(text), *re_);
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace camdrv::mq::kafka
