#pragma once
// FakePlatform: the platform's driver-management service for tests, served in-process by a real
// gRPC server on 127.0.0.1 (built on the generated service bases of DriverService and
// DriverInstructService), so the code under test talks to it over a real HTTP/2 connection.
//
//   fakes::FakePlatform platform;
//   ASSERT_TRUE(platform.Start()) << platform.error();
//   // ... point the client at platform.Target() ...
//   ASSERT_TRUE(platform.WaitForOpen<fakes::stream::Run>(1, 5s));
//   ::driver::RunRequest req;  req.set_request("r1");
//   ASSERT_TRUE(platform.Send<fakes::stream::Run>(req));
//   auto answer = platform.Await<fakes::stream::Run>("r1", 5s);   // std::optional<RunResult>
//
// What it offers:
// - Every call, unary or stream, is recorded with its method path and the metadata that the
//   client sent (Calls, CallsTo, WaitForCalls).
// - Streams (one tag per stream in namespace stream): see how many of a kind are open, send the
//   platform's requests on the newest one, await the client's answers by their `request` text,
//   see every answer received, end the open streams with a status of the test's choice, and count
//   the client's half-closes.
// - Unary calls (one tag per method in namespace method): each is answered by a handler that the
//   test sets; without one, HealthCheck answers SERVING with no errors and every other call a
//   Response with status true. Handlers run on a thread of their own and may block (to let a
//   caller's deadline pass, say), but must return: Stop waits for them. Requests<M>() gives the
//   requests received, decoded.
// - Stop ends every open stream with UNAVAILABLE and shuts the server down; Start again serves on
//   the same port (to test reconnection). Records, answers and handlers survive a restart.
// - Peers counts the clients' connections open at this moment; HoldAnswers stops the reading of
//   answers, so that (with SetFixedWindow) a client's answers back up in its own queue.
//
// All methods are thread-safe. Timeouts bound every wait; none is a measurement.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "api/api.pb.h"
#include "driver/driver.pb.h"

namespace camdrv::fakes {

// The request streams of DriverService. Request is what the platform sends on it, Answer what the
// driver sends back.
namespace stream {
#define CAMDRV_FAKE_STREAM(Tag, Index, Req, Ans)                               \
  struct Tag {                                                                 \
    using Request = ::driver::Req;                                               \
    using Answer = ::driver::Ans;                                                \
    static constexpr int kIndex = Index;                                       \
    static constexpr const char* kPath = "/driver.DriverService/" #Tag "Stream"; \
  };
CAMDRV_FAKE_STREAM(Schema, 0, SchemaRequest, SchemaResult)
CAMDRV_FAKE_STREAM(Start, 1, StartRequest, StartResult)
CAMDRV_FAKE_STREAM(Run, 2, RunRequest, RunResult)
CAMDRV_FAKE_STREAM(WriteTag, 3, RunRequest, RunResult)
CAMDRV_FAKE_STREAM(BatchRun, 4, BatchRunRequest, BatchRunResult)
CAMDRV_FAKE_STREAM(Debug, 5, Debug, Debug)
CAMDRV_FAKE_STREAM(HttpProxy, 6, HttpProxyRequest, HttpProxyResult)
#undef CAMDRV_FAKE_STREAM
inline constexpr int kCount = 7;
}  // namespace stream

// The unary methods of DriverService and DriverInstructService.
namespace method {
#define CAMDRV_FAKE_METHOD(Tag, Index, Service, Name, Req, Resp)           \
  struct Tag {                                                             \
    using Request = Req;                                                   \
    using Response = Resp;                                                 \
    static constexpr int kIndex = Index;                                   \
    static constexpr const char* kPath = "/driver." #Service "/" #Name;    \
  };
CAMDRV_FAKE_METHOD(HealthCheck, 0, DriverService, HealthCheck, ::driver::HealthCheckRequest,
                   ::driver::HealthCheckResponse)
CAMDRV_FAKE_METHOD(Event, 1, DriverService, Event, ::driver::Request, ::driver::Response)
CAMDRV_FAKE_METHOD(CommandLog, 2, DriverService, CommandLog, ::driver::Request, ::driver::Response)
CAMDRV_FAKE_METHOD(UpdateTableData, 3, DriverService, UpdateTableData, ::driver::Request,
                   ::driver::Response)
CAMDRV_FAKE_METHOD(FindTableData, 4, DriverService, FindTableData, ::driver::TableDataRequest,
                   ::driver::Response)
CAMDRV_FAKE_METHOD(BatchCommand, 5, DriverService, BatchCommand, ::api::CreateRequest, ::api::Response)
CAMDRV_FAKE_METHOD(ChangeCommand, 6, DriverService, ChangeCommand, ::api::UpdateRequest,
                   ::api::Response)
CAMDRV_FAKE_METHOD(HttpProxy, 7, DriverService, HttpProxy, ::driver::ClientHttpProxyRequest,
                   ::api::Response)
CAMDRV_FAKE_METHOD(WriteTag, 8, DriverService, WriteTag, ::api::CreateRequest, ::api::Response)
CAMDRV_FAKE_METHOD(BatchWriteTag, 9, DriverService, BatchWriteTag, ::api::CreateRequest,
                   ::api::Response)
CAMDRV_FAKE_METHOD(GetCommands, 10, DriverInstructService, GetCommands, ::driver::RequestCommand,
                   ::api::Response)
CAMDRV_FAKE_METHOD(InstructUpdate, 11, DriverInstructService, Update, ::api::UpdateRequest,
                   ::api::Response)
#undef CAMDRV_FAKE_METHOD
inline constexpr int kCount = 12;
}  // namespace method

// One call as the server saw it.
struct RecordedCall {
  std::string method;                                // full path, "/driver.DriverService/..."
  std::multimap<std::string, std::string> metadata;  // what the client sent, keys as received
  std::string request;  // the encoded request of a unary call; empty for a stream
  // The first value of key, or nullopt.
  std::optional<std::string> Meta(const std::string& key) const;
};

class FakePlatform {
 public:
  using Duration = std::chrono::milliseconds;

  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  ~FakePlatform();  // stops

  // Serves on 127.0.0.1: a free port at the first start, the same port after that. False (and
  // error() says why) when the server cannot start.
  bool Start();
  // Ends every open stream with UNAVAILABLE, waits for the unary handlers, shuts down. Idempotent.
  void Stop();
  bool running() const;
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string Target() const;  // "127.0.0.1:<port>"
  // Largest message the server accepts from the client, from the next Start on (gRPC's default,
  // 4 MiB, until set).
  void SetMaxReceiveMessageSize(int bytes);
  // From the next Start on, the server never widens a stream's HTTP/2 flow-control window past
  // gRPC's initial 64 KiB (no bandwidth probing): what the server has not read holds the
  // client's sending to that much.
  void SetFixedWindow();
  // The TCP connections from clients to the platform's port that are established at this moment,
  // as the kernel lists them: one per client channel that is connected.
  int Peers() const;

  // --- calls ---
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsTo(std::string_view path) const;
  // Waits until at least n calls to path were recorded; false on timeout.
  bool WaitForCalls(std::string_view path, size_t n, Duration timeout) const;

  // --- streams ---
  template <class S>
  int OpenStreams() const {
    return OpenCount(S::kIndex);
  }
  // Waits until at least n streams of the kind are open; false on timeout.
  template <class S>
  bool WaitForOpen(int n, Duration timeout) const {
    return WaitOpen(S::kIndex, n, timeout);
  }
  // Waits until no stream of the kind is open (the server sees a stream's end a little after
  // the client does); false on timeout.
  template <class S>
  bool WaitForNoneOpen(Duration timeout) const {
    return WaitNoneOpen(S::kIndex, timeout);
  }
  // Sends r on the newest open stream of the kind; false when none is open.
  template <class S>
  bool Send(const typename S::Request& r) {
    return SendBytes(S::kIndex, r.SerializeAsString());
  }
  // The first answer with this request text not yet taken by an earlier Await; nullopt on
  // timeout.
  template <class S>
  std::optional<typename S::Answer> Await(std::string_view request, Duration timeout) {
    auto bytes = AwaitBytes(S::kIndex, request, timeout);
    if (!bytes) return std::nullopt;
    typename S::Answer a;
    a.ParseFromString(*bytes);
    return a;
  }
  // Every answer received on streams of the kind, in arrival order (taken or not).
  template <class S>
  std::vector<typename S::Answer> Answers() const {
    std::vector<typename S::Answer> out;
    for (const auto& b : AnswerBytes(S::kIndex)) {
      out.emplace_back();
      out.back().ParseFromString(b);
    }
    return out;
  }
  // Ends every open stream of the kind with status, after the requests already queued on it.
  template <class S>
  void EndStreams(const grpc::Status& status = grpc::Status::OK) {
    End(S::kIndex, status);
  }
  // How often the client closed its sending side on streams of the kind.
  template <class S>
  int HalfCloses() const {
    return HalfCloseCount(S::kIndex);
  }
  // While held, streams of the kind (open now or opened later) read no more answers than the one
  // whose read is already under way; the client's answers stay in its transport and its queue.
  // Releasing reads on.
  template <class S>
  void HoldAnswers(bool hold = true) {
    Hold(S::kIndex, hold);
  }
  int OpenStreamsTotal() const;
  // Load for benchmarks, with no test thread between one round trip and the next: on the newest
  // open stream of the kind, keeps window requests in flight, sending the next one from the
  // server's reaction to each answer, until n answers are back. make(i) builds request i, whose
  // request text must be std::to_string(i). Gives the round trip of each request, send to answer,
  // in request order; empty when the stream ended or timeout passed first. These answers are not
  // recorded for Await and Answers.
  template <class S>
  std::vector<std::chrono::nanoseconds> Drive(const std::function<typename S::Request(int64_t)>& make, int64_t n,
                                              int window, Duration timeout) {
    return DriveBytes(
        S::kIndex, [&make](int64_t i) { return make(i).SerializeAsString(); }, n, window, timeout);
  }

  // --- unary calls ---
  template <class M>
  using Handler =
      std::function<grpc::Status(const typename M::Request&, typename M::Response*)>;
  // Answers every later call of M with h; an empty h restores the default answer.
  template <class M>
  void SetHandler(Handler<M> h) {
    if (!h) {
      SetRawHandler(M::kIndex, nullptr);
      return;
    }
    SetRawHandler(M::kIndex, [h = std::move(h)](const std::string& in, std::string* out) {
      typename M::Request req;
      req.ParseFromString(in);
      typename M::Response resp;
      grpc::Status s = h(req, &resp);
      *out = resp.SerializeAsString();
      return s;
    });
  }
  // HealthCheck answers r from now on.
  void SetHealth(const ::driver::HealthCheckResponse& r);
  // The requests of M received so far, decoded.
  template <class M>
  std::vector<typename M::Request> Requests() const {
    std::vector<typename M::Request> out;
    for (const auto& c : CallsTo(M::kPath)) {
      out.emplace_back();
      out.back().ParseFromString(c.request);
    }
    return out;
  }

  struct State;  // shared with the server's handlers

 private:
  using RawHandler = std::function<grpc::Status(const std::string&, std::string*)>;

  int OpenCount(int index) const;
  bool WaitOpen(int index, int n, Duration timeout) const;
  bool WaitNoneOpen(int index, Duration timeout) const;
  bool SendBytes(int index, std::string bytes);
  std::optional<std::string> AwaitBytes(int index, std::string_view request, Duration timeout);
  std::vector<std::string> AnswerBytes(int index) const;
  std::vector<std::chrono::nanoseconds> DriveBytes(int index, const std::function<std::string(int64_t)>& make,
                                                   int64_t n, int window, Duration timeout);
  void End(int index, const grpc::Status& status);
  int HalfCloseCount(int index) const;
  void Hold(int index, bool hold);
  void SetRawHandler(int index, RawHandler h);

  struct Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
  std::string error_;
  int port_ = 0;
  int max_receive_ = -1;
  bool fixed_window_ = false;
};

}  // namespace camdrv::fakes
