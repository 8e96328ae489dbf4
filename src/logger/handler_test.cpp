/*
 * Tests the record rendering of the structured logger from the outside: each case builds a Handler
 * over a MemorySink, writes through a Slog, and compares the exact line the sink received. Tests
 * whose records carry a time run under RecordTest, whose FakeClock sets the stamped time, and a
 * ScopedTZ, because the rendered time depends on both the instant and the zone. The string rules
 * of both forms are also checked directly through detail::AppendString, without a record around
 * them.
 */
#include "logger/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "support/logger_test_support.h"

namespace camdrv::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::MemorySink;
using testsupport::ScopedTZ;

// 2024-05-01T08:30:00Z.
constexpr int64_t kWholeSecond = 1714552200LL * 1000000000LL;

// Each call gets its own LevelVar at Debug, so every level passes Enabled and no test's level
// change reaches another handle.
std::shared_ptr<const Slog> makeSlog(Form form, std::shared_ptr<MemorySink> sink) {
  auto h = std::make_shared<const Handler>(form, sink, std::make_shared<LevelVar>(Level::Debug));
  return std::make_shared<const Slog>(h);
}

// Records stamped at a time the test sets.
class RecordTest : public ::testing::Test {
 protected:
  // Starts at kWholeSecond; cases that need other instants call clock_.Set before writing.
  base::FakeClock clock_{base::Time(kWholeSecond)};
};

// The rendering of one message, in the given form.
std::string rendered(Form form, std::string_view msg) {
  // Only the value rule is exercised here: no key, time or line end is added.
  std::string out;
  detail::AppendString(out, form, msg);
  return out;
}

TEST(JSONFormTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\nb", R"("a\nb")"},
      {"a\rb\tc", R"("a\rb\tc")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"<a href=x>&amp;</a>", R"("<a href=x>&amp;</a>")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},  // a cut-off character: one replacement per byte
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"设备离线 \x7f", "\"设备离线 \x7f\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(Form::JSON, c.in), c.want) << c.in;
}

// Text values stay bare unless they are empty or contain a blank, '=', '"', a control byte, an
// invalid byte, U+FFFD, a Unicode space or a non-printable rune. A backslash on its own does not
// force quotes.
TEST(TextFormTest, QuotingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello", "hello"},
      {"设备离线", "设备离线"},
      {"a\\b", "a\\b"},  // a backslash alone stays bare
      {"\\", "\\"},
      {"x\x7fy", "x\x7fy"},
      {"😀", "😀"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash and blank", R"("back\\slash and blank")"},
      {"a\nb", R"("a\nb")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("\x01\x1b", 2), R"("\x01\x1b")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself asks for quotes, printed as is
      {"nb\u00a0sp", R"("nb\u00a0sp")"},       // a Unicode space
      {"ideo\u3000space", R"("ideo\u3000space")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},  // not printable
      {"tag\U000E0041", R"("tag\U000e0041")"},
      {"中文 空格", R"("中文 空格")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendered(Form::Text, c.in), c.want) << c.in;
    // A case needs quotes exactly when its rendering differs from its input, which keeps
    // NeedsQuoting in step with AppendString across the whole table.
    EXPECT_EQ(detail::NeedsQuoting(c.in), c.want != c.in) << c.in;
  }
}

// The JSON time keeps up to nine fraction digits with trailing zeros dropped, e.g. +123456700 ns
// gives .1234567. UTC is written Z and other zones as an offset. TZ strings use the POSIX sign, so
// "CST-8" is +08:00 and "XYZ+5:30" turns 08:30Z into 03:00-05:30.
TEST_F(RecordTest, JSONTimes) {
  struct Case {
    const char* tz;
    int64_t nanos;
    std::string want;
  } cases[] = {
      {"UTC0", kWholeSecond, "2024-05-01T08:30:00Z"},
      {"UTC0", kWholeSecond + 123456700, "2024-05-01T08:30:00.1234567Z"},
      {"UTC0", kWholeSecond + 100000000, "2024-05-01T08:30:00.1Z"},
      {"UTC0", kWholeSecond + 1, "2024-05-01T08:30:00.000000001Z"},
      {"CST-8", kWholeSecond + 123456700, "2024-05-01T16:30:00.1234567+08:00"},
      {"XYZ+5:30", kWholeSecond, "2024-05-01T03:00:00-05:30"},
  };
  for (const auto& c : cases) {
    // A fresh zone and sink per case, so Only() sees this case's single record.
    ScopedTZ tz(c.tz);
    auto sink = std::make_shared<MemorySink>();
    clock_.Set(base::Time(c.nanos));
    makeSlog(Form::JSON, sink)->Write(Level::Info, "m");
    EXPECT_EQ(sink->Only(), "{\"time\":\"" + c.want + "\",\"level\":\"INFO\",\"msg\":\"m\"}\n")
        << c.tz;
  }
}

// The text time always has three millisecond digits, cut rather than rounded: 123999999 ns gives
// .123, and 999999999 ns stays within the same second.
TEST_F(RecordTest, TextTimes) {
  struct Case {
    const char* tz;
    int64_t nanos;
    std::string want;
  } cases[] = {
      {"UTC0", kWholeSecond, "2024-05-01T08:30:00.000Z"},
      {"UTC0", kWholeSecond + 123999999, "2024-05-01T08:30:00.123Z"},  // cut, not rounded
      {"UTC0", kWholeSecond + 999999999, "2024-05-01T08:30:00.999Z"},
      {"CST-8", kWholeSecond + 5000000, "2024-05-01T16:30:00.005+08:00"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    auto sink = std::make_shared<MemorySink>();
    clock_.Set(base::Time(c.nanos));
    makeSlog(Form::Text, sink)->Write(Level::Warn, "m");
    EXPECT_EQ(sink->Only(), "time=" + c.want + " level=WARN msg=m\n") << c.tz;
  }
}

TEST_F(RecordTest, LevelNames) {
  ScopedTZ tz("UTC0");
  const std::pair<Level, std::string> cases[] = {
      {Level::Debug, "DEBUG"}, {Level::Info, "INFO"}, {Level::Warn, "WARN"}, {Level::Error, "ERROR"}};
  for (const auto& [level, name] : cases) {
    auto sink = std::make_shared<MemorySink>();
    makeSlog(Form::JSON, sink)->Write(level, "m");
    makeSlog(Form::Text, sink)->Write(level, "m");
    // Both records share one sink, so index 0 is the JSON one and index 1 the text one.
    ASSERT_EQ(sink->Records().size(), 2u);
    EXPECT_THAT(sink->Records()[0], HasSubstr(",\"level\":\"" + name + "\","));
    EXPECT_THAT(sink->Records()[1], HasSubstr(" level=" + name + " "));
  }
}

// The JSON form uses the lower-case names given in fields, while the text form's "%+v" shows the
// member names, as the expected lines below show.
struct Point {
  std::string Id;
  double Value = 0;
  static constexpr auto fields =
      std::make_tuple(base::Field("Id", &Point::Id, "id"), base::Field("Value", &Point::Value, "value"));
};

// One attribute list is rendered in both forms. The uint64 maximum stays unsigned, and JSON keeps
// "<x>" unescaped. In the text form the list and record become quoted "%+v" texts, and a key with
// a blank is quoted like a value.
TEST_F(RecordTest, AttributeValuesInBothForms) {
  ScopedTZ tz("UTC0");
  auto json = std::make_shared<MemorySink>();
  auto text = std::make_shared<MemorySink>();
  for (auto [form, sink] : {std::pair{Form::JSON, json}, std::pair{Form::Text, text}}) {
    makeSlog(form, sink)
        ->With("s", "a b", "zh", "中文", "empty", "", "i", int64_t{-3}, "u",
               std::numeric_limits<uint64_t>::max(), "b", true, "f", 1.5, "e", base::New("磁盘 满"),
               "list", std::vector<std::string>{"<x>", "y"}, "rec", Point{"d1", 2.25}, "key with blank",
               1)
        ->Write(Level::Info, "消息 1");
  }
  EXPECT_EQ(json->Only(),
            R"({"time":"2024-05-01T08:30:00Z","level":"INFO","msg":"消息 1","s":"a b","zh":"中文",)"
            R"("empty":"","i":-3,"u":18446744073709551615,"b":true,"f":1.5,"e":"磁盘 满",)"
            R"("list":["<x>","y"],"rec":{"id":"d1","value":2.25},"key with blank":1})"
            "\n");
  EXPECT_EQ(text->Only(),
            R"(time=2024-05-01T08:30:00.000Z level=INFO msg="消息 1" s="a b" zh=中文 empty="" i=-3 )"
            R"(u=18446744073709551615 b=true f=1.5 e="磁盘 满" list="[<x> y]" rec="{Id:d1 Value:2.25}" )"
            R"("key with blank"=1)"
            "\n");
}

// NaN has no JSON encoding, so AppendOther drops the partial output and writes an "!ERROR:" string
// instead, which leaves the record a complete object.
TEST_F(RecordTest, ValueThatCannotBeEncodedIsWrittenAsAnErrorText) {
  auto sink = std::make_shared<MemorySink>();
  makeSlog(Form::JSON, sink)->Log(Level::Info, "m", "x", std::nan(""));
  EXPECT_THAT(sink->Only(), HasSubstr(R"(,"x":"!ERROR:)"));
  EXPECT_THAT(sink->Only(), ::testing::EndsWith("\"}\n"));
}

TEST_F(RecordTest, ErrorWithStackStaysOnOneLine) {
  const base::Error err = base::NewWithStack("boom");
  for (Form form : {Form::JSON, Form::Text}) {
    auto sink = std::make_shared<MemorySink>();
    makeSlog(form, sink)->Log(Level::Error, "multi\nline", "err", err);
    const std::string rec = sink->Only();
    // The first line end being the last byte proves the escaped message and stack added none.
    EXPECT_EQ(rec.find('\n'), rec.size() - 1) << rec;
    if (form == Form::JSON) {
      // JSON: the error's text only.
      EXPECT_THAT(rec, HasSubstr(R"("msg":"multi\nline","err":"boom"})"));
    } else {
      // Text: "%+v", the message and then the stack, quoted.
      EXPECT_THAT(rec, HasSubstr(R"(msg="multi\nline" err="boom\n)"));
    }
  }
}

// The order is msg, then bound attributes in the order the With calls were made, then the record's
// own. Deriving from base leaves base's bound text unchanged.
TEST_F(RecordTest, OwnAttributesFollowBoundOnes) {
  ScopedTZ tz("UTC0");
  auto sink = std::make_shared<MemorySink>();
  auto base = makeSlog(Form::Text, sink)->With("a", 1);
  base->With("b", 2)->Log(Level::Debug, "m", "job", "j1");
  base->Log(Level::Debug, "m");
  ASSERT_EQ(sink->Records().size(), 2u);
  EXPECT_EQ(sink->Records()[0], "time=2024-05-01T08:30:00.000Z level=DEBUG msg=m a=1 b=2 job=j1\n");
  EXPECT_EQ(sink->Records()[1], "time=2024-05-01T08:30:00.000Z level=DEBUG msg=m a=1\n");
}

// Enabled loads the shared variable on every call, so a Store after the handler exists takes
// effect at the next record.
TEST(HandlerTest, LevelVariableIsReadForEveryRecord) {
  auto sink = std::make_shared<MemorySink>();
  auto lv = std::make_shared<LevelVar>(Level::Warn);
  Slog s(std::make_shared<const Handler>(Form::JSON, sink, lv));
  s.Write(Level::Info, "dropped");
  s.Write(Level::Warn, "kept");
  lv->Store(Level::Debug);
  s.Write(Level::Debug, "kept too");
  ASSERT_EQ(sink->Records().size(), 2u);
  EXPECT_THAT(sink->Records()[0], HasSubstr("\"kept\""));
  EXPECT_THAT(sink->Records()[1], HasSubstr("\"kept too\""));
}

// Four threads write 500 records each, 2000 in all. The handler holds its lock across each sink
// Write, so the sink must never see two writes at once.
TEST(HandlerTest, ConcurrentRecordsAreWrittenOneAtATime) {
  auto sink = std::make_shared<MemorySink>();
  auto s = makeSlog(Form::JSON, sink)->With("k", "v");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 500; ++i) s->Log(Level::Info, "record", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sink->Overlapped());
  EXPECT_EQ(sink->Records().size(), 2000u);
}

// A null level variable means a minimum of Info, so the Debug record is dropped. The plain form
// prints a slash-separated date, the bare level and message, then key=value pairs under the text
// quoting rules.
TEST(PlainFormTest, DefaultBeforeSetUp) {
  auto sink = std::make_shared<MemorySink>();
  base::FakeClock clock{base::Time(kWholeSecond)};
  Slog s(std::make_shared<const Handler>(Form::Plain, sink, nullptr));
  ScopedTZ tz("UTC0");
  s.Log(Level::Debug, "not written");
  s.Log(Level::Info, "hello world", "k", "a b");
  EXPECT_EQ(sink->Only(), "2024/05/01 08:30:00 INFO hello world k=\"a b\"\n");
}

}  // namespace
}  // namespace camdrv::logger
