/*
 * Tests the logger package at two scales. A Logger built over an in-memory sink checks level
 * filtering, message forms, bound fields and context fields. A fixture with a temporary folder
 * drives the process-wide InitLogger through stdout, stderr and file outputs, level changes,
 * replacement under concurrent writers and the shared default handle. Child processes check the
 * output before InitLogger and the fatal exits. Records are read back as text, from
 * MemorySink::Records or from captured descriptors, and matched as JSON or key=value substrings.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>
#include <atomic>

#include "logger/fields.h"
#include "support/logger_test_support.h"
#include "support/temp_dir.h"

namespace camdrv::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::FdCapture;
using testsupport::MemorySink;

// The handler and the returned Logger hold the same LevelVar, so SetLevel on the Logger or on any
// Logger derived from it changes what the handler lets through; getLevel maps the number, e.g. 4
// to Info.
Logger memoryLogger(std::shared_ptr<MemorySink> sink, LogLevel level, Form form = Form::JSON) {
  auto lv = std::make_shared<LevelVar>(getLevel(level));
  return Logger(std::make_shared<const Slog>(std::make_shared<const Handler>(form, sink, lv)),
                Syslog{}, lv);
}

// The "msg" member of each JSON record.
std::vector<std::string> messages(const MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.Records()) {
    // A record without a msg member still yields an entry ("<no msg>"), so the result stays
    // index-aligned with Records().
    const auto at = r.find("\"msg\":\"");
    if (at == std::string::npos) {
      out.push_back("<no msg>");
      continue;
    }
    // 7 is the length of "msg":" so the value starts right after its opening quote. The loop skips
    // two characters at a backslash, so the first unescaped quote ends it and escapes stay in the
    // result as written.
    size_t end = at + 7;
    while (end < r.size() && r[end] != '"') end += r[end] == '\\' ? 2 : 1;
    out.push_back(r.substr(at + 7, end - at - 7));
  }
  return out;
}

// Levels 0 to 2 all give Error, 3 Warn, 4 Info, 5 Debug, and every value above 5 up to the largest
// unsigned 32-bit one falls back to Info. `written` lists the messages that pass, in the order d,
// i, w, e of the calls below.
TEST(LevelTest, ConfiguredLevelsLetThroughWhatTheTableSays) {
  struct Case {
    LogLevel level;
    Level want;
    std::vector<std::string> written;
  } cases[] = {
      {0, Level::Error, {"e"}},
      {1, Level::Error, {"e"}},
      {2, Level::Error, {"e"}},
      {3, Level::Warn, {"w", "e"}},
      {4, Level::Info, {"i", "w", "e"}},
      {5, Level::Debug, {"d", "i", "w", "e"}},
      {6, Level::Info, {"i", "w", "e"}},
      {100, Level::Info, {"i", "w", "e"}},
      {4294967295u, Level::Info, {"i", "w", "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getLevel(c.level), c.want) << c.level;
    auto sink = std::make_shared<MemorySink>();
    Logger l = memoryLogger(sink, c.level);
    l.Debugf("d");
    l.Infof("i");
    l.Warnf("w");
    l.Errorf("e");
    EXPECT_EQ(messages(*sink), c.written) << c.level;
    // Only a configured 5 enables level 5, while level 0 is enabled in every case of the table.
    EXPECT_EQ(l.IsLevelEnabled(5), c.level == 5) << c.level;
    EXPECT_TRUE(l.IsLevelEnabled(0)) << c.level;
  }
}

// The f methods format printf-style and the ln methods join their arguments with spaces; Printf
// and Println write at INFO.
TEST(LoggerTest, MethodLevelsAndMessageForms) {
  auto sink = std::make_shared<MemorySink>();
  Logger l = memoryLogger(sink, 5);
  l.Debugf("n=%d", 1);
  l.Infof("%s/%v", "a", 2.5);
  l.Printf("%q", "q");
  l.Warnf("%+v", base::New("plain"));
  l.Errorf("%d%%", 50);
  l.Debugln("two", "texts");
  l.Infoln(1, 2);
  l.Println("x", 3);
  l.Warnln();
  l.Errorln(base::New("just the error"));
  l.Errorln("设备: ", "cam-1");
  // %q quotes its text and the quotes are then JSON-escaped inside msg. ln puts a space between
  // every two arguments even when one ends in a space, hence the two spaces after "设备:". Warnln
  // with no arguments writes an empty message.
  const std::vector<std::string> want = {
      "DEBUG n=1",      "INFO a/2.5",          "INFO \\\"q\\\"",
      "WARN plain",     "ERROR 50%",           "DEBUG two texts",
      "INFO 1 2",       "INFO x 3",            "WARN ",
      "ERROR just the error", "ERROR 设备:  cam-1"};
  std::vector<std::string> got;
  auto msgs = messages(*sink);
  auto recs = sink->Records();
  for (size_t i = 0; i < recs.size(); ++i) {
    // 9 is the length of "level":" so the level name is read up to the next quote.
    const auto at = recs[i].find("\"level\":\"") + 9;
    got.push_back(recs[i].substr(at, recs[i].find('"', at) - at) + " " + msgs[i]);
  }
  EXPECT_EQ(got, want);
}

// Counts how often it is turned into text.
struct Expensive {
  // Static and atomic so every temporary Expensive adds to one counter; the test resets it before
  // use.
  static inline std::atomic<int> formatted{0};
  std::string String() const {
    ++formatted;
    return "expensive";
  }
};

// At level 4 the three debug calls must return before their arguments are formatted, so the count
// stays 0; the one Infof then formats exactly once.
TEST(LoggerTest, RecordsBelowTheLevelAreNotFormatted) {
  auto sink = std::make_shared<MemorySink>();
  Logger l = memoryLogger(sink, 4);
  Expensive::formatted = 0;
  l.Debugf("%v", Expensive{});
  l.Debugln(Expensive{});
  l.DebugContext(NewModuleContext(base::Context::Background(), "m"), "%v", Expensive{});
  EXPECT_EQ(Expensive::formatted, 0);
  EXPECT_TRUE(sink->Records().empty());
  l.Infof("%v", Expensive{});
  EXPECT_EQ(Expensive::formatted, 1);
}

// WithField takes alternating keys and values, which follow msg in the order bound. An empty
// WithField adds nothing and NewData appends a "data" member.
TEST(LoggerTest, WithFieldAndNewDataBindInOrderAndLeaveTheOriginalAlone) {
  auto sink = std::make_shared<MemorySink>();
  Logger l = memoryLogger(sink, 4);
  Logger a = l.WithField("k1", "v1", "k2", 2);
  Logger b = a.WithField().NewData(std::vector<std::string>{"x"});
  l.Infof("l");
  a.Infof("a");
  b.Infof("b");
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_THAT(recs[0], ::testing::EndsWith("\"msg\":\"l\"}\n"));
  EXPECT_THAT(recs[1], ::testing::EndsWith("\"msg\":\"a\",\"k1\":\"v1\",\"k2\":2}\n"));
  EXPECT_THAT(recs[2], ::testing::EndsWith("\"msg\":\"b\",\"k1\":\"v1\",\"k2\":2,\"data\":[\"x\"]}\n"));
  // Derived loggers share the level variable.
  b.SetLevel(3);
  // After b.SetLevel(3), l drops this Info record and a keeps its Warn one: three records plus one
  // makes four.
  l.Infof("dropped");
  a.Warnf("kept");
  EXPECT_EQ(sink->Records().size(), 4u);
}

TEST(LoggerTest, ContextMethodsBindTheContextFieldsForOneRecord) {
  InitLogger(Config{});  // no service or project to fall back to
  auto sink = std::make_shared<MemorySink>();
  Logger l = memoryLogger(sink, 4);
  // The module comes before the group in the record, whatever order the contexts were nested in.
  auto ctx = NewGroupContext(NewModuleContext(base::Context::Background(), "采集"), "g1");
  l.InfoContext(ctx, "n=%d", 1);
  l.WarnContext(ctx, "w");
  l.ErrorContext(ctx, "e");
  // A method without a context binds no module or group.
  l.Infof("plain");
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_THAT(recs[0], ::testing::EndsWith("\"msg\":\"n=1\",\"module\":\"采集\",\"group\":\"g1\"}\n"));
  EXPECT_THAT(recs[1], HasSubstr("\"level\":\"WARN\",\"msg\":\"w\",\"module\""));
  EXPECT_THAT(recs[2], HasSubstr("\"level\":\"ERROR\",\"msg\":\"e\",\"module\""));
  EXPECT_THAT(recs[3], ::testing::EndsWith("\"msg\":\"plain\"}\n"));
}

// ---- the process-wide logger ----

class InitLoggerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, removed afterwards through an error_code so a failed removal
  // does not throw.
  void SetUp() override {
    dir_ = ::camdrv::testsupport::MakeTempDir("logger_test.");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

// Output names match exactly: "file" without OutputFile, and any other name including "STDERR" or
// "File", give stdout. Only "json" gives JSON; "JSON", "" and "text" give text.
TEST_F(InitLoggerTest, OutputAndFormatChoices) {
  struct Case {
    std::string output;
    bool withFile;
    std::string format;
    std::string where;  // "stdout", "stderr" or "file"
    bool json;
  } cases[] = {
      {"stdout", false, "json", "stdout", true},
      {"", false, "json", "stdout", true},
      {"anything", false, "text", "stdout", false},
      {"stderr", false, "json", "stderr", true},
      {"file", true, "json", "file", true},
      {"file", false, "json", "stdout", true},
      {"STDERR", false, "json", "stdout", true},
      {"File", true, "json", "stdout", true},
      {"stdout", false, "JSON", "stdout", false},
      {"stdout", false, "", "stdout", false},
      {"stderr", false, "text", "stderr", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = c.output + "/" + c.format + (c.withFile ? "/file" : "");
    Config cfg;
    cfg.Output = c.output;
    cfg.Format = c.format;
    // A subfolder per case keeps a file written by an earlier case from being read as this case's
    // output.
    const fs::path file = dir_ / ("sub" + std::to_string(n++)) / "driver.log";
    if (c.withFile) cfg.OutputFile = file.string();
    std::string out, err;
    {
      FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
      InitLogger(cfg);
      Infof("rec %s", tag);
      out = o.Stop();
      err = e.Stop();
    }
    const std::string fileText = fs::exists(file) ? readFile(file) : "";
    const std::string& got = c.where == "stdout" ? out : c.where == "stderr" ? err : fileText;
    // Exactly one of stdout, stderr and the file received anything.
    EXPECT_EQ((out.empty() ? 0 : 1) + (err.empty() ? 0 : 1) + (fileText.empty() ? 0 : 1), 1) << tag;
    if (c.json) {
      EXPECT_THAT(got, StartsWith("{\"time\":\"")) << tag;
    } else {
      EXPECT_THAT(got, StartsWith("time=")) << tag;
    }
    EXPECT_THAT(got, HasSubstr("rec " + tag)) << tag;
    if (c.where == "file") {
      // A newly created log file gets mode 0600.
      EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << tag;
    }
  }
}

// Neither the file nor its missing folder exists until the first record is written.
TEST_F(InitLoggerTest, FileIsOpenedAtTheFirstRecord) {
  Config cfg;
  cfg.Output = "file";
  cfg.OutputFile = (dir_ / "logs" / "driver.log").string();
  InitLogger(cfg);
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  Infof("first");
  EXPECT_THAT(readFile(cfg.OutputFile), HasSubstr("\"msg\":\"first\""));
}

TEST_F(InitLoggerTest, RotationSizeOneMiBRotatesIntoACompressedBackup) {
  Config cfg;
  cfg.Output = "file";
  cfg.OutputFile = (dir_ / "driver.log").string();
  cfg.RotationSize = 1;
  cfg.RotationCount = 2;
  InitLogger(cfg);
  const std::string filler(1000, 'x');
  // 1100 records of over 1000 bytes each pass the 1 MiB limit, so the file rotates at least once.
  for (int i = 0; i < 1100; ++i) Infof("%s", filler);  // > 1 MiB in all
  ASSERT_LE(fs::file_size(cfg.OutputFile), 1u << 20);
  // The backup appears (and is compressed) on the writer's own thread.
  std::vector<std::string> backups;
  // Up to 3000 tries 10 ms apart, about 30 seconds, for the background compression to finish.
  for (int tries = 0; tries < 3000; ++tries) {
    backups.clear();
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "driver.log") backups.push_back(e.path().filename().string());
    }
    // Until compression is done the uncompressed backup is listed instead of, or beside, the .gz,
    // so the loop waits for exactly one .gz.
    if (backups.size() == 1 && backups[0].ends_with(".log.gz")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(backups.size(), 1u);
  // The stem, the rotation time down to milliseconds, then the original extension and .gz.
  EXPECT_THAT(backups[0], MatchesRegex("driver-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                       "\\.[0-9]{3}\\.log\\.gz"));
}

// The derived Logger shares the level variable, so a later package-wide SetLevel reaches it too.
TEST_F(InitLoggerTest, PackageSetLevelReachesLoggersDerivedEarlier) {
  Config cfg;
  cfg.Output = "stderr";
  cfg.Level = 4;
  InitLogger(cfg);
  Logger derived = WithContext(NewModuleContext(base::Context::Background(), "m"));
  FdCapture e(STDERR_FILENO);
  derived.Debugf("hidden");
  EXPECT_FALSE(IsLevelEnabled(5));
  SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(5));
  EXPECT_TRUE(derived.IsLevelEnabled(5));
  derived.Debugf("shown");
  Debugf("package %d", 5);
  // At level 0 only errors pass, so the Warnf below is dropped.
  SetLevel(0);
  Warnf("hidden too");
  Errorf("error %s", "kept");
  const std::string out = e.Stop();
  // "hidden" also covers "hidden too".
  EXPECT_THAT(out, Not(HasSubstr("hidden")));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"shown\",\"module\":\"m\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"package 5\"}"));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"error kept\"}"));
}

// A Logger derived before a second InitLogger keeps writing to the first handler (stderr) and
// keeps its empty syslog names.
TEST_F(InitLoggerTest, LaterInitLeavesEarlierLoggersOnTheirHandler) {
  Config first;
  first.Output = "stderr";
  InitLogger(first);
  Logger early = Default().WithField("k", "v");
  Config second;
  second.Output = "stdout";
  second.Syslog = {"svc", "proj"};
  InitLogger(second);
  EXPECT_EQ(Default().syslog().ServiceName, "svc");
  EXPECT_EQ(early.syslog().ServiceName, "");
  FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
  early.Infof("early");
  Infof("late");
  EXPECT_THAT(e.Stop(), HasSubstr("\"msg\":\"early\",\"k\":\"v\""));
  EXPECT_THAT(o.Stop(), HasSubstr("\"msg\":\"late\""));
}

// Each plain call becomes one INFO record: a trailing line end is not doubled, and the record is
// dropped once the level is below Info.
TEST_F(InitLoggerTest, PlainLinesBecomeInfoRecords) {
  Config cfg;
  cfg.Output = "stdout";
  cfg.Format = "text";
  InitLogger(cfg);
  FdCapture o(STDOUT_FILENO), e(STDERR_FILENO);
  PlainPrintln("版本: ", "1.2.3");
  PlainPrint("with line end\n");
  PlainPrintf("job %s stopped", "j1");
  SetLevel(3);
  PlainPrint("dropped at warn");
  const std::string out = o.Stop();
  EXPECT_EQ(e.Stop(), "");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_THAT(lines[0], MatchesRegex("time=[-0-9T:.+Z]+ level=INFO msg=\"版本:  1.2.3\""));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" level=INFO msg=\"with line end\""));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" level=INFO msg=\"job j1 stopped\""));
}

// Level 5 lets Debug through the default handle, whose key/value pair follows msg.
TEST_F(InitLoggerTest, ProcessDefaultHandleWritesThroughTheSameHandler) {
  Config cfg;
  cfg.Output = "stdout";
  cfg.Level = 5;
  InitLogger(cfg);
  FdCapture o(STDOUT_FILENO);
  SlogDefault()->Debug("do job", "job", "abc");
  EXPECT_THAT(o.Stop(), ContainsRegex("\"level\":\"DEBUG\",\"msg\":\"do job\",\"job\":\"abc\"}\n$"));
}

TEST_F(InitLoggerTest, RecordsWrittenWhileTheLoggerIsReplacedEachReachOneOfThem) {
  // Tests put the logger back while tasks of the code under test still write; each record goes
  // to the logger of its moment, and (under ThreadSanitizer) the hand-over is one it can see.
  constexpr int kInits = 40;
  constexpr int kWriters = 3;
  constexpr int kMaxPerWriter = 20000;
  Config cfg;
  cfg.Output = "file";
  cfg.Format = "text";
  cfg.Level = 4;
  auto init = [&](const std::string& name) {
    cfg.OutputFile = (dir_ / name).string();
    InitLogger(cfg);
  };
  init("first");
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kMaxPerWriter && !done; ++n) {
        if (n % 2 == 0) {
          Infof("writer %d record %d", w, n);
        } else {
          SlogDefault()->Info("slog record");
        }
        ++written;
      }
    });
  }
  // Forty replacements while the writers run; each writer stops when `done` is set or after 20000
  // records.
  for (int i = 0; i < kInits; ++i) init("log" + std::to_string(i));
  done = true;
  for (auto& t : writers) t.join();
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string text = readFile(e.path());
    lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Text records are one line each, so the line count across all files equals the records written
  // only if none was lost or written twice during a hand-over.
  EXPECT_EQ(lines, static_cast<size_t>(written.load()));
  // Puts a default setup back so later tests do not write to this test's removed files.
  InitLogger(Config{});
}

// ---- in a child process: the state before InitLogger, and the fatal exits ----

TEST(ProcessTest, PlainLineBeforeInitLoggerHasDateAndTimeInFront) {
  // A fresh process: the state before InitLogger, whatever the tests before did.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style re-runs the test binary in the child, so its logger starts without any
  // earlier InitLogger. TZ=UTC0 fixes the printed time zone; the expected output has a date/time
  // prefix on each line, INFO before the Infof text, and no Debugf line.
  EXPECT_EXIT(
      {
        ::setenv("TZ", "UTC0", 1);
        PlainPrintln("版本: ", "1.0.0");
        PlainPrint("ends in a line end\n");
        // Records of the process-wide logger go the platform's default way.
        Infof("before %s", "init");
        Debugf("not written");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 版本:  1\\.0\\.0\n"
      "[0-9/]+ [0-9:]+ ends in a line end\n"
      "[0-9/]+ [0-9:]+ INFO before init\n$");
}

// Fatalf writes its record at ERROR and the process exits with code 1.
TEST(ProcessTest, FatalfWritesItsRecordAndExitsWithOne) {
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Output = "stderr";
        InitLogger(cfg);
        Fatalf("配置错误: %d", 7);
      },
      ::testing::ExitedWithCode(1), "\"level\":\"ERROR\",\"msg\":\"配置错误: 7\"\\}\n$");
}

// Fields bound on the Logger appear in the Fatalln record, here in text form, before the exit with
// code 1.
TEST(ProcessTest, FatallnWritesItsRecordAndExitsWithOne) {
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Output = "stderr";
        cfg.Format = "text";
        InitLogger(cfg);
        Default().WithField("k", "v").Fatalln("a", "b");
      },
      ::testing::ExitedWithCode(1), " level=ERROR msg=\"a b\" k=v\n$");
}

}  // namespace
}  // namespace camdrv::logger
