// The unary platform calls.
#include "apicontext/apicontext.h"
#include "base/json_reader.h"
#include "support/session_test_support.h"

namespace camdrv::driver::testing {
namespace {

using CallsTest = SessionFixture;
using fakes::method::CommandLog;
using fakes::method::Event;
using fakes::method::FindTableData;
using fakes::method::GetCommands;
using fakes::method::InstructUpdate;
using fakes::method::UpdateTableData;

// Destination type: the platform's {"a":"v"} decodes into a.
struct Result {
  std::string a;
  static constexpr auto fields = std::make_tuple(base::Field("A", &Result::a, "a"));
};

base::Context bg() { return base::Context::Background(); }

TEST_F(CallsTest, ArgumentChecksComeFirstAndSendNothing) {
  JSONDestination ignore = [](std::string_view) { return base::Error(); };
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string want;
  } cases[] = {
      {"event without table", [&] { return client_->WriteEvent(bg(), {"", "d", "e", 0, {}}); }, "表、设备或事件ID为空"},
      {"event without id", [&] { return client_->WriteEvent(bg(), {"t", "", "e", 0, {}}); }, "表、设备或事件ID为空"},
      {"event without event id", [&] { return client_->WriteEvent(bg(), {"t", "d", "", 0, {}}); },
       "表、设备或事件ID为空"},
      {"log without serial", [&] { return client_->RunLog(bg(), {"", "ok", 0, ""}); }, "流水号为空"},
      {"table data without table", [&] { return client_->UpdateTableData(bg(), "", "r", {}, ignore); },
       "表或记录id为空"},
      {"table data without record", [&] { return client_->UpdateTableData(bg(), "t", "", {}, ignore); },
       "表或记录id为空"},
      {"find without device", [&] { return client_->FindDevice(bg(), "t", "", ignore); }, "设备ID为空"},
      {"commands without both", [&] { return client_->GetCommands(bg(), "", "", ignore); }, "表ID为空"},
      {"commands without device", [&] { return client_->GetCommands(bg(), "t", "", ignore); }, "设备ID为空"},
      {"update without id", [&] { return client_->UpdateCommand(bg(), "", {}); }, "ID为空"},
  };
  for (const auto& c : cases) {
    base::Error e = c.call();
    EXPECT_EQ(e.Message(), c.want) << c.name;
  }
  // No fake method recorded a call, so every check happened before anything was sent.
  for (const char* path : {Event::kPath, CommandLog::kPath, UpdateTableData::kPath, FindTableData::kPath,
                           GetCommands::kPath, InstructUpdate::kPath}) {
    EXPECT_TRUE(platform_.CallsTo(path).empty()) << path;
  }
}

TEST_F(CallsTest, RequestsCarryTheRecordsAsJSON) {
  ASSERT_TRUE(client_->WriteEvent(bg(), {"t1", "d1", "e1", 17, base::Value()}).ok());
  ASSERT_TRUE(client_->RunLog(bg(), {"sn", "ok", 5, "完成"}).ok());
  ASSERT_TRUE(client_->UpdateTableData(bg(), "t1", "r1", {{"b", base::Value(1)}, {"a", base::Value("<x>")}},
                                       [](std::string_view) { return base::Error(); })
                  .ok());
  // The empty first field and the null data are left out of the instruct's JSON, leaving only
  // status.
  ASSERT_TRUE(client_->UpdateCommand(bg(), "c1", {"", "done", base::Value()}).ok());
  ASSERT_TRUE(client_->FindDevice(bg(), "", "d1", [](std::string_view) { return base::Error(); }).ok());

  auto ev = platform_.Requests<Event>();
  ASSERT_EQ(ev.size(), 1u);
  // "default" is the fixture's configured project; "s1" and "d1" below are its service and driver
  // ids.
  EXPECT_EQ(ev[0].project(), "default");
  EXPECT_EQ(ev[0].data(), R"({"table":"t1","id":"d1","eventId":"e1","time":17,"data":null})");
  auto logs = platform_.Requests<CommandLog>();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].data(), R"({"serialNo":"sn","status":"ok","time":5,"desc":"完成"})");
  auto td = platform_.Requests<UpdateTableData>();
  ASSERT_EQ(td.size(), 1u);
  EXPECT_EQ(td[0].data(), R"({"table":"t1","id":"r1","data":{"a":"\u003cx\u003e","b":1}})");
  auto up = platform_.Requests<InstructUpdate>();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].id(), "c1");
  EXPECT_EQ(up[0].data(), R"({"status":"done"})");
  auto find = platform_.Requests<FindTableData>();
  ASSERT_EQ(find.size(), 1u);
  EXPECT_EQ(find[0].projectid(), "default");
  EXPECT_EQ(find[0].service(), "s1");
  EXPECT_EQ(find[0].driverid(), "d1");
  // An empty table passes through, as FindDevice checks only the device id.
  EXPECT_EQ(find[0].tableid(), "");
  EXPECT_EQ(find[0].tabledataid(), "d1");
  // Only the instruct calls carry metadata of the process.
  EXPECT_FALSE(platform_.CallsTo(Event::kPath)[0].Meta("x-request-project"));
}

TEST_F(CallsTest, AnswersRefusalsAndResults) {
  // The device id steers the answer: "refused" gets a false status with info text, "silent" a
  // false status without it, "empty" a success with an empty result, and any other id a success
  // with {"a":"v"}.
  platform_.SetHandler<FindTableData>([](const auto& req, ::driver::Response* r) {
    r->set_status(req.tabledataid() != "refused" && req.tabledataid() != "silent");
    r->set_info(req.tabledataid() == "refused" ? "设备不存在" : "");
    r->set_result(req.tabledataid() == "empty" ? "" : R"({"a":"v"})");
    return grpc::Status::OK;
  });
  struct Case {
    const char* id;
    bool ok;
    std::string wantPrefix;
    std::string wantA;
  } cases[] = {
      {"d1", true, "", "v"},
      {"refused", false, "设备不存在", ""},
      {"silent", false, "", ""},  // a refusal without info text is still an error
      {"empty", false, "解析请求结果错误: unexpected end of JSON input", ""},
  };
  for (const auto& c : cases) {
    Result got;
    base::Error e = client_->FindDevice(bg(), "t", c.id, [&](std::string_view j) {
      return base::json::Unmarshal(j, &got);
    });
    EXPECT_EQ(e.ok(), c.ok) << c.id;
    // rfind at 0 checks for a prefix; an empty prefix matches any message, the empty one included.
    EXPECT_EQ(e.Message().rfind(c.wantPrefix, 0), 0u) << c.id << ": " << e.Message();
    // On every failure a stays empty, whether the destination was never called or failed to
    // decode.
    EXPECT_EQ(got.a, c.wantA) << c.id;
  }

  // No result is set, so the destination receives an empty string and its error comes back without
  // the prefix FindDevice would add.
  platform_.SetHandler<UpdateTableData>([](const auto&, ::driver::Response* r) {
    r->set_status(true);
    return grpc::Status::OK;
  });
  std::map<std::string, base::Value> fresh;
  base::Error e = client_->UpdateTableData(bg(), "t", "r", {}, [&](std::string_view j) {
    return base::json::Unmarshal(j, &fresh);
  });
  EXPECT_EQ(e.Message(), "unexpected end of JSON input") << "the decoding error unchanged";

  platform_.SetHandler<Event>([](const auto&, ::driver::Response* r) {
    r->set_status(false);
    return grpc::Status::OK;
  });
  e = client_->WriteEvent(bg(), {"t", "d", "e", 0, {}});
  EXPECT_FALSE(e.ok()) << "status false is no success";
  // A refusal with no info text yields an error whose message is empty.
  EXPECT_EQ(e.Message(), "");

  platform_.SetHandler<CommandLog>([](const auto&, ::driver::Response*) {
    // A failing gRPC status is turned into a message in the "rpc error: code = ... desc = ..."
    // form.
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "不许");
  });
  e = client_->RunLog(bg(), {"sn", "", 0, ""});
  EXPECT_EQ(e.Message(), "rpc error: code = PermissionDenied desc = 不许");
}

// Without a destination the result is still read: empty or not JSON fails, JSON succeeds.
TEST_F(CallsTest, ResultsThatAreNotJSONFailWithoutADestinationToo) {
  // The device id names the result that the platform answers with.
  static const std::map<std::string, std::string> kResults = {
      {"empty", ""}, {"cut", "{"}, {"text", "not json"}, {"object", R"({"a":"v"})"}, {"null", "null"}};
  // Each device id names one stored result; at() throws on an unknown id, so the cases use only
  // these keys.
  platform_.SetHandler<FindTableData>([](const auto& req, ::driver::Response* r) {
    r->set_status(true);
    r->set_result(kResults.at(req.tabledataid()));
    return grpc::Status::OK;
  });
  platform_.SetHandler<GetCommands>([](const auto& req, api::Response* r) {
    r->set_status(true);
    r->set_result(kResults.at(req.tabledataid()));
    return grpc::Status::OK;
  });
  struct Case {
    std::string device;
    std::string want;  // the error; empty for success
  } cases[] = {
      {"empty", "解析请求结果错误: unexpected end of JSON input"},
      {"cut", "解析请求结果错误: unexpected end of JSON input"},
      {"text", "解析请求结果错误: invalid character 'o' in literal null (expecting 'u')"},
      {"object", ""},
      {"null", ""},
  };
  // Both calls pass nullptr, so the results are only checked: "{" fails like "", "not json" fails
  // at its second letter, and "null" and the object succeed.
  for (const auto& c : cases) {
    EXPECT_EQ(client_->FindDevice(bg(), "t", c.device, nullptr).Message(), c.want) << c.device;
    EXPECT_EQ(client_->GetCommands(bg(), "t", c.device, nullptr).Message(), c.want) << c.device;
  }
}

TEST_F(CallsTest, InstructCallsCarryTheProjectAndTheCallersToken) {
  platform_.SetHandler<GetCommands>([](const auto&, api::Response* r) {
    r->set_status(true);
    r->set_result("[]");
    return grpc::Status::OK;
  });
  auto ignore = [](std::string_view) { return base::Error(); };
  ASSERT_TRUE(client_->GetCommands(bg(), "t", "d", ignore).ok());
  // This call carries a token in ctx, which reaches the platform as authorization metadata.
  ASSERT_TRUE(client_->GetCommands(apicontext::WithToken(bg(), "Bearer abc"), "t", "d", ignore).ok());
  // ctx already names project p2; the instruct context adds the configured "default" ahead of it,
  // so both values are sent.
  ASSERT_TRUE(client_->UpdateCommand(apicontext::WithProject(bg(), "p2"), "c", {"", "s", {}}).ok());
  auto gc = platform_.CallsTo(GetCommands::kPath);
  ASSERT_EQ(gc.size(), 2u);
  // A caller that names no project leaves exactly one project value.
  EXPECT_EQ(gc[0].metadata.count("x-request-project"), 1u);
  EXPECT_EQ(gc[0].Meta("x-request-project"), "default");
  EXPECT_FALSE(gc[0].Meta("authorization"));
  EXPECT_EQ(gc[1].Meta("authorization"), "Bearer abc");
  auto up = platform_.CallsTo(InstructUpdate::kPath);
  ASSERT_EQ(up.size(), 1u);
  auto range = up[0].metadata.equal_range("x-request-project");
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"default", "p2"}));
  auto req = platform_.Requests<GetCommands>();
  EXPECT_EQ(req[0].tableid(), "t");
  EXPECT_EQ(req[0].tabledataid(), "d");

  // A token that gRPC cannot carry fails the call instead of the process.
  base::Error e = client_->GetCommands(apicontext::WithToken(bg(), "令牌\n"), "t", "d", ignore);
  EXPECT_FALSE(e.ok());
  // The count stays at two, so the failing call never reached the platform.
  EXPECT_EQ(platform_.CallsTo(GetCommands::kPath).size(), 2u);
}

TEST_F(CallsTest, RecordsThatCannotBeEncodedSendNothing) {
  // NaN cannot be written as JSON, so encoding fails before any call.
  base::Value nan(std::nan(""));
  EXPECT_EQ(client_->WriteEvent(bg(), {"t", "d", "e", 0, nan}).Message(), "json: unsupported value: NaN");
  EXPECT_EQ(client_->UpdateTableData(bg(), "t", "r", {{"x", nan}}, nullptr).Message(),
            "json: unsupported value: NaN");
  // UpdateCommand alone prefixes the encoding error.
  EXPECT_EQ(client_->UpdateCommand(bg(), "c", {"", "", nan}).Message(), "数据错误: json: unsupported value: NaN");
  EXPECT_TRUE(platform_.CallsTo(Event::kPath).empty());
  EXPECT_TRUE(platform_.CallsTo(UpdateTableData::kPath).empty());
  EXPECT_TRUE(platform_.CallsTo(InstructUpdate::kPath).empty());
}

TEST_F(CallsTest, TheCallersDeadlineBoundsTheCall) {
  // The answer waits until the call has ended, so that only the deadline can end it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  platform_.SetHandler<Event>([release](const auto&, ::driver::Response* r) {
    // Waits up to 6000 × 5 ms, 30 seconds, unless released, far past the 50 ms deadline.
    for (int i = 0; i < 6000 && !release->load(); ++i) std::this_thread::sleep_for(5ms);
    r->set_status(true);
    return grpc::Status::OK;
  });
  // The caller's 50 ms deadline is the only thing that can end the call.
  auto [ctx, cancel] = base::WithTimeout(bg(), base::kMillisecond * 50);
  base::Error e = client_->WriteEvent(ctx, {"t", "d", "e", 0, {}});
  // Releasing after the call returned lets the handler finish instead of holding a server thread
  // for 30 seconds.
  release->store(true);
  cancel();
  EXPECT_EQ(e.Message().rfind("rpc error: code = DeadlineExceeded", 0), 0u) << e.Message();
}

}  // namespace
}  // namespace camdrv::driver::testing
