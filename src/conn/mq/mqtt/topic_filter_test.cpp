#include "conn/mq/mqtt/topic_filter.h"

#include <gtest/gtest.h>

namespace camdrv::mq {
namespace {

using Segments = std::vector<std::string>;

TEST(TopicFilterTest, FilterMatchesTopicsByLevel) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  const Case cases[] = {
      {"data/P/T/D", "data/P/T/D", true},
      {"data/P/T/D", "data/P/T/E", false},
      {"data/P/T", "data/P/T/D", false},
      {"data/P/T/D/x", "data/P/T/D", false},
      {"data/+/T/D", "data/P/T/D", true},
      {"data/+/+/+", "data/P/T/D", true},
      {"data/+", "data/P/T/D", false},
      {"+", "data", true},
      {"+", "data/P", false},
      {"+/+", "/x", true},  // "+" matches the empty level
      {"data/+", "data/", true},
      {"data/#", "data/P/T/D", true},
      {"data/#", "data", true},  // "#" includes the parent level
      {"data/#", "datax/P", false},
      {"data/P/#", "data/Q/T", false},
      {"#", "data/P/T/D", true},
      {"#", "/", true},
      {"+/P/#", "data/P", true},
      {"a/b", "a/b/", false},
      // Wildcards at the first level leave "$" topics alone; explicit ones still match.
      {"#", "$SYS/broker/uptime", false},
      {"+/broker/uptime", "$SYS/broker/uptime", false},
      {"$SYS/#", "$SYS/broker/uptime", true},
      {"$SYS/+/uptime", "$SYS/broker/uptime", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(TopicFilterTest, CheckFilterAcceptsWholeLevelWildcardsOnly) {
  struct Case {
    std::string filter;
    bool ok;
  };
  const Case cases[] = {
      {"data/P/T/D", true}, {"data/+/T/+", true}, {"data/#", true}, {"#", true},  {"+", true},
      {"/", true},          {"+/#", true},        {"a//b", true},   {"", false},  {"a/#/b", false},
      {"a#", false},        {"a/b#", false},      {"a+", false},    {"a/+b", false},
      {"##", false},        {std::string("a\0b", 3), false},
      {std::string(65536, 'x'), false},           {std::string(65535, 'x'), true},
      {"a/\t", false},     {"\xc2\x80/#", false}, {"+/\xef\xbf\xbf", false}, {"a/\xff", false},
      {"数据/+/\xc2\xa0", true},
      {"a/\x7f", false},   {"数据/\x7f/#", false}, {"\xc2\x9f/+", false}, {"~/+", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFilter(c.filter).empty(), c.ok) << c.filter.substr(0, 20);
  }
}

TEST(TopicFilterTest, CheckPublishSegmentsRefusesWhatWouldBreakTheConnection) {
  struct Case {
    Segments segments;
    std::string want_in_error;  // empty: accepted
  };
  const Case cases[] = {
      {{"data", "P", "T", "D"}, ""},
      {{"data", "a/b"}, ""},       // "/" inside a segment only adds levels
      {{"", ""}, ""},              // the topic "/"
      {{"数据", "项目"}, ""},
      {{"data", "+"}, "\"+\""},
      {{"data", "a#b"}, "\"a#b\""},
      {{"data", std::string("P\0x", 3)}, "\"P\\x00x\""},
      // Characters the broker closes the connection over, named with their byte offset.
      {{"data", "a\tb"}, "在字节偏移 6 处含有 U+0009"},
      {{"data", "\x1f"}, "在字节偏移 5 处含有 U+001F"},
      {{"data", "\xc2\x9f"}, "在字节偏移 5 处含有 U+009F"},
      // DEL and the C1 controls, in a name of plain ASCII otherwise (the quick look at each
      // byte) and in one that holds other characters beyond ASCII (the whole decoding).
      {{"data", "a\x7f"}, "在字节偏移 6 处含有 U+007F"},
      {{"\x7f"}, "在字节偏移 0 处含有 U+007F"},
      {{"数据", "a\x7f"}, "在字节偏移 8 处含有 U+007F"},
      {{"data", "\xc2\x80"}, "在字节偏移 5 处含有 U+0080"},
      {{"data", "\xc2\x85"}, "在字节偏移 5 处含有 U+0085"},
      {{"数据", "\xc2\x80"}, "在字节偏移 7 处含有 U+0080"},
      {{"数据", "\xc2\x9f"}, "在字节偏移 7 处含有 U+009F"},
      {{"data", "\xef\xb7\xaf"}, "U+FDEF"},
      {{"data", "\xef\xbf\xbe"}, "U+FFFE"},
      {{"data", "\xf4\x8f\xbf\xbf"}, "U+10FFFF"},
      {{"data", "\xed\xbf\xbf"}, "U+DFFF (代理码点"},
      {{"data", "\xc0\xaf"}, "不合法的 UTF-8 字节 0xC0"},  // an over-long "/"
      {{"data", "\xf4\x90\x80\x80"}, "不合法的 UTF-8 字节 0xF4"},  // past U+10FFFF
      // Just beside the refused ranges: accepted.
      {{"data", " ~\xc2\xa0\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd"}, ""},
      {{}, "为空"},
      {{""}, "为空"},
      {{std::string(65535, 'x')}, ""},
      {{std::string(65534, 'x'), "y"}, "65536"},
  };
  for (const auto& c : cases) {
    std::string err = CheckPublishSegments(c.segments);
    if (c.want_in_error.empty()) {
      EXPECT_EQ(err, "") << testing::PrintToString(c.segments).substr(0, 60);
    } else {
      EXPECT_NE(err.find(c.want_in_error), std::string::npos)
          << err << " / " << testing::PrintToString(c.segments).substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace camdrv::mq
