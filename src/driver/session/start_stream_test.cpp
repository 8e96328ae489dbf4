// Start requests: the runtime's reading of the configuration, the log level,
// the group id and the device-table caches.
#include "support/session_test_support.h"
// NOLINT
#include "base/panic.h"
#include "logger/fields.h"

namespace camdrv::driver::testing {
namespace {

// Each helper reads under cacheLock's shared side, while HandleStart installs the caches and
// GroupID under its unique side, so every read sees one whole installation.
class StartTest : public SessionFixture {
 protected:
  // Sends one start request and returns its answer's envelope.
  std::string start(const std::string& request, const std::string& config) {
    ::driver::StartRequest r;
    r.set_request(request);
    r.set_config(config);
    // Failures come back as the texts "<not sent>" or "<no answer>", so they show up in the
    // compared string instead of stopping the test. Await matches the answer by request name and
    // waits up to 10s.
    if (!platform_.Send<fakes::stream::Start>(r)) return "<not sent>";
    auto a = platform_.Await<fakes::stream::Start>(request, 10s);
    return a ? a->message() : "<no answer>";
  }
  std::string group() {
    std::shared_lock<std::shared_mutex> l(tables_->cacheLock);
    return cfg_.GroupID;
  }
  std::unordered_map<std::string, std::string> caches(std::unordered_map<std::string, size_t>* num) {
    std::shared_lock<std::shared_mutex> l(tables_->cacheLock);
    num->clear();
    // Only the size of each device's table set is kept. num is cleared first, so devices from an
    // earlier call do not linger.
    for (const auto& [d, s] : tables_->cacheConfigNum) (*num)[d] = s.size();
    return tables_->cacheConfig;
  }
};

// d1 is listed twice in t1, so its set holds one table. d2 is in t1 and then t2; the loop's last
// write maps it to t2 and its set holds two. t3 has no devices and adds nothing. The unknown
// "other" key does not stop decoding.
const char kTwoTables[] =
    R"({"id":"i1","groupId":"g1","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"},{"id":"d1"}]},)"
    R"({"id":"t2","devices":[{"id":"d2"}]},{"id":"t3"}],"other":{"x":1}})";

TEST_F(StartTest, DecodeFailuresAreAnswered400AndChangeNothing) {
  ASSERT_EQ(start("first", kTwoTables), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(logger::IsLevelEnabled(5));
  int calls = driver_->calls.load();
  struct Case {
    const char* name;
    std::string config;
    std::string wantError;
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"malformed", "{\"tables\":", "unexpected end of JSON input"},
      {"not an object", "[1]", ""},
      {"debug as text", R"({"debug":"true","groupId":"g2","tables":[]})", ""},
      {"tables as object", R"({"debug":false,"tables":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = start(c.name, c.config);
    // rfind from position 0 is a prefix test. Cases with an empty wantError check only the 400
    // code.
    EXPECT_EQ(got.rfind(R"({"code":400,"error":")", 0), 0u) << got;
    if (!c.wantError.empty()) {
      EXPECT_NE(got.find(c.wantError), std::string::npos) << got;
    }
  }
  EXPECT_EQ(driver_->calls.load(), calls) << "the driver is not called";
  // Decoding fails before SetLevel, the cache swap and the GroupID write. So "debug as text"
  // cannot install g2, and d1 and d2 stay cached.
  EXPECT_EQ(group(), "g1");
  EXPECT_TRUE(logger::IsLevelEnabled(5));
  std::unordered_map<std::string, size_t> num;
  EXPECT_EQ(caches(&num).size(), 2u);
}

TEST_F(StartTest, CachesAndGroupIdComeFromTheConfiguration) {
  std::mutex mu;
  std::vector<std::string> configs;
  std::vector<std::string> groups;
  // The driver runs on a task thread, so the recorded values are guarded by mu.
  driver_->start = [&](const base::Context& ctx, const base::Bytes& config) {
    std::lock_guard<std::mutex> l(mu);
    configs.emplace_back(config.begin(), config.end());
    // The group comes from core.withGroup, which is applied only after the new GroupID is stored.
    groups.push_back(logger::FromGroupContext(ctx));
    return base::Error();
  };
  ASSERT_EQ(start("a", kTwoTables), R"({"code":200,"error":"","result":null})");
  std::unordered_map<std::string, size_t> num;
  auto config = caches(&num);
  EXPECT_EQ(config, (std::unordered_map<std::string, std::string>{{"d1", "t1"}, {"d2", "t2"}}));
  EXPECT_EQ(num, (std::unordered_map<std::string, size_t>{{"d1", 1}, {"d2", 2}}));
  EXPECT_EQ(group(), "g1");
  EXPECT_FALSE(tables_->Resolve("d2").ok()) << "a device in two tables is ambiguous";

  // Keys match without regard to letter case; an empty groupId keeps the group.
  ASSERT_EQ(start("b", R"({"GROUPID":"","Tables":[{"ID":"t9","Devices":[{"Id":"d9"}]}]})"),
            R"({"code":200,"error":"","result":null})");
  // The maps are swapped, not merged, so d1 and d2 from the first start are gone.
  config = caches(&num);
  EXPECT_EQ(config, (std::unordered_map<std::string, std::string>{{"d9", "t9"}}));
  EXPECT_EQ(group(), "g1");

  // The JSON null is no failure: empty caches, the driver gets the four bytes.
  ASSERT_EQ(start("c", "null"), R"({"code":200,"error":"","result":null})");
  // "null" decodes to an Instance with no tables, so empty maps are swapped in.
  EXPECT_TRUE(caches(&num).empty());
  EXPECT_TRUE(num.empty());
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0], kTwoTables);
  EXPECT_EQ(configs[2], "null");
  // Neither "b" (empty groupId) nor "c" (no groupId) replaces g1.
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g1", "g1"}));
}

TEST_F(StartTest, DebugSwitchesTheLogLevel) {
  struct Case {
    const char* config;
    bool debugEnabled;
  } cases[] = {
      {R"({"debug":false})", false}, {R"({})", false}, {R"({"debug":true})", true},
      {R"({"id":"x"})", true},       {R"({"debug":false})", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each request gets a distinct name, so Await cannot match an earlier answer.
    ASSERT_EQ(start("lvl" + std::to_string(i++), c.config), R"({"code":200,"error":"","result":null})");
    EXPECT_EQ(logger::IsLevelEnabled(5), c.debugEnabled) << c.config;
  }
}

TEST_F(StartTest, StartErrorsAndPanicsAreAnswered400AndKeepWhatWasSet) {
  driver_->start = [](const base::Context&, const base::Bytes& config) {
    std::string s(config.begin(), config.end());
    if (s.find("panic") != std::string::npos) base::Raise(base::Value(base::New("启动恐慌")));
    return base::New("启动失败");
  };
  // The group and caches are installed before the driver is called, so they survive its error.
  EXPECT_EQ(start("e1", R"({"groupId":"ge","tables":[{"id":"t","devices":[{"id":"d"}]}]})"),
            R"({"code":400,"error":"启动失败","result":null})");
  EXPECT_EQ(group(), "ge");
  EXPECT_EQ(tables_->Resolve("d").value, "t");
  // A base::New error value takes Guarded's error branch, and its message becomes the 400 text.
  EXPECT_EQ(start("e2", R"({"id":"panic"})"), R"({"code":400,"error":"启动恐慌","result":null})");
  // The panic ends in Guarded, so the count still equals the seven entries of kKeepers.
  EXPECT_EQ(client_->StreamCount(), 7);
}

TEST_F(StartTest, StartRequestsAreHandledOneAtATimeInOrder) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<std::string> order;
  driver_->start = [&](const base::Context&, const base::Bytes& config) {
    // inside counts concurrent driver calls, and the 20ms sleep widens any overlap enough to be
    // caught.
    if (++inside > 1) overlapped = true;
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard<std::mutex> l(mu);
      order.emplace_back(config.begin(), config.end());
    }
    --inside;
    return base::Error();
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    ::driver::StartRequest r;
    // A heartbeat returns before the driver is called and gets no answer. It is therefore left out
    // of sent and absent from the answers.
    r.set_request(i == 2 ? "heartbeat" : "s" + std::to_string(i));
    r.set_config(R"({"id":")" + std::to_string(i) + "\"}");
    ASSERT_TRUE(platform_.Send<fakes::stream::Start>(r));
    if (i != 2) sent.push_back(r.config());
  }
  // Requests are handled one at a time in order, so s4's answer means all earlier ones are done.
  ASSERT_TRUE(platform_.Await<fakes::stream::Start>("s4", 10s));
  auto answers = platform_.Answers<fakes::stream::Start>();
  std::vector<std::string> requests;
  for (const auto& a : answers) requests.push_back(a.request());
  EXPECT_EQ(requests, (std::vector<std::string>{"s0", "s1", "s3", "s4"}));
  EXPECT_FALSE(overlapped.load());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, sent);
}

// Readers of the caches see either the old contents with the old group id or
// the new ones with the new, never a mix.
TEST_F(StartTest, CachesAndGroupIdAreInstalledTogether) {
  const char* a = R"({"groupId":"ga","tables":[{"id":"ta","devices":[{"id":"x"},{"id":"a1"}]}]})";
  // Both configs map x. Group, x's table and cache size (2 for a, 3 for b) must agree on one side.
  const char* b = R"({"groupId":"gb","tables":[{"id":"tb","devices":[{"id":"x"},{"id":"b1"},{"id":"b2"}]}]})";
  ASSERT_EQ(start("init", a), R"({"code":200,"error":"","result":null})");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  // At least one read, however the threads are scheduled.
  std::thread reader([&] {
    do {
      std::shared_lock<std::shared_mutex> l(tables_->cacheLock);
      auto it = tables_->cacheConfig.find("x");
      std::string t = it == tables_->cacheConfig.end() ? "" : it->second;
      bool ok = (cfg_.GroupID == "ga" && t == "ta" && tables_->cacheConfig.size() == 2) ||
                (cfg_.GroupID == "gb" && t == "tb" && tables_->cacheConfig.size() == 3);
      if (!ok) ++mixed;
      ++reads;
    } while (!stop);
  });
  for (int i = 0; i < 40; ++i) {
    // Even i installs b and odd i installs a, so the 40 starts alternate and end on a.
    ASSERT_EQ(start("swap" + std::to_string(i), i % 2 ? a : b), R"({"code":200,"error":"","result":null})");
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace camdrv::driver::testing
