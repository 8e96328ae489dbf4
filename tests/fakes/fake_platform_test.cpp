/*
 * Exercises FakePlatform end to end through generated gRPC client stubs on a real channel: stream
 * exchanges on every kind, answer matching by request text, ending streams with a chosen status,
 * unary defaults and handlers, a blocking handler, and stop and restart. Each TEST_F gets a
 * freshly started platform plus two stubs built on one channel, while the port test builds its own
 * platforms. Stream tests wait for the server to register a stream before sending on it, since the
 * client's call returns before the server has seen it.
 */
#include "fakes/fake_platform.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>

#include "driver/driver.grpc.pb.h"

namespace camdrv::fakes {
namespace {

using namespace std::chrono_literals;

// Which generated stub method opens each stream.
template <class S>
struct Opener;
// Maps each stream tag to the stub method that opens it, so ExchangeOn can open any kind from its
// tag alone; Open returns whatever that stub method returns, here used as the stream's
// reader-writer.
#define CAMDRV_OPENER(Tag, Method)                                                     \
  template <>                                                                          \
  struct Opener<stream::Tag> {                                                         \
    static auto Open(driver::DriverService::Stub* stub, grpc::ClientContext* ctx) {    \
      return stub->Method(ctx);                                                        \
    }                                                                                  \
  };
CAMDRV_OPENER(Schema, SchemaStream)
CAMDRV_OPENER(Start, StartStream)
CAMDRV_OPENER(Run, RunStream)
CAMDRV_OPENER(WriteTag, WriteTagStream)
CAMDRV_OPENER(BatchRun, BatchRunStream)
CAMDRV_OPENER(Debug, DebugStream)
CAMDRV_OPENER(HttpProxy, HttpProxyStream)
#undef CAMDRV_OPENER

class FakePlatformTest : public ::testing::Test {
 protected:
  // An ASSERT failing here ends the test before its body runs, so no body ever runs against a
  // platform that did not start.
  void SetUp() override {
    ASSERT_TRUE(platform_.Start()) << platform_.error();
    ASSERT_GT(platform_.port(), 0);
    channel_ = grpc::CreateChannel(platform_.Target(), grpc::InsecureChannelCredentials());
    stub_ = driver::DriverService::NewStub(channel_);
    instruct_ = driver::DriverInstructService::NewStub(channel_);
  }

  // Bounds every call at 10s so that a fake that never answers makes the test fail instead of
  // hang.
  static void Deadline(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
  }

  FakePlatform platform_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::unique_ptr<driver::DriverInstructService::Stub> instruct_;
};

// One request out and one answer back on a stream kind, with the stream's metadata recorded and
// no traffic leaking onto any other kind.
template <class S>
void ExchangeOn(FakePlatform& platform, driver::DriverService::Stub* stub) {
  // Labels any failure with the stream's path, as this runs once per kind in the same test.
  SCOPED_TRACE(S::kPath);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ctx.AddMetadata("sessionid", "7365");
  auto rw = Opener<S>::Open(stub, &ctx);
  // Without this wait, Send could find no open stream on the server yet and return false.
  ASSERT_TRUE(platform.WaitForOpen<S>(1, 10s));

  typename S::Request req;
  // The text is unique per kind, e.g. Run (index 2) gives "req-2".
  req.set_request(std::string("req-") + std::to_string(S::kIndex));
  ASSERT_TRUE(platform.Send<S>(req));
  typename S::Request got;
  ASSERT_TRUE(rw->Read(&got));
  EXPECT_EQ(got.request(), req.request());

  typename S::Answer answer;
  answer.set_request(req.request());
  ASSERT_TRUE(rw->Write(answer));
  auto back = platform.Await<S>(req.request(), 10s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->request(), req.request());
  // Taken once: a second Await for the same text finds nothing new.
  EXPECT_FALSE(platform.Await<S>(req.request(), 50ms).has_value());
  // One answer on this kind only; the kinds exchanged earlier in the same test add nothing here.
  EXPECT_EQ(platform.Answers<S>().size(), 1u);

  ASSERT_TRUE(rw->WritesDone());
  // Once the client has half-closed, the platform ends the stream with OK, which is why Finish
  // below reports success.
  EXPECT_FALSE(rw->Read(&got));  // the platform ends its side after the half-close
  EXPECT_TRUE(rw->Finish().ok());
  EXPECT_EQ(platform.HalfCloses<S>(), 1);
  // Needed before the next kind runs so that OpenStreamsTotal ends at 0, as the server notices the
  // end a little after the client.
  EXPECT_TRUE(platform.WaitForNoneOpen<S>(10s));

  auto calls = platform.CallsTo(S::kPath);
  ASSERT_EQ(calls.size(), 1u);
  // Meta yields an optional, compared here against the plain text.
  EXPECT_EQ(calls[0].Meta("sessionid"), "7365");
}

TEST_F(FakePlatformTest, EveryStreamExchangesBothWays) {
  ExchangeOn<stream::Schema>(platform_, stub_.get());
  ExchangeOn<stream::Start>(platform_, stub_.get());
  ExchangeOn<stream::Run>(platform_, stub_.get());
  ExchangeOn<stream::WriteTag>(platform_, stub_.get());
  ExchangeOn<stream::BatchRun>(platform_, stub_.get());
  ExchangeOn<stream::Debug>(platform_, stub_.get());
  ExchangeOn<stream::HttpProxy>(platform_, stub_.get());
  // One recorded call per stream kind and no unary calls, so exactly 7.
  EXPECT_EQ(platform_.Calls().size(), 7u);
  EXPECT_EQ(platform_.OpenStreamsTotal(), 0);
}

TEST_F(FakePlatformTest, AnswersAreMatchedByRequestTextInAnyOrder) {
  grpc::ClientContext ctx;
  Deadline(&ctx);
  auto rw = stub_->DebugStream(&ctx);
  ASSERT_TRUE(platform_.WaitForOpen<stream::Debug>(1, 10s));
  // Arrival order is "b", "", "a", "b": a repeated text and an empty one, awaited below in another
  // order.
  for (const char* text : {"b", "", "a", "b"}) {
    driver::Debug d;
    d.set_request(text);
    d.set_data(std::string("answer to ") + text);
    ASSERT_TRUE(rw->Write(d));
  }
  // The first Await for "b" takes the first "b" written; the second takes the other one.
  auto first_b = platform_.Await<stream::Debug>("b", 10s);
  auto second_b = platform_.Await<stream::Debug>("b", 10s);
  auto empty = platform_.Await<stream::Debug>("", 10s);
  ASSERT_TRUE(first_b && second_b && empty);
  EXPECT_EQ(first_b->data(), "answer to b");
  EXPECT_EQ(empty->data(), "answer to ");
  // Matching is exact, so "B" finds nothing.
  EXPECT_FALSE(platform_.Await<stream::Debug>("B", 50ms).has_value());
  ASSERT_EQ(platform_.Answers<stream::Debug>().size(), 4u);
  // Answers keeps arrival order and includes the taken ones, so index 2 is "a".
  EXPECT_EQ(platform_.Answers<stream::Debug>()[2].request(), "a");
  // The client never half-closes here, so cancelling is what ends the stream; Finish's status is
  // not checked.
  ctx.TryCancel();
  rw->Finish();
}

TEST_F(FakePlatformTest, EndStreamsEndsOnlyThatKindWithTheStatus) {
  grpc::ClientContext run_ctx, start_ctx;
  Deadline(&run_ctx);
  Deadline(&start_ctx);
  auto run = stub_->RunStream(&run_ctx);
  auto start = stub_->StartStream(&start_ctx);
  ASSERT_TRUE(platform_.WaitForOpen<stream::Run>(1, 10s));
  ASSERT_TRUE(platform_.WaitForOpen<stream::Start>(1, 10s));

  driver::RunRequest queued;
  queued.set_request("last words");
  ASSERT_TRUE(platform_.Send<stream::Run>(queued));
  // Called right after Send, so the queued request must still be delivered ahead of the INTERNAL
  // status.
  platform_.EndStreams<stream::Run>(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  driver::RunRequest got;
  ASSERT_TRUE(run->Read(&got));  // what was queued still arrives
  EXPECT_EQ(got.request(), "last words");
  EXPECT_FALSE(run->Read(&got));
  grpc::Status s = run->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "boom");
  // The client never called WritesDone on this stream.
  EXPECT_EQ(platform_.HalfCloses<stream::Run>(), 0);

  // The start stream is untouched.
  EXPECT_EQ(platform_.OpenStreams<stream::Start>(), 1);
  // False: the only Run stream has ended.
  EXPECT_FALSE(platform_.Send<stream::Run>(queued));
  driver::StartRequest sr;
  sr.set_request("still here");
  ASSERT_TRUE(platform_.Send<stream::Start>(sr));
  driver::StartRequest sgot;
  ASSERT_TRUE(start->Read(&sgot));
  EXPECT_EQ(sgot.request(), "still here");
  // With the default OK status the client sees a clean end.
  platform_.EndStreams<stream::Start>();
  EXPECT_FALSE(start->Read(&sgot));
  EXPECT_TRUE(start->Finish().ok());
}

TEST_F(FakePlatformTest, UnaryCallsAreRecordedAndAnsweredAsSet) {
  // Defaults.
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    driver::HealthCheckRequest req;
    req.set_service("svc");
    driver::HealthCheckResponse resp;
    ASSERT_TRUE(stub_->HealthCheck(&ctx, req, &resp).ok());
    // No handler or health set yet, so the defaults apply.
    EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVING);
    EXPECT_EQ(resp.errors_size(), 0);
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    driver::Request req;
    req.set_project("p");
    req.set_data("{\"a\":1}");
    driver::Response resp;
    ASSERT_TRUE(stub_->Event(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.status());
  }

  // As set.
  driver::HealthCheckResponse health;
  health.set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
  platform_.SetHealth(health);
  // Builds the result from the request, e.g. tabledataid "dev1" gives result ["dev1"].
  platform_.SetHandler<method::GetCommands>(
      [](const driver::RequestCommand& req, api::Response* resp) {
        resp->set_status(true);
        resp->set_result("[\"" + req.tabledataid() + "\"]");
        return grpc::Status::OK;
      });
  // The handler's status reaches the client as the call's status.
  platform_.SetHandler<method::CommandLog>(
      [](const driver::Request&, driver::Response*) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      });
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    driver::HealthCheckResponse resp;
    ASSERT_TRUE(stub_->HealthCheck(&ctx, driver::HealthCheckRequest(), &resp).ok());
    EXPECT_EQ(resp.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    ctx.AddMetadata("x-request-project", "proj");
    driver::RequestCommand req;
    req.set_tabledataid("dev1");
    api::Response resp;
    ASSERT_TRUE(instruct_->GetCommands(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.result(), "[\"dev1\"]");
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    driver::Response resp;
    grpc::Status s = stub_->CommandLog(&ctx, driver::Request(), &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    api::UpdateRequest req;
    req.set_id("c1");
    api::Response resp;
    // Update has no handler set, so it gets the default Response with status true.
    ASSERT_TRUE(instruct_->Update(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.status());
  }

  auto health_reqs = platform_.Requests<method::HealthCheck>();
  // Both HealthCheck calls are recorded in order; the first carried service "svc".
  ASSERT_EQ(health_reqs.size(), 2u);
  EXPECT_EQ(health_reqs[0].service(), "svc");
  auto events = platform_.Requests<method::Event>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data(), "{\"a\":1}");
  auto gets = platform_.CallsTo(method::GetCommands::kPath);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Meta("x-request-project"), "proj");
  // The InstructUpdate tag serves the service's method named Update, so its path ends in Update.
  EXPECT_EQ(platform_.CallsTo("/driver.DriverInstructService/Update").size(), 1u);
  // A call that put no metadata carries none of ours.
  EXPECT_FALSE(platform_.CallsTo(method::Event::kPath)[0].Meta("x-request-project").has_value());
}

TEST_F(FakePlatformTest, BlockingHandlerLetsTheCallersDeadlinePass) {
  // Shared, since the handler may still be looking at it while the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  platform_.SetHandler<method::FindTableData>(
      [release](const driver::TableDataRequest&, driver::Response*) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return grpc::Status::OK;
      });
  // Long enough for the call to reach the handler on a loaded machine: only
  // the deadline ends it, since the handler holds on until after the call.
  grpc::ClientContext ctx;
  // Short enough that the deadline, not the handler, ends the call.
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  driver::Response resp;
  grpc::Status s = stub_->FindTableData(&ctx, driver::TableDataRequest(), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Lets the handler return; the platform's Stop, run on teardown, waits for it.
  release->store(true);
  // The call is recorded even though its caller gave up first.
  EXPECT_TRUE(platform_.WaitForCalls(method::FindTableData::kPath, 1, 10s));
}

TEST_F(FakePlatformTest, StopEndsStreamsAndStartServesAgainOnTheSamePort) {
  const int port = platform_.port();
  grpc::ClientContext ctx;
  Deadline(&ctx);
  auto rw = stub_->SchemaStream(&ctx);
  ASSERT_TRUE(platform_.WaitForOpen<stream::Schema>(1, 10s));

  // Ends the open Schema stream with UNAVAILABLE, which the client then reads back.
  platform_.Stop();
  EXPECT_FALSE(platform_.running());
  driver::SchemaRequest got;
  EXPECT_FALSE(rw->Read(&got));
  EXPECT_EQ(rw->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  {
    grpc::ClientContext down;
    down.set_deadline(std::chrono::system_clock::now() + 2s);
    driver::HealthCheckResponse resp;
    // Nothing serves the port now; the 2s deadline bounds the failed call.
    EXPECT_FALSE(stub_->HealthCheck(&down, driver::HealthCheckRequest(), &resp).ok());
  }

  ASSERT_TRUE(platform_.Start()) << platform_.error();
  // A restart keeps the port picked at the first Start.
  EXPECT_EQ(platform_.port(), port);
  grpc::ClientContext again;
  Deadline(&again);
  again.set_wait_for_ready(true);  // the channel is in back-off after the outage
  driver::HealthCheckResponse resp;
  EXPECT_TRUE(stub_->HealthCheck(&again, driver::HealthCheckRequest(), &resp).ok());
  // Records survive the restart.
  EXPECT_EQ(platform_.CallsTo(stream::Schema::kPath).size(), 1u);
}

TEST(FakePlatformPortTest, TwoPlatformsGetTheirOwnPorts) {
  FakePlatform a, b;
  ASSERT_TRUE(a.Start()) << a.error();
  ASSERT_TRUE(b.Start()) << b.error();
  // Each platform gets a free port of its own at its first start.
  EXPECT_NE(a.port(), b.port());
  // A stopped platform's port stays its own for the restart.
  a.Stop();
  // Restarting on the kept port works while another platform is serving.
  EXPECT_TRUE(a.Start()) << a.error();
}

}  // namespace
}  // namespace camdrv::fakes
