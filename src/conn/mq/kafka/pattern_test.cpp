#include "conn/mq/kafka/pattern.h"

#include <gtest/gtest.h>

namespace camdrv::mq::kafka {
namespace {

TEST(TopicPatternTest, ExpressionReplacesTheWildcardsOnly) {
  EXPECT_EQ(TopicPattern::Expression("data/+/T/#"), "^data/[^/]+/T/.*$");
  EXPECT_EQ(TopicPattern::Expression("data"), "^data$");
  EXPECT_EQ(TopicPattern::Expression("a.b/+/+"), "^a.b/[^/]+/[^/]+$");
}

TEST(TopicPatternTest, MatchesWholeTexts) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"data/+/T/#", "data/P/T/D", true},
      {"data/+/T/#", "data/P/T/", true},        // "#" may be empty
      {"data/+/T/#", "data/P/T/D/E/F", true},   // and span levels
      {"data/+/T/#", "data/P/X/D", false},
      {"data/+/T/#", "data//T/D", false},       // "+" is one non-empty level
      {"data/+/T/#", "data/P/Q/T/D", false},    // without "/"
      {"data/+/T/#", "xdata/P/T/D", false},     // anchored at the start
      {"data/P", "data/P/T", false},            // and at the end
      {"data", "data/data", false},             // a one-segment subscription never matches
      {"#", "data/data", true},
      {"a#b", "aXYZ/b", true},                  // "#" wherever it stands
      {"d.ta/+", "dXta/P", true},               // "." keeps its meaning
      {"d.ta/+", "d/ta/P", true},
      {"data/(/+", "data/(/P", false},          // an invalid expression matches nothing
      {"data/[/+", "data/[/P", false},
      // Keys that are not valid UTF-8: each byte that begins no character is one character.
      {"data/#", "data/\xff", true},
      {"data/+", "data/\xff", true},
      {"data/#", "data/\xc3(/\xe4\xb8", true},   // a bad second byte, a cut-off character
      {"data/+", "data/a\x80" "b", true},
      {"data/+", "data/\xff/x", false},           // "+" still ends at "/"
      {"data/+/T/#", "data/\xed\xa0\x80/T/\xf8", true},  // a surrogate, a five-byte lead
      {"d.ta/+", "d\xffta/P", true},              // "." takes one such byte
      {"d.ta/+", "d\xff\xffta/P", false},        // and only one
      {"d.ta/+", "d中ta/P", true},                // and a whole valid character
      {"data/\xff", "data/\xff", false},          // a pattern that is not UTF-8 is invalid
  };
  for (const auto& c : cases) {
    TopicPattern p(c.pattern);
    EXPECT_EQ(p.Match(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace camdrv::mq::kafka
