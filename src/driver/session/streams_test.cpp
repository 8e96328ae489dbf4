// Requests on the Schema, Run, WriteTag, BatchRun, Debug and HttpProxy streams.
#include <cmath>
#include <condition_variable>
#include <system_error>

#include "base/panic.h"
#include "driver/session/client_core.h"
#include "logger/fields.h"
#include "support/session_test_support.h"

namespace camdrv::driver::testing {
namespace {

using RequestsTest = SessionFixture;

// Copies the characters of s into Bytes one for one; text below does the reverse, so driver
// payloads can be compared as strings.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Each fake handler decides its result from its input, so one table of cases covers success, error
// and empty results on every stream; the run, writeTag and batchRun handlers also keep the command
// they got for the checks after the loop.
TEST_F(RequestsTest, EachStreamAnswersWithTheExactEnvelope) {
  driver_->debug = [](const base::Context&, const base::Bytes& d) -> base::Result<base::Value> {
    // Returns a value together with an error; the expected envelope for this case has result null,
    // so a value that comes with an error is dropped.
    if (text(d) == "fail") return base::Result<base::Value>(base::Value("partial"), base::New("调试失败"));
    // An empty Result is answered 200 with result null.
    if (text(d) == "none") return base::Result<base::Value>();
    return base::Value("implement me");
  };
  driver_->schema = [](const base::Context&, const std::string& locale) -> base::Result<std::string> {
    if (locale == "xx") return base::New("无此语言");
    return std::string("<form locale=\"" + locale + "\"/>");
  };
  entity::Command gotRun, gotTag;
  entity::BatchCommand gotBatch;
  driver_->run = [&](const base::Context&, const entity::Command& c) -> base::Result<base::Value> {
    gotRun = c;
    // Built with b before a and with a byte value; the run envelope lists a first and gives the
    // bytes as base64, "hi" becoming "aGk=".
    return base::Value(base::Map{{"b", base::Value(2)}, {"a", base::Value(bytes("hi"))}});
  };
  driver_->writeTag = [&](const base::Context&, const entity::Command& c) -> base::Result<base::Value> {
    gotTag = c;
    return base::New("写失败 & <未知>");
  };
  driver_->batchRun = [&](const base::Context&, const entity::BatchCommand& c) -> base::Result<base::Value> {
    gotBatch = c;
    return base::Result<base::Value>();
  };

  // send reports whether the fake platform took the request; await gives the envelope of the
  // answer with the same request id, or nullopt when none came in time.
  struct Case {
    const char* name;
    std::function<bool()> send;
    std::function<std::optional<std::string>()> await;
    std::string want;
  };
  // Captures request and data by value, since the lambdas run after this helper returns; name and
  // want stay empty and are filled in after the array.
  auto debug = [&](std::string request, std::string data) {
    return Case{"", [=, this] {
                  ::driver::Debug d;
                  d.set_request(request);
                  d.set_data(data);
                  return platform_.Send<fakes::stream::Debug>(d);
                },
                [=, this]() -> std::optional<std::string> {
                  // Debug answers carry the envelope in data(), while the schema, run, write tag
                  // and batch run answers carry it in message().
                  auto a = platform_.Await<fakes::stream::Debug>(request, 10s);
                  if (!a) return std::nullopt;
                  return a->data();
                },
                ""};
  };
  Case cases[] = {
      debug("d1", "x"),
      debug("d2", "fail"),
      debug("d3", "none"),
      debug("", "x"),  // an empty request text is echoed empty
      {"schema", [this] {
         ::driver::SchemaRequest r;
         // The request id is what Await matches the answer by.
         r.set_request("s1");
         r.set_locale("zh");
         return platform_.Send<fakes::stream::Schema>(r);
       },
       [this]() -> std::optional<std::string> {
         auto a = platform_.Await<fakes::stream::Schema>("s1", 10s);
         if (!a) return std::nullopt;
         return a->message();
       },
       R"({"code":200,"error":"","result":"\u003cform locale=\"zh\"/\u003e"})"},
      {"schema error", [this] {
         ::driver::SchemaRequest r;
         r.set_request("s2");
         r.set_locale("xx");
         return platform_.Send<fakes::stream::Schema>(r);
       },
       [this]() -> std::optional<std::string> {
         auto a = platform_.Await<fakes::stream::Schema>("s2", 10s);
         if (!a) return std::nullopt;
         return a->message();
       },
       R"({"code":400,"error":"无此语言","result":null})"},
      {"run", [this] {
         ::driver::RunRequest r;
         r.set_request("r1");
         r.set_tableid("t1");
         r.set_id("dev1");
         r.set_serialno("sn1");
         // The command text reaches the driver as raw bytes, unchanged, as checked after the loop.
         r.set_command("{\"on\":1}");
         return platform_.Send<fakes::stream::Run>(r);
       },
       [this]() -> std::optional<std::string> {
         auto a = platform_.Await<fakes::stream::Run>("r1", 10s);
         if (!a) return std::nullopt;
         return a->message();
       },
       R"({"code":200,"error":"","result":{"a":"aGk=","b":2}})"},
      {"write tag", [this] {
         ::driver::RunRequest r;
         r.set_request("w1");
         r.set_tableid("t2");
         r.set_id("dev2");
         r.set_serialno("sn2");
         r.set_command("v");
         return platform_.Send<fakes::stream::WriteTag>(r);
       },
       [this]() -> std::optional<std::string> {
         auto a = platform_.Await<fakes::stream::WriteTag>("w1", 10s);
         if (!a) return std::nullopt;
         return a->message();
       },
       R"({"code":400,"error":"写失败 \u0026 \u003c未知\u003e","result":null})"},
      {"batch run", [this] {
         ::driver::BatchRunRequest r;
         r.set_request("b1");
         r.set_tableid("t3");
         r.add_id("x");
         r.add_id("a");
         r.set_serialno("sn3");
         r.set_command("go");
         return platform_.Send<fakes::stream::BatchRun>(r);
       },
       [this]() -> std::optional<std::string> {
         auto a = platform_.Await<fakes::stream::BatchRun>("b1", 10s);
         if (!a) return std::nullopt;
         return a->message();
       },
       R"({"code":200,"error":"","result":null})"},
  };
  // The four debug cases get their names and wants here because the helper leaves them empty; case
  // 3 shows that an empty request id still gets its answer, matched by the empty id.
  cases[0].name = "debug";
  cases[0].want = R"({"code":200,"error":"","result":"implement me"})";
  cases[1].name = "debug error with a result";
  cases[1].want = R"({"code":400,"error":"调试失败","result":null})";
  cases[2].name = "debug without result";
  cases[2].want = R"({"code":200,"error":"","result":null})";
  cases[3].name = "empty request";
  cases[3].want = R"({"code":200,"error":"","result":"implement me"})";
  // Cases run one after another, each awaited before the next is sent; an ASSERT failure ends the
  // test at that case, named by SCOPED_TRACE.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send());
    auto got = c.await();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // The run request's tableid, id and serialno reach the driver as Table, Id and SerialNo.
  EXPECT_EQ(gotRun.Table, "t1");
  EXPECT_EQ(gotRun.Id, "dev1");
  EXPECT_EQ(gotRun.SerialNo, "sn1");
  EXPECT_EQ(text(gotRun.Command), "{\"on\":1}");
  EXPECT_EQ(gotTag.Table, "t2");
  EXPECT_EQ(gotTag.Id, "dev2");
  // The ids keep the order they were added in, x before a, with no sorting.
  EXPECT_EQ(gotBatch.Ids, (std::vector<std::string>{"x", "a"}));
  EXPECT_EQ(gotBatch.SerialNo, "sn3");
  EXPECT_EQ(text(gotBatch.Command), "go");
  // Receipts carry the request's fields.
  EXPECT_TRUE(log_.WaitFor({"执行指令: 设备表=t1,设备=dev1,指令={\\\"on\\\":1}"}));
  // Batch ids appear in the receipt as a bracketed, space separated list, here [x a]; the debug
  // receipt shows the raw request data.
  EXPECT_TRUE(log_.WaitFor({"批量执行指令: 设备表=t3,设备=[x a],指令=go"}));
  EXPECT_TRUE(log_.WaitFor({"调试: 请求数据=fail"}));
  EXPECT_TRUE(log_.WaitFor({"schema: 接收到查询请求"}));
}

// The driver's context must have a deadline and the session's log fields, and must end when the
// request's own task ends, while the stream stays open.
TEST_F(RequestsTest, RequestContextCarriesDeadlineAndLogFieldsAndIsNotTiedToTheStream) {
  {
    // GroupID is written with the tables' cache lock held exclusively, so the write cannot overlap
    // code that reads it under that lock.
    std::unique_lock<std::shared_mutex> l(tables_->cacheLock);
    cfg_.GroupID = "g9";
  }
  std::mutex mu;
  std::optional<base::Context> seen;
  // The driver runs off the test thread, so the context it gets is copied out under mu.
  driver_->run = [&](const base::Context& ctx, const entity::Command&) -> base::Result<base::Value> {
    std::lock_guard<std::mutex> l(mu);
    seen = ctx;
    return base::Result<base::Value>();
  };
  // Taken before sending, so a deadline set on receipt is later than this; the check below asks
  // for at least 599 s after it.
  auto before = std::chrono::steady_clock::now();
  ::driver::RunRequest r;
  r.set_request("ctx");
  r.set_tableid("t1");
  r.set_id("dev1");
  ASSERT_TRUE(platform_.Send<fakes::stream::Run>(r));
  // Only that an answer came matters here; by then the handler has stored its context.
  ASSERT_TRUE(platform_.Await<fakes::stream::Run>("ctx", 10s));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_TRUE(seen.has_value());
  auto d = seen->Deadline();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, before + std::chrono::seconds(599));
  // The module field is the run receipt's prefix; the group comes from cfg_.GroupID, table and
  // table data from the request's tableid and id.
  EXPECT_EQ(logger::FromModuleContext(*seen), "执行指令");
  EXPECT_EQ(logger::FromGroupContext(*seen), "g9");
  EXPECT_EQ(logger::FromTableContext(*seen), "t1");
  EXPECT_EQ(logger::FromTableDataContext(*seen), "dev1");
  // Cancelled once the request task has ended (the answer is sent before).
  for (int i = 0; i < 15000 && !seen->Done(); ++i) std::this_thread::sleep_for(2ms);
  // The loop above waits up to 15000 × 2 ms = 30 s for the copied context to report Done.
  EXPECT_TRUE(seen->Done());
}

// Only the exact request text heartbeat is dropped; a capital H, a trailing space or any other
// text is passed to the driver and answered.
TEST_F(RequestsTest, HeartbeatsAreNeverAnsweredAndNearMissesAre) {
  std::atomic<int> calls{0};
  driver_->debug = [&](const base::Context&, const base::Bytes&) -> base::Result<base::Value> {
    ++calls;
    return base::Result<base::Value>();
  };
  // Four debug messages, of which only the first is the exact heartbeat.
  for (const char* req : {"heartbeat", "Heartbeat", "heartbeat ", "last"}) {
    ::driver::Debug d;
    d.set_request(req);
    ASSERT_TRUE(platform_.Send<fakes::stream::Debug>(d));
  }
  // Only the three near misses are awaited; awaiting the heartbeat would wait out the full
  // timeout.
  for (const char* req : {"Heartbeat", "heartbeat ", "last"}) {
    EXPECT_TRUE(platform_.Await<fakes::stream::Debug>(req, 10s)) << req;
  }
  // No answer recorded so far carries the heartbeat id, and the call count confirms the driver saw
  // three of the four.
  for (const auto& a : platform_.Answers<fakes::stream::Debug>()) EXPECT_NE(a.request(), "heartbeat");
  EXPECT_EQ(calls.load(), 3);
}

// 500 debug requests are sent without waiting, each with a distinct payload over 4 KiB; all must
// come back intact, and at least two must be in the driver at once.
TEST_F(RequestsTest, FiveHundredConcurrentRequestsAreAllAnsweredWhole) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  driver_->debug = [&](const base::Context&, const base::Bytes& d) -> base::Result<base::Value> {
    // n counts the calls in the driver, this one included.
    int n = ++inFlight;
    // Raises maxInFlight to n unless it is already higher: a failed exchange reloads m, so with m
    // 3 and n 5 the loop stores 5, but if another call stored 6 first, m becomes 6 and the loop
    // stops.
    for (int m = maxInFlight.load(); n > m && !maxInFlight.compare_exchange_weak(m, n);) {
    }
    // Holding each call 5 ms makes calls overlap when requests run in parallel.
    std::this_thread::sleep_for(5ms);
    --inFlight;
    return base::Value(text(d));
  };
  constexpr int kRequests = 500;
  // For i 27 this is "27:" and 4096 'b's; the letter cycles with i mod 26, and only digits, a
  // colon and lowercase letters occur, so the envelope needs no escaping.
  auto payload = [](int i) { return std::to_string(i) + ":" + std::string(4096, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kRequests; ++i) {
    ::driver::Debug d;
    d.set_request("q" + std::to_string(i));
    d.set_data(payload(i));
    ASSERT_TRUE(platform_.Send<fakes::stream::Debug>(d));
  }
  for (int i = 0; i < kRequests; ++i) {
    // A longer timeout than elsewhere, as 500 calls of at least 5 ms each must finish.
    auto a = platform_.Await<fakes::stream::Debug>("q" + std::to_string(i), 30s);
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_EQ(a->data(), R"({"code":200,"error":"","result":")" + payload(i) + "\"}") << i;
  }
  // Exactly one answer per request, none missing or sent twice.
  EXPECT_EQ(platform_.Answers<fakes::stream::Debug>().size(), static_cast<size_t>(kRequests));
  // A value above 1 means at least two calls were in the driver at the same time.
  EXPECT_GT(maxInFlight.load(), 1) << "requests run in parallel";
}

// A handler that raises instead of returning is answered 400 with the raised value's text, whether
// that value is an error or a plain string, and the next request is answered normally.
TEST_F(RequestsTest, ARaisingDriverIsAnswered400AndTheProcessLivesOn) {
  driver_->run = [](const base::Context&, const entity::Command& c) -> base::Result<base::Value> {
    // Raising an error value: the envelope error is the error's message.
    if (c.Id == "err") base::Raise(base::Value(base::New("坏了")));
    // Raising a plain text value: the text itself becomes the envelope error.
    if (c.Id == "text") base::Raise(base::Value("文本恐慌"));
    return base::Value("ok");
  };
  driver_->schema = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    // The schema handler always raises, to show the same handling on a stream other than run.
    base::Raise(base::Value("schema恐慌"));
  };
  struct Case {
    const char* id;
    std::string want;
  } cases[] = {
      {"err", R"({"code":400,"error":"坏了","result":null})"},
      {"text", R"({"code":400,"error":"文本恐慌","result":null})"},
      {"fine", R"({"code":200,"error":"","result":"ok"})"},
  };
  // Each case is awaited before the next is sent, so fine being answered 200 shows the session
  // came through the two raises before it.
  for (const auto& c : cases) {
    ::driver::RunRequest r;
    r.set_request(c.id);
    r.set_id(c.id);
    ASSERT_TRUE(platform_.Send<fakes::stream::Run>(r));
    auto a = platform_.Await<fakes::stream::Run>(c.id, 10s);
    ASSERT_TRUE(a.has_value()) << c.id;
    EXPECT_EQ(a->message(), c.want) << c.id;
  }
  ::driver::SchemaRequest s;
  s.set_request("sp");
  ASSERT_TRUE(platform_.Send<fakes::stream::Schema>(s));
  auto sa = platform_.Await<fakes::stream::Schema>("sp", 10s);
  ASSERT_TRUE(sa.has_value());
  EXPECT_EQ(sa->message(), R"({"code":400,"error":"schema恐慌","result":null})");

  // The error value is logged with a stack after its text; other values alone.
  auto errRecords = log_.With({"坏了"});
  ASSERT_FALSE(errRecords.empty());
  // In the JSON log the error's text is followed by an escaped newline, where the stack begins.
  EXPECT_NE(errRecords.back().find("坏了\\n"), std::string::npos) << errRecords.back();
  auto textRecords = log_.With({"\"msg\":\"文本恐慌\""});
  // The text value is logged as the msg field, and exactly once.
  EXPECT_EQ(textRecords.size(), 1u);
  // The streams are still there.
  EXPECT_EQ(client_->StreamCount(), 7);
}

// A result the encoder refuses still gets an answer: 400 with the encoder's error text, plus a log
// record of the encoding failure.
TEST_F(RequestsTest, AnEnvelopeThatCannotBeEncodedIsAnswered400AndLogged) {
  driver_->debug = [](const base::Context&, const base::Bytes&) -> base::Result<base::Value> {
    // NaN has no JSON form, so encoding the 200 envelope fails.
    return base::Value(std::nan(""));
  };
  ::driver::Debug d;
  d.set_request("nan");
  ASSERT_TRUE(platform_.Send<fakes::stream::Debug>(d));
  auto a = platform_.Await<fakes::stream::Debug>("nan", 10s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->data(), R"({"code":400,"error":"json: unsupported value: NaN","result":null})");
  EXPECT_TRUE(log_.WaitFor({"调试: 返回结果编码错误", "unsupported value: NaN"}));
}

// Headers arrive as a JSON object of string arrays: decoded when well formed, taken as absent when
// empty or null, and otherwise refused with 400 before the driver is called.
TEST_F(RequestsTest, HttpProxyHeadersAreDecodedOrRefused) {
  std::mutex mu;
  std::vector<std::optional<HttpHeader>> got;
  driver_->httpProxy = [&](const base::Context&, const std::string& type, const std::optional<HttpHeader>& h,
                           const base::Bytes& body) -> base::Result<base::Value> {
    std::lock_guard<std::mutex> l(mu);
    // Keeps each header the driver got, in call order, to compare with the case.
    got.push_back(h);
    return base::Value(type + ":" + text(body));
  };
  // wantPrefix is only the start of the expected envelope, as the decoder's message after it is
  // not fixed here; called tells whether the driver must see the request.
  struct Case {
    const char* request;
    const char* headers;
    std::string wantPrefix;
    std::optional<HttpHeader> wantHeader;
    bool called;
  } cases[] = {
      {"h1", R"({"Content-Type":["a/b","c"],"x-A":[]})", R"({"code":200,"error":"","result":"GET:body"})",
       HttpHeader{{"Content-Type", {"a/b", "c"}}, {"x-A", {}}}, true},
      {"h2", "", R"({"code":200,"error":"","result":"GET:body"})", std::nullopt, true},
      {"h3", "null", R"({"code":200,"error":"","result":"GET:body"})", std::nullopt, true},
      {"h4", R"({"A":"single"})", R"({"code":400,"error":"httpProxy流错误:)", std::nullopt, false},
      {"h5", "not json", R"({"code":400,"error":"httpProxy流错误:)", std::nullopt, false},
  };
  // h1 decodes an empty array as an empty list; h2 (empty) and h3 (null) reach the driver with no
  // header; h4, a bare string where an array belongs, and h5, not JSON, are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The count before the send shows whether this request added a call.
    size_t before;
    {
      std::lock_guard<std::mutex> l(mu);
      before = got.size();
    }
    ::driver::HttpProxyRequest r;
    r.set_request(c.request);
    r.set_type("GET");
    r.set_headers(c.headers);
    r.set_data("body");
    ASSERT_TRUE(platform_.Send<fakes::stream::HttpProxy>(r));
    auto a = platform_.Await<fakes::stream::HttpProxy>(c.request, 10s);
    ASSERT_TRUE(a.has_value());
    // rfind from position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(a->data().rfind(c.wantPrefix, 0), 0u) << a->data();
    std::lock_guard<std::mutex> l(mu);
    // One more entry if the driver was to be called, else none.
    ASSERT_EQ(got.size(), before + (c.called ? 1 : 0));
    if (c.called) {
      EXPECT_EQ(got.back(), c.wantHeader);
    }
  }
}

// The receipt log of an httpProxy request must hide the authorization and cookie values while
// still showing other headers.
TEST_F(RequestsTest, CredentialsInHttpProxyReceiptsAreMasked) {
  ::driver::HttpProxyRequest r;
  r.set_request("m1");
  r.set_type("POST");
  // The header names differ in case, lower-case authorization and capitalised Cookie; both values
  // must be masked.
  r.set_headers(R"({"authorization":["Bearer tok-123"],"Cookie":["sid=abc"],"Accept":["x/y"]})");
  ASSERT_TRUE(platform_.Send<fakes::stream::HttpProxy>(r));
  ASSERT_TRUE(platform_.Await<fakes::stream::HttpProxy>("m1", 10s));
  ASSERT_TRUE(log_.WaitFor({"httpProxy: type=POST,header="}));
  // The last record with the receipt text, which WaitFor has shown to exist.
  auto rec = log_.With({"httpProxy: type=POST,header="}).back();
  EXPECT_EQ(rec.find("tok-123"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("sid=abc"), std::string::npos) << rec;
  EXPECT_NE(rec.find("x/y"), std::string::npos) << rec;
  // The masked values are replaced by six asterisks.
  EXPECT_NE(rec.find("******"), std::string::npos) << rec;
}

// A request still in the driver when its stream ends answers onto the ended stream: the send fails
// and is logged, and the reopened stream gets nothing.
TEST_F(RequestsTest, RequestsStillRunningWhenTheirStreamEndsLogTheirFailedSend) {
  std::atomic<bool> release{false};
  driver_->debug = [&](const base::Context&, const base::Bytes&) -> base::Result<base::Value> {
    while (!release) std::this_thread::sleep_for(5ms);
    return base::Result<base::Value>();
  };
  ::driver::Debug d;
  d.set_request("slow");
  ASSERT_TRUE(platform_.Send<fakes::stream::Debug>(d));
  // The receipt shows the request was taken from the stream before the stream is ended.
  ASSERT_TRUE(log_.WaitFor({"调试: 请求数据="}));
  // Ends the debug stream from the platform side with an UNAVAILABLE status whose text, gone, must
  // show up in the log.
  platform_.EndStreams<fakes::stream::Debug>(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_TRUE(log_.WaitFor({"调试: stream创建错误", "gone"}));
  // Waits until a new debug stream is open, so the late answer is sent while a newer stream of the
  // kind exists.
  ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Debug>(1, 10s));
  release = true;
  // Released only now, the answer fails on the ended stream and that failure is logged.
  EXPECT_TRUE(log_.WaitFor({"调试: 调试结果返回到驱动管理错误"}));
  // The next stream of the kind does not carry the old request's answer.
  EXPECT_FALSE(platform_.Await<fakes::stream::Debug>("slow", 300ms));
}



// Held shut until Open; a test opens it whichever way it ends, so that no
// driver call is left waiting.
class Gate {
 public:
  // Sets the flag under the mutex before waking every waiter; the flag is never reset, so once
  // opened every later Pass returns at once.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until Open; the predicate form rechecks open_ after each wakeup, so spurious wakeups
  // and an Open before the wait are both handled.
  void Pass() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls pred every 5 ms until the timeout, then checks once more, so a condition that turns true
// just at the deadline still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The next health answer ends the pass; the ones after keep the next.
void EndThePassAtTheNextHealthCheck(fakes::FakePlatform& platform) {
  // The flag is shared by every copy of the handler; exchange lets exactly one call, the first,
  // read true, even when calls overlap.
  auto once = std::make_shared<std::atomic<bool>>(true);
  platform.SetHandler<fakes::method::HealthCheck>(
      [once](const ::driver::HealthCheckRequest&, ::driver::HealthCheckResponse* h) {
        h->set_status(once->exchange(false) ? ::driver::HealthCheckResponse::SERVICE_UNKNOWN
                                            : ::driver::HealthCheckResponse::SERVING);
        return grpc::Status::OK;
      });
}

// A pass that ends while one of its requests is in the driver closes its
// connection all the same: the request holds its stream, not the stream's
// call or channel. Its late answer fails as a send on an ended stream.
TEST_F(RequestsTest, PassesEndedWithRequestsInTheDriverLeaveOnlyTheCurrentConnection) {
  // Shared, so the driver lambda keeps the gate alive; the ScopeExit opens it on any exit, a
  // failed ASSERT included, so no driver thread stays blocked.
  auto gate = std::make_shared<Gate>();
  base::ScopeExit open([gate] { gate->Open(); });
  std::atomic<int> inDriver{0};
  // Counts entries, then blocks every run request at the gate until the end of the test.
  driver_->run = [gate, &inDriver](const base::Context&, const entity::Command&) -> base::Result<base::Value> {
    ++inDriver;
    gate->Pass();
    return base::Value("late");
  };
  // One connection before any pass is ended; the same count is expected after three.
  ASSERT_EQ(platform_.Peers(), 1);
  // Each pass leaves one more run request blocked in the driver, ends the pass through a health
  // check and waits for the run stream to be opened again.
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    ::driver::RunRequest r;
    r.set_request("p" + std::to_string(pass));
    ASSERT_TRUE(platform_.Send<fakes::stream::Run>(r));
    // Pass 2 waits for the second request, so each pass's request is surely in the driver before
    // its pass ends.
    ASSERT_TRUE(eventually([&] { return inDriver.load() == pass; }));
    // Run stream opens counted so far; the next pass must add one.
    const size_t opened = platform_.CallsTo(fakes::stream::Run::kPath).size();
    EndThePassAtTheNextHealthCheck(platform_);
    // The health check record is awaited pass times, once for each pass ended so far.
    ASSERT_TRUE(log_.WaitFor({"健康检查: 服务端未找到本驱动服务"}, pass));
    ASSERT_TRUE(platform_.WaitForCalls(fakes::stream::Run::kPath, opened + 1, 15s));
  }
  ASSERT_TRUE(WaitAllOpen());
  // Three ended passes still have requests in the driver, yet only the current connection remains.
  EXPECT_TRUE(eventually([&] { return platform_.Peers() == 1; })) << platform_.Peers() << " connections open";

  // Releases all three blocked requests; each answer goes to its ended stream.
  gate->Open();
  const char* failed = "执行指令: 执行指令结果返回到驱动管理错误";
  // Three failed sends, one per held request.
  EXPECT_TRUE(log_.WaitFor({failed}, 3));
  // No recorded answer has a request id starting with p.
  for (const auto& a : platform_.Answers<fakes::stream::Run>()) EXPECT_NE(a.request().rfind("p", 0), 0u);
}

// A pass that ends while a start request is in the driver closes its
// connection all the same: the start stream reads nothing more meanwhile, but
// the request holds neither its call nor its channel. The start keeper ends
// only after Start has returned, and the late answer fails as a send on an
// ended stream.
TEST_F(RequestsTest, APassEndedWithAStartInTheDriverLeavesOnlyTheCurrentConnection) {
  auto gate = std::make_shared<Gate>();
  base::ScopeExit open([gate] { gate->Open(); });
  std::atomic<int> inDriver{0};
  // Counts the call and blocks until the gate opens near the end of the test.
  driver_->start = [gate, &inDriver](const base::Context&, const base::Bytes&) -> base::Error {
    ++inDriver;
    gate->Pass();
    return {};
  };
  ASSERT_EQ(platform_.Peers(), 1);
  ::driver::StartRequest r;
  r.set_request("held");
  r.set_config("{}");
  ASSERT_TRUE(platform_.Send<fakes::stream::Start>(r));
  ASSERT_TRUE(eventually([&] { return inDriver.load() == 1; }));
  // Start stream opens so far; the new pass must open one more.
  const size_t opened = platform_.CallsTo(fakes::stream::Start::kPath).size();
  EndThePassAtTheNextHealthCheck(platform_);
  ASSERT_TRUE(log_.WaitFor({"健康检查: 服务端未找到本驱动服务"}));
  ASSERT_TRUE(platform_.WaitForCalls(fakes::stream::Start::kPath, opened + 1, 15s));
  ASSERT_TRUE(WaitAllOpen());
  EXPECT_TRUE(eventually([&] { return platform_.Peers() == 1; })) << platform_.Peers() << " connections open";
  // While Start is held, the keeper's closing record must be absent.
  EXPECT_TRUE(log_.With({"start: 通过上下文关闭stream检查"}).empty()) << "the start keeper ended before Start";

  gate->Open();
  EXPECT_TRUE(log_.WaitFor({"start: 启动驱动结果返回到驱动管理错误"}));
  EXPECT_TRUE(log_.WaitFor({"start: 通过上下文关闭stream检查"}));
  // Exactly one closing record, for the one held Start.
  EXPECT_EQ(log_.With({"start: 通过上下文关闭stream检查"}).size(), 1u);
  // The late answer reaches the platform on no stream, old or new.
  EXPECT_TRUE(platform_.Answers<fakes::stream::Start>().empty());
}

// A pool that gives no new thread once told to: the session then has the
// threads it has, and a request finds none free.
class NoThreadTest : public SessionFixture {
 protected:
  // The flag is shared with the pool so the test can turn refusal on and off while the session
  // runs.
  NoThreadTest()
      : refuse_(std::make_shared<std::atomic<bool>>(false)), refusing_(RefusingPool(refuse_)) {}
  // Installs the refusing pool as the fixture's pool_.
  void Configure(Config&) override { pool_ = &refusing_; }
  // No new thread from here on, and none of the pool's left but the
  // reconnect loop's, which never ends while the client runs: a keeper's
  // worker that is still on its way to idle would take the next task.
  void RunOutOfThreads() {
    refuse_->store(true);
    // Waits, 10 s by default, until one worker is left; the count goes into the failure message.
    ASSERT_TRUE(eventually([this] { return refusing_.Workers() == 1; })) << refusing_.Workers();
  }

  std::shared_ptr<std::atomic<bool>> refuse_;
  base::TaskPool refusing_;  // destroyed after TearDown has ended the client's tasks
};

// Refused at once on the thread that received it: 400 with the reason and no
// driver call. gRPC's few threads serve every stream of the process; were the
// (blocking) driver called on them, the later streams would hear nothing.
TEST_F(NoThreadTest, ARequestThatGetsNoTaskIsAnswered400WithoutTheDriver) {
  // Every handler blocks at the gate, so a request that reached the driver would hang and show in
  // driver_->calls.
  auto gate = std::make_shared<Gate>();
  base::ScopeExit open([gate] { gate->Open(); });
  driver_->schema = [gate](const base::Context&, const std::string&) -> base::Result<std::string> {
    gate->Pass();
    return std::string();
  };
  driver_->start = [gate](const base::Context&, const base::Bytes&) -> base::Error {
    gate->Pass();
    return {};
  };
  // One generic lambda serves the five handlers that return a value, whatever their arguments.
  auto value = [gate](auto&&...) -> base::Result<base::Value> {
    gate->Pass();
    return base::Value("ok");
  };
  driver_->run = value;
  driver_->writeTag = value;
  driver_->batchRun = value;
  driver_->debug = value;
  driver_->httpProxy = value;
  RunOutOfThreads();

  struct Case {
    const char* prefix;
    std::function<bool(const std::string&)> send;
    std::function<std::optional<std::string>(const std::string&)> await;  // the envelope
  };
  // Schema, start, run, write tag and batch run answers hold the envelope in message(); debug and
  // httpProxy hold it in data().
  auto message = [](const auto& a) { return a.message(); };
  auto data = [](const auto& a) { return a.data(); };
  // kind is passed only for its type S, whose Request is sent with nothing but the id set.
  auto make = [this](const char* prefix, auto kind, auto envelope) {
    using S = decltype(kind);
    return Case{prefix,
                [this](const std::string& id) {
                  typename S::Request r;
                  r.set_request(id);
                  return platform_.Send<S>(r);
                },
                [this, envelope](const std::string& id) -> std::optional<std::string> {
                  // A refusal is answered at once, so 5 s is ample.
                  auto a = platform_.Await<S>(id, 5s);
                  if (!a) return std::nullopt;
                  return envelope(*a);
                }};
  };
  // One case for each of the seven streams, the count StreamCount reports.
  const Case cases[] = {
      make("schema", fakes::stream::Schema{}, message),     make("start", fakes::stream::Start{}, message),
      make("执行指令", fakes::stream::Run{}, message),      make("写数据点", fakes::stream::WriteTag{}, message),
      make("批量执行指令", fakes::stream::BatchRun{}, message), make("调试", fakes::stream::Debug{}, data),
      make("httpProxy", fakes::stream::HttpProxy{}, data),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The envelope error is the stream's log prefix, the fixed refusal text and the pool's reason.
    const std::string want = std::string(R"({"code":400,"error":")") + c.prefix +
                             R"(: 请求任务启动失败: no thread to be had: Resource temporarily unavailable","result":null})";
    // Two each: the start stream receives its next request only when the one before is done.
    for (const std::string id : {"1", "2"}) {
      // Ids 1 and 2 are sent and awaited in turn on the same stream.
      ASSERT_TRUE(c.send(id));
      auto got = c.await(id);
      ASSERT_TRUE(got.has_value()) << id;
      EXPECT_EQ(*got, want) << id;
    }
    // Each refusal is logged once, as the msg field with the reason: two records per stream.
    EXPECT_EQ(log_.With({std::string("\"msg\":\"") + c.prefix + ": 请求任务启动失败\"", "no thread to be had"}).size(),
              2u);
  }
  // None of the fourteen requests, seven streams times two, reached the driver.
  EXPECT_EQ(driver_->calls.load(), 0);
  EXPECT_EQ(client_->StreamCount(), 7);

  // Threads to be had again: the same streams serve as before.
  refuse_->store(false);
  // Refusal is off before the gate opens, so the next request gets a thread and passes through.
  gate->Open();
  ::driver::Debug d;
  d.set_request("again");
  ASSERT_TRUE(platform_.Send<fakes::stream::Debug>(d));
  auto a = platform_.Await<fakes::stream::Debug>("again", 10s);
  ASSERT_TRUE(a.has_value());
  // The same debug stream answers 200 with the driver's value.
  EXPECT_EQ(a->data(), R"({"code":200,"error":"","result":"ok"})");
}

// A keeper that has passed its session test while the pass was still on, and
// takes the channel only after the pass has ended, may find the next pass's
// channel there. It must open nothing on it.
TEST(KeeperPassTest, AStreamOfAnEndedPassIsNotOpenedOnTheNextPassesChannel) {
  // Uses a Client::Core directly, with no session fixture, so the ended pass and the live channel
  // can be set up by hand.
  LogFile log;
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  Config cfg = TestConfig(platform.port());
  auto core = std::make_shared<Client::Core>(&cfg, std::make_shared<DeviceTables>());
  // Opens the channel first, as a newer pass would have.
  ASSERT_TRUE(core->connDriver(base::Context::Background()).ok());  // the next pass's channel
  // The keeper's session context is cancelled before the stream is asked for.
  auto [session, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the keeper's pass has ended
  auto pass = std::make_shared<Pass>(session);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The call context drops the cancellation, so only the pass's own ended state can keep the
  // stream from opening.
  base::Error err = core->DebugStream(base::WithoutCancel(session), "s1", pass,
                                      [ended](base::Error) { ended->store(true); });
  // The empty string stands for no error, so a missing error fails the comparison.
  EXPECT_EQ(err ? err.Message() : "", "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // No debug call reached the platform, and neither the core's nor the pass's open-stream count
  // moved.
  EXPECT_TRUE(platform.CallsTo(fakes::stream::Debug::kPath).empty());
  EXPECT_EQ(core->streamCount_.load(), 0);
  EXPECT_EQ(pass->open.load(), 0);
  // Close, then wait up to 10 s for the core to finish.
  core->close(base::Context::Background());
  EXPECT_TRUE(core->Wait(base::kSecond * 10));
  // The end callback did not run, as no stream was opened.
  EXPECT_FALSE(ended->load());
}

}  // namespace
}  // namespace camdrv::driver::testing
