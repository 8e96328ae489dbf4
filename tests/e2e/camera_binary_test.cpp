// The real camera-driver binary at its job: the fake platform sends start
// configurations, a local HTTP server plays the cameras, a real mosquitto
// carries the data points to a subscriber (mosquitto_sub, which shows each
// message's retained flag and QoS).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "driver/entity/command.h"
#include "e2e/camera_e2e.h"
#include "fakes/fake_platform.h"
#include "fakes/http_server.h"
#include "fakes/kafka_mock.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"
#include "services/schema.h"
#include "support/login_addresses.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using namespace camdrv::e2e;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

// One camera-driver process with its peers; a local HTTP server plays the cameras.
class CameraBinary : public DriverProcessTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(cameras_.error(), "");
    ASSERT_NO_FATAL_FAILURE(StartDriver("camdrv-camera-e2e"));
    ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Schema>(1, 30s)) << Log();
    ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Debug>(1, 30s)) << Log();
  }

  // Sends a start request and returns the answer's envelope.
  entity::GrpcResult Start(const std::string& request, const std::string& config) {
    return SendStart(platform_, request, config);
  }
  std::string Schema(const std::string& request, const std::string& locale) {
    ::driver::SchemaRequest req;
    req.set_request(request);
    req.set_locale(locale);
    if (!platform_.Send<fakes::stream::Schema>(req)) return "<not sent>";
    auto a = platform_.Await<fakes::stream::Schema>(request, 30s);
    return a ? a->message() : "<no answer>";
  }

  // Scales the written 1 onto 100.
  static constexpr const char* kScaled =
      R"([{"id":"state","name":"在线","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":1}}])";

  fakes::HttpServer cameras_;
};

TEST_F(CameraBinary, ProbesCamerasAndPublishesTheirState) {
  cameras_.SetStatus("/ok", 200, "#EXTM3U\n");
  cameras_.SetStatus("/scaled", 200);
  cameras_.SetStatus("/missing", 404);
  cameras_.SetStatus("/slow", 200);
  cameras_.SetDelay("/slow", 8s);
  cameras_.SetRedirect("/moved", 302, "/ok");
  cameras_.SetRedirect("/file", 302, "file:///etc/passwd");
  cameras_.SetStatus("/never", 200);
  std::string secret = "http://viewer:pa55word@127.0.0.1:" + std::to_string(cameras_.port()) + "/ok";
  std::string never = cameras_.Url("/never");
  std::string cfg = Config({
      Table("T1", "1", kState,
            {Device("D1", "hls", secret), Device("D2", "hls", cameras_.Url("/missing")),
             Device("D3", "hls", cameras_.Url("/slow")), Device("D4", "hls", cameras_.Url("/moved")),
             Device("D5", "hls", cameras_.Url("/file")), Device("D6", "rtsp", never), Device("D7", "HLS", never),
             Device("D8", "hls", "")}),
      Table("T2", "1", kScaled, {Device("S1", "hls", cameras_.Url("/scaled"))}),
      Table("T3", "1", R"([{"id":"online","name":"state"}])", {Device("X1", "hls", never)}),
      Table("T4", "0", kState, {Device("X2", "hls", never)}),
  });
  auto start = std::chrono::system_clock::now();
  entity::GrpcResult r = Start("s1", cfg);
  EXPECT_EQ(r.Code, 200) << r.Error << Log();

  ASSERT_TRUE(waitFor([&] { return Messages("data/default/T1/D1").size() >= 3; })) << Log();
  ASSERT_TRUE(waitFor([&] { return !Messages("data/default/T1/D4").empty(); })) << Log();
  ASSERT_TRUE(waitFor([&] { return !Messages("data/default/T2/S1").empty(); })) << Log();
  std::regex point(R"re(0 0 data/default/T1/D1 \{"id":"D1","cid":"","source":"device","fields":\{"state":1\},)re"
                   R"re("time":(\d+),"fieldTypes":null\})re");
  std::smatch m;
  std::string first = Messages("data/default/T1/D1")[0];
  ASSERT_TRUE(std::regex_match(first, m, point)) << first;
  int64_t ms = std::stoll(m[1]);
  int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  EXPECT_GE(ms, startMs + 900) << "the first probe comes one interval after the start";
  EXPECT_LT(ms, startMs + 60000);
  EXPECT_NE(Messages("data/default/T2/S1")[0].find(R"("fields":{"state":100})"), std::string::npos)
      << Messages("data/default/T2/S1")[0];

  // The slow camera fails at its deadline; the others fail at once.
  ASSERT_TRUE(waitFor([&] { return Log().find("Get \\\"http://127.0.0.1:" + std::to_string(cameras_.port()) +
                                               "/slow\\\": context deadline exceeded") != std::string::npos; }))
      << Log();
  std::string log = Log();
  EXPECT_NE(log.find("\"请求非200:  404\""), std::string::npos);
  EXPECT_NE(log.find(R"(请求失败:  Get \"file:///etc/passwd\": unsupported protocol scheme \"file\")"),
            std::string::npos);
  for (const char* d : {"D2", "D3", "D5", "D6", "D7", "D8", "X1", "X2"}) {
    EXPECT_TRUE(Messages(std::string("data/default/T1/") + d).empty()) << d;
  }
  EXPECT_EQ(cameras_.Count("/never"), 0);
  EXPECT_LE(cameras_.Count("/slow"), 2) << "runs of one camera never overlap";

  // Schema by locale, Debug's fixed answer.
  std::string zh = Schema("q1", "");
  entity::GrpcResult env;
  ASSERT_FALSE(base::json::Unmarshal(zh, &env)) << zh;
  EXPECT_EQ(env.Code, 200);
  EXPECT_EQ(env.Result.AsString(), services::SchemaZh());
  EXPECT_NE(zh.find("=\\u003e"), std::string::npos) << "the arrow of the validation function, escaped on the wire";
  for (const char* l : {"zh", "ZH-tw"}) EXPECT_EQ(Schema(std::string("z") + l, l), zh) << l;
  for (const char* l : {"en", "fr"}) {
    entity::GrpcResult e;
    ASSERT_FALSE(base::json::Unmarshal(Schema(std::string("e") + l, l), &e));
    EXPECT_EQ(e.Result.AsString(), services::SchemaEn()) << l;
  }
  ::driver::Debug dbg;
  dbg.set_request("dbg");
  dbg.set_data("anything");
  ASSERT_TRUE(platform_.Send<fakes::stream::Debug>(dbg));
  auto da = platform_.Await<fakes::stream::Debug>("dbg", 30s);
  ASSERT_TRUE(da.has_value());
  EXPECT_EQ(da->data(), R"({"code":200,"error":"","result":"implement me"})");

  // Stop while jobs run.
  proc_.Signal(SIGTERM);
  auto stopAt = std::chrono::steady_clock::now();
  int st = proc_.Wait(20s);
  auto took = std::chrono::steady_clock::now() - stopAt;
  ASSERT_TRUE(WIFEXITED(st)) << Log();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::cout << "stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // The camera's credentials are in no line the process wrote.
  log = Log();
  EXPECT_EQ(log.find("pa55word"), std::string::npos);
  EXPECT_EQ(log.find("viewer:"), std::string::npos);
  EXPECT_NE(log.find("http://******@127.0.0.1:"), std::string::npos);
}

// Logins holding the characters that address readers split on: each camera is asked with exactly
// its user and password, and no line the process writes shows any of them, neither the start
// configuration's record nor the failure records of the same logins at a port that refuses.
TEST_F(CameraBinary, EveryLoginReachesItsCameraAndNoLineShowsIt) {
  fakes::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const auto& logins = testsupport::LoginAddresses();
  auto hostPort = [](const testsupport::LoginAddress& l, int port) {
    return (l.ipv6 ? "[::ffff:127.0.0.1]:" : "127.0.0.1:") + std::to_string(port);
  };
  std::vector<std::string> devices;
  for (size_t i = 0; i < logins.size(); ++i) {
    const auto& l = logins[i];
    std::string n = std::to_string(i);
    // Each address in one of the ways a platform may escape it.
    testsupport::JsonEscapes way = testsupport::kAllJsonEscapes[i % 3];
    cameras_.SetStatus("/login" + n, 200, "#EXTM3U\n");
    for (bool live : {true, false}) {
      std::string url = testsupport::LoginUrl(l, hostPort(l, live ? cameras_.port() : closed.port()),
                                              (live ? "/login" : "/gone") + n);
      devices.push_back(Device((live ? "L" : "F") + n, "hls", testsupport::JsonEscaped(url, way)));
    }
  }
  entity::GrpcResult r = Start("s1", Config({Table("T", "1", kState, devices)}));
  ASSERT_EQ(r.Code, 200) << r.Error << Log();
  for (size_t i = 0; i < logins.size(); ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(waitFor([&] { return cameras_.Count("/login" + n) >= 1; })) << logins[i].userinfo << "\n" << Log();
    ASSERT_TRUE(waitFor([&] { return Log().find("/gone" + n + "\\\": ") != std::string::npos; }))
        << logins[i].userinfo << "\n" << Log();
    EXPECT_EQ(cameras_.LastHeader("/login" + n, "Authorization"),
              "Basic " + base::Base64Encode(logins[i].user + ":" + logins[i].password))
        << logins[i].userinfo;
  }
  proc_.Signal(SIGTERM);
  int st = proc_.Wait(20s);
  ASSERT_TRUE(WIFEXITED(st)) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("通用摄像头驱动配置:"), std::string::npos) << log;
  EXPECT_GE(count(log, "******@"), 3 * logins.size()) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find(testsupport::kPasswordMark), std::string::npos) << line;
    EXPECT_EQ(line.find(testsupport::kUserMark), std::string::npos) << line;
  }
}

TEST_F(CameraBinary, ADeviceIdTheBrokerWouldCloseOverCostsOnlyItsOwnPoints) {
  cameras_.SetStatus("/good", 200);
  cameras_.SetStatus("/bad", 200);
  // The id holds a tab: its topic would make mosquitto close the connection of every camera.
  std::string cfg = Config({Table("T1", "1", kState,
                                  {Device("good", "hls", cameras_.Url("/good")),
                                   Device("bad\\tid", "hls", cameras_.Url("/bad"))})});
  entity::GrpcResult r = Start("s1", cfg);
  ASSERT_EQ(r.Code, 200) << r.Error << Log();
  ASSERT_TRUE(waitFor([&] { return !Messages("data/default/T1/good").empty(); })) << Log();
  // Ten seconds from the first point: one a second, none missing.
  auto first = std::chrono::steady_clock::now();
  size_t before = Messages("data/default/T1/good").size();
  std::this_thread::sleep_until(first + 10s);
  size_t points = Messages("data/default/T1/good").size() - before;
  std::printf("good camera: %zu points in 10 s beside the tab-holding one\n", points);
  // A loaded machine may let one tick slip; before the mend, 3 of 10 arrived.
  EXPECT_GE(points, 8u) << Log();
  EXPECT_LE(points, 11u);
  std::string log = Log();
  EXPECT_EQ(log.find("MQTT Lost错误"), std::string::npos) << log;
  EXPECT_EQ(log.find("MQTT 连接已断开"), std::string::npos) << log;
  // The bad camera's own points fail, each with the code point and its place.
  EXPECT_NE(log.find("在字节偏移 19 处含有 U+0009, 不能发布"), std::string::npos) << log;
  EXPECT_GE(cameras_.Count("/bad"), 5);
}

TEST_F(CameraBinary, StartsReplaceTheJobs) {
  cameras_.SetStatus("/a", 200);
  cameras_.SetStatus("/b", 200);
  cameras_.SetStatus("/c", 200);
  std::string a = cameras_.Url("/a"), b = cameras_.Url("/b"), c = cameras_.Url("/c");
  ASSERT_EQ(Start("s1", Config({Table("T", "1", kState, {Device("DA", "hls", a)})})).Code, 200) << Log();
  ASSERT_TRUE(waitFor([&] { return !Messages("data/default/T/DA").empty(); })) << Log();

  // A good restart: new jobs only.
  ASSERT_EQ(Start("s2", Config({Table("T", "1", kState, {Device("DB", "hls", b)})})).Code, 200);
  int aAfter = cameras_.Count("/a");
  ASSERT_TRUE(waitFor([&] { return Messages("data/default/T/DB").size() >= 2; })) << Log();
  EXPECT_LE(cameras_.Count("/a"), aAfter + 1) << "at most a run already under way";

  // An interval below a second: 400 with the timer's text; the table before it keeps its job.
  entity::GrpcResult r =
      Start("s3", Config({Table("T", "1", kState, {Device("DC", "hls", c)}), Table("U", "0.5", kState, {Device("DU", "hls", a)})}));
  EXPECT_EQ(r.Code, 400);
  EXPECT_NE(r.Error.find("non-positive"), std::string::npos) << r.Error;
  ASSERT_TRUE(waitFor([&] { return Messages("data/default/T/DC").size() >= 2; })) << Log();

  // An interval as text: the camera driver refuses the document, the runtime has applied its debug.
  size_t schemaDebug = count(Log(), "读取Schema");
  EXPECT_NE(Schema("q1", "en").find("\"code\":200"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return count(Log(), "读取Schema") == schemaDebug + 1; }));
  r = Start("s4", Config({Table("T", "\"1\"", kState, {Device("DC", "hls", c)})}, R"("debug":false,)"));
  EXPECT_EQ(r.Code, 400);
  EXPECT_NE(r.Error.find("interval"), std::string::npos) << r.Error;
  Schema("q2", "en");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(Log(), "读取Schema"), schemaDebug + 1) << "debug records are off now";

  // Not JSON: the old jobs stop, 400, nothing probed until the next good start.
  r = Start("s5", "not json");
  EXPECT_EQ(r.Code, 400);
  int cNow = cameras_.Count("/c");
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(cameras_.Count("/c"), cNow + 1);
  size_t restarts = count(Log(), "驱动重启...");
  size_t cleared = count(Log(), "驱动重启: 定时器清理");
  ASSERT_EQ(Start("s6", Config({Table("T", "1", kState, {Device("DA", "hls", a)})})).Code, 200);
  EXPECT_EQ(count(Log(), "驱动重启..."), restarts + 1);
  EXPECT_EQ(count(Log(), "驱动重启: 定时器清理"), cleared + 1);
  size_t before = Messages("data/default/T/DA").size();
  ASSERT_TRUE(waitFor([&] { return Messages("data/default/T/DA").size() > before; })) << Log();
}

// The whole range of intervals on the real binary: every one under a second
// (every negative one too) is answered 400 with the timer's text, the table
// before it keeping its job; every one of a second or more is answered 200,
// and a camera whose interval puts its first tick beyond the steady clock's
// reach is never probed, while the table beside it with interval 1 is probed
// once a second throughout.
TEST_F(CameraBinary, IntervalsOfEveryMagnitude) {
  cameras_.SetStatus("/one", 200);
  cameras_.SetStatus("/far", 200);
  cameras_.SetStatus("/refused", 200);
  std::string one = cameras_.Url("/one"), far = cameras_.Url("/far"), refused = cameras_.Url("/refused");
  int n = 0;
  for (const char* bad : {"0.5", "-1", "-1e10", "-1e300"}) {
    entity::GrpcResult r = Start("bad" + std::to_string(n++), Config({Table("T", "1", kState, {Device("D", "hls", one)}),
                                                                      Table("B", bad, kState, {Device("X", "hls", refused)})}));
    EXPECT_EQ(r.Code, 400) << bad << ": " << r.Error << Log();
    EXPECT_NE(r.Error.find("non-positive"), std::string::npos) << bad << ": " << r.Error;
  }
  std::vector<std::string> tables{Table("T", "1", kState, {Device("D", "hls", one)})};
  for (const char* interval : {"9223372000", "9223372036", "1e12", "1e300"}) {
    tables.push_back(Table(std::string("F") + interval, interval, kState, {Device("X", "hls", far)}));
  }
  entity::GrpcResult r = Start("good", Config(tables));
  EXPECT_EQ(r.Code, 200) << r.Error << Log();

  // Five probes of the camera at interval 1 take four seconds at least: its
  // ticks keep their period, and the timing thread serves them throughout.
  auto begin = std::chrono::steady_clock::now();
  const int before = cameras_.Count("/one");
  ASSERT_TRUE(waitFor([&] { return cameras_.Count("/one") >= before + 5; })) << Log();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_GE(took, 4000ms) << "no camera is probed more than once a second";
  ASSERT_TRUE(waitFor([&] { return Messages("data/default/T/D").size() >= 5; })) << Log();
  std::cout << "interval 1: 5 probes in " << took.count() << " ms; far intervals: " << cameras_.Count("/far")
            << " probes; refused tables: " << cameras_.Count("/refused") << " probes\n";
  EXPECT_EQ(cameras_.Count("/far"), 0);
  EXPECT_EQ(cameras_.Count("/refused"), 0);
  for (const char* interval : {"9223372000", "9223372036", "1e12", "1e300"}) {
    EXPECT_TRUE(Messages(std::string("data/default/F") + interval + "/X").empty()) << interval;
  }
}

// The same process publishing on Kafka: librdkafka's mock cluster over loopback TCP, read back
// by a plain librdkafka consumer.
class CameraBinaryKafka : public CameraBinary {
 protected:
  void SetUp() override {
    ASSERT_EQ(kafka_.error(), "");
    ASSERT_EQ(kafka_.CreateTopic("data"), "");
    CameraBinary::SetUp();
  }
  std::string MQSection() const override {
    return "mq:\n  type: kafka\n  kafka:\n    brokers: [" + kafka_.Bootstraps() + "]\n";
  }
  fakes::KafkaMock kafka_;
};

TEST_F(CameraBinaryKafka, DataPointsArriveOnTopicDataWithTheirKey) {
  cameras_.SetStatus("/ok", 200);
  ASSERT_EQ(Start("s1", Config({Table("T1", "1", kState, {Device("D1", "hls", cameras_.Url("/ok"))})})).Code, 200)
      << Log();
  std::vector<fakes::KafkaRecord> got = kafka_.Read("data", 2);
  ASSERT_EQ(got.size(), 2u) << Log();
  std::regex point(R"re(\{"id":"D1","cid":"","source":"device","fields":\{"state":1\},"time":\d+,"fieldTypes":null\})re");
  for (const auto& r : got) {
    EXPECT_EQ(r.key, "default/T1/D1");
    EXPECT_TRUE(std::regex_match(r.value, point)) << r.value;
  }
  // One device's points keep to one partition: the key decides it.
  EXPECT_EQ(got[0].partition, got[1].partition);
  EXPECT_EQ(Log().find("\n%"), std::string::npos) << "librdkafka's lines come as records only";
  proc_.Signal(SIGTERM);
  int st = proc_.Wait(20s);
  ASSERT_TRUE(WIFEXITED(st)) << Log();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(Log().find("关闭kafka客户端"), std::string::npos);
}

}  // namespace
}  // namespace camdrv
