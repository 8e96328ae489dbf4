#include "fakes/fake_platform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "protocol/library_log.h"

namespace camdrv::fakes {

// Returns the value stored under key, or nothing when the call carried no such metadata.
std::optional<std::string> RecordedCall::Meta(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

namespace {

// What every open stream offers the test side, whatever its message types.
class OpenStream {
 public:
  virtual ~OpenStream() = default;
  // Queues one encoded request for sending; false once the stream is ending.
  virtual bool Enqueue(const std::string& bytes) = 0;
  // Ends the stream with status after the queued requests.
  virtual void End(const grpc::Status& status) = 0;
  // From now on each answer's request text goes to tap (on the server's thread) instead of
  // being recorded; an empty tap records again.
  virtual void SetTap(std::function<void(const std::string& request)> tap) = 0;
  // While held, no further answer is read.
  virtual void SetHold(bool hold) = 0;
};

// One answer a stream received. It keeps the request text that AwaitBytes matches, the whole
// encoding, and whether AwaitBytes has already handed it out, so each answer is returned at most
// once.
struct Answer {
  std::string request;
  std::string bytes;
  bool taken = false;
};

}  // namespace

// Shared by both services, every stream reactor and the FakePlatform methods. mu guards calls,
// open, answers, half_closes, held and handlers, and cv is notified after each change that a Wait
// function may be waiting for.
struct FakePlatform::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedCall> calls;
  // Open streams per kind, oldest first.
  std::list<OpenStream*> open[stream::kCount];
  std::vector<Answer> answers[stream::kCount];
  // Per kind, the stream ends that the client began, leaving out those after End and those after
  // cancellation.
  int half_closes[stream::kCount] = {};
  // Per kind; a stream opened later also starts with this hold.
  bool held[stream::kCount] = {};
  RawHandler handlers[method::kCount];

  // Unary handlers run on threads of their own so that they may block.
  std::mutex threads_mu;
  // Each thread comes with a flag it sets when its function returns, so RunOnThread joins only
  // finished threads and never blocks on one.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;

  // Copies the client metadata into owned strings so the record does not refer into the context.
  static RecordedCall CallOf(const char* path, const grpc::CallbackServerContext* ctx, std::string request) {
    RecordedCall call;
    call.method = path;
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    call.request = std::move(request);
    return call;
  }

  void Record(const char* path, const grpc::CallbackServerContext* ctx, std::string request) {
    RecordedCall call = CallOf(path, ctx, std::move(request));
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }

  void RunOnThread(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(threads_mu);
    // Reap the handlers that have finished, so a long test does not pile up threads.
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->second->load()) {
        it->first.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.emplace_back(std::thread([f = std::move(f), done] {
                           f();
                           done->store(true);
                         }),
                         done);
  }

  // Takes the list out under the lock and joins outside it, so a RunOnThread from a call still
  // arriving does not wait on threads_mu during the joins.
  void JoinThreads() {
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard<std::mutex> lock(threads_mu);
      all.swap(threads);
    }
    for (auto& t : all) t.first.join();
  }
};

namespace {

using State = FakePlatform::State;

// The answers a unary call gets when no handler is set, chosen by response type: SERVING for a
// health check, status true for the others.
void DefaultAnswer(::driver::HealthCheckResponse* r) {
  r->set_status(::driver::HealthCheckResponse::SERVING);
}
void DefaultAnswer(::driver::Response* r) { r->set_status(true); }
void DefaultAnswer(::api::Response* r) { r->set_status(true); }

// The request is recorded before the handler is looked up, so even a call that a handler answers
// is visible to WaitForCalls. The handler is copied under mu, so SetRawHandler may replace it
// while the call runs.
template <class M>
grpc::ServerUnaryReactor* Unary(State* st, grpc::CallbackServerContext* ctx,
                                const typename M::Request* req, typename M::Response* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  std::string in = req->SerializeAsString();
  st->Record(M::kPath, ctx, in);
  std::function<grpc::Status(const std::string&, std::string*)> handler;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    handler = st->handlers[M::kIndex];
  }
  if (!handler) {
    DefaultAnswer(resp);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  // req and resp stay valid until Finish.
  st->RunOnThread([reactor, resp, handler = std::move(handler), in = std::move(in)] {
    std::string out;
    // A failed status finishes the call without parsing out. On success, out is parsed into resp
    // before Finish.
    grpc::Status s = handler(in, &out);
    if (s.ok()) resp->ParseFromString(out);
    reactor->Finish(s);
  });
  return reactor;
}

// One open stream on the server side. The server reads the driver's answers (S::Answer) and
// writes the platform's requests (S::Request). gRPC allows one write in flight, so requests
// queue here; reactions never run inline from StartWrite or Finish, so holding mu_ around those
// calls is safe.
template <class S>
class StreamReactor : public grpc::ServerBidiReactor<typename S::Answer, typename S::Request>,
                      public OpenStream {
 public:
  // The call is recorded, registered and its first read started before the reactor is returned to
  // gRPC. That first StartRead ignores hold, so a held stream still takes one answer and stops
  // before the next.
  StreamReactor(State* st, grpc::CallbackServerContext* ctx) : st_(st), ctx_(ctx) {
    RecordedCall call = State::CallOf(S::kPath, ctx, "");
    {
      // Recorded and open at once: a test that has seen the call can send on the stream.
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->calls.push_back(std::move(call));
      hold_ = st_->held[S::kIndex];
      st_->open[S::kIndex].push_back(this);
      st_->cv.notify_all();
    }
    this->StartRead(&in_);
  }

  // Ending a hold restarts the read that OnReadDone deferred; after Finish, no read is started.
  void SetHold(bool hold) override {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
    if (!hold_ && read_waits_ && !finished_) {
      read_waits_ = false;
      this->StartRead(&in_);
    }
  }

  // The bytes are parsed into a new request at the back of the queue. A write starts at once only
  // when none is in flight, because OnWriteDone starts the next one. Returns false after End or a
  // failed write, which lets SendBytes try an older stream.
  bool Enqueue(const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_requested_ || broken_) return false;
    queue_.emplace_back();
    queue_.back().ParseFromString(bytes);
    if (!writing_) StartNextLocked();
    return true;
  }

  // Repeated calls keep the first status. Finish comes only after the queued requests are written;
  // if a write is in flight, OnWriteDone gets to it.
  void End(const grpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_requested_) return;
    end_requested_ = true;
    end_status_ = status;
    if (!writing_) StartNextLocked();
  }

  void SetTap(std::function<void(const std::string& request)> tap) override {
    std::lock_guard<std::mutex> lock(mu_);
    tap_ = std::move(tap);
  }

  // The tap is copied and called outside mu_ because a tap such as DriveBytes's enqueues the next
  // request, and Enqueue takes mu_.
  void OnReadDone(bool ok) override {
    if (ok) {
      std::function<void(const std::string&)> tap;
      {
        std::lock_guard<std::mutex> lock(mu_);
        tap = tap_;
      }
      if (tap) {
        tap(in_.request());
      } else {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->answers[S::kIndex].push_back(Answer{in_.request(), in_.SerializeAsString()});
        st_->cv.notify_all();
      }
      // Cleared so that the next read fills an empty message.
      in_.Clear();
      std::lock_guard<std::mutex> lock(mu_);
      if (hold_) {
        read_waits_ = true;  // SetHold(false) starts it
      } else {
        this->StartRead(&in_);
      }
      return;
    }
    // The client closed its sending side, or the call is over. Like a platform handler whose
    // receive loop ended, end the stream.
    bool ended_by_us;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_by_us = end_requested_;
    }
    // Counts only ends the client began: none after End from this side, none on cancellation.
    if (!ended_by_us && !ctx_->IsCancelled()) {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->half_closes[S::kIndex]++;
      st_->cv.notify_all();
    }
    // Ends the stream with OK after any queued requests; if an end was already requested, End
    // leaves it as it is.
    End(grpc::Status::OK);
  }

  // The front was the message in flight. A failed write marks the stream broken and drops the
  // rest, so Enqueue refuses from then on. StartNextLocked then finishes the stream if End was
  // already requested.
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    queue_.pop_front();
    if (!ok) {
      broken_ = true;
      queue_.clear();
    }
    StartNextLocked();
  }

  // The last reaction. Once the stream has left the open list under st_->mu, no FakePlatform
  // method can reach it, and it deletes itself.
  void OnDone() override {
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->open[S::kIndex].remove(this);
      st_->cv.notify_all();
    }
    delete this;
  }

 private:
  // Called with mu_ held. Writes the front when there is one and nothing broke; otherwise it
  // finishes once End has been requested, and finished_ keeps Finish from running twice.
  void StartNextLocked() {
    if (finished_) return;
    if (!queue_.empty() && !broken_) {
      writing_ = true;
      // While more are queued, gRPC may put them into one batch of frames.
      grpc::WriteOptions options;
      if (queue_.size() > 1) options.set_buffer_hint();
      this->StartWrite(&queue_.front(), options);
      return;
    }
    if (end_requested_) {
      finished_ = true;
      this->Finish(end_status_);
    }
  }

  State* st_;
  grpc::CallbackServerContext* ctx_;
  typename S::Answer in_;

  std::mutex mu_;
  std::deque<typename S::Request> queue_;  // front is in flight while writing_
  bool writing_ = false;
  bool broken_ = false;
  bool end_requested_ = false;
  bool finished_ = false;
  bool hold_ = false;
  bool read_waits_ = false;  // held: the next read is started when the hold ends
  grpc::Status end_status_;
  std::function<void(const std::string&)> tap_;
};

class DriverServiceImpl final : public ::driver::DriverService::CallbackService {
 public:
  explicit DriverServiceImpl(State* st) : st_(st) {}

// Each unary method forwards to Unary with its method tag, which supplies the request and response
// types, the path and the handler index.
#define CAMDRV_UNARY(Name, Tag)                                                             \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* c,                           \
                                 const method::Tag::Request* q, method::Tag::Response* r)  \
      override {                                                                            \
    return Unary<method::Tag>(st_, c, q, r);                                                \
  }
  CAMDRV_UNARY(HealthCheck, HealthCheck)
  CAMDRV_UNARY(Event, Event)
  CAMDRV_UNARY(CommandLog, CommandLog)
  CAMDRV_UNARY(UpdateTableData, UpdateTableData)
  CAMDRV_UNARY(FindTableData, FindTableData)
  CAMDRV_UNARY(BatchCommand, BatchCommand)
  CAMDRV_UNARY(ChangeCommand, ChangeCommand)
  CAMDRV_UNARY(HttpProxy, HttpProxy)
  CAMDRV_UNARY(WriteTag, WriteTag)
  CAMDRV_UNARY(BatchWriteTag, BatchWriteTag)

#define CAMDRV_STREAM(Name, Tag)                                                        \
  grpc::ServerBidiReactor<stream::Tag::Answer, stream::Tag::Request>* Name(            \
      grpc::CallbackServerContext* c) override {                                        \
    return new StreamReactor<stream::Tag>(st_, c);                                      \
  }
  CAMDRV_STREAM(SchemaStream, Schema)
  CAMDRV_STREAM(StartStream, Start)
  CAMDRV_STREAM(RunStream, Run)
  CAMDRV_STREAM(WriteTagStream, WriteTag)
  CAMDRV_STREAM(BatchRunStream, BatchRun)
  CAMDRV_STREAM(DebugStream, Debug)
  CAMDRV_STREAM(HttpProxyStream, HttpProxy)
#undef CAMDRV_STREAM

 private:
  State* st_;
};

class InstructServiceImpl final : public ::driver::DriverInstructService::CallbackService {
 public:
  explicit InstructServiceImpl(State* st) : st_(st) {}
  CAMDRV_UNARY(GetCommands, GetCommands)
  CAMDRV_UNARY(Update, InstructUpdate)
#undef CAMDRV_UNARY

 private:
  State* st_;
};

}  // namespace

// The services are declared before the server, so they are destroyed after it.
struct FakePlatform::Server {
  std::unique_ptr<DriverServiceImpl> driver_service;
  std::unique_ptr<InstructServiceImpl> instruct_service;
  std::unique_ptr<grpc::Server> server;
};

FakePlatform::FakePlatform() : state_(std::make_shared<State>()) {}

FakePlatform::~FakePlatform() { Stop(); }

// Does nothing while running. port_ 0 lets gRPC pick a free port, and selected stays 0 when the
// bind failed. On success port_ keeps the chosen port, so a Start after Stop listens on the same
// port and Target stays valid.
bool FakePlatform::Start() {
  if (server_) return true;
  protocol::RouteLibraryLogs();
  auto s = std::make_unique<Server>();
  s->driver_service = std::make_unique<DriverServiceImpl>(state_.get());
  s->instruct_service = std::make_unique<InstructServiceImpl>(state_.get());

  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_),
                           grpc::InsecureServerCredentials(), &selected);
  // Without SO_REUSEPORT, two servers never share a port unnoticed.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // A negative value leaves gRPC's default limit.
  if (max_receive_ >= 0) builder.SetMaxReceiveMessageSize(max_receive_);
  // Turning off BDP probing stops the HTTP/2 flow-control window from growing with the measured
  // bandwidth.
  if (fixed_window_) builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.RegisterService(s->driver_service.get());
  builder.RegisterService(s->instruct_service.get());
  s->server = builder.BuildAndStart();
  if (!s->server || selected == 0) {
    error_ = "fake platform: cannot listen on 127.0.0.1:" + std::to_string(port_);
    if (s->server) s->server->Shutdown();
    return false;
  }
  error_.clear();
  port_ = selected;
  server_ = std::move(s);
  return true;
}

// Open streams are ended first, under the state mutex, so they finish with UNAVAILABLE; Shutdown
// then allows 2 s for calls to end. Handler threads are joined before Wait, so every unary call
// they serve has finished before the server and services are destroyed.
void FakePlatform::Stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& kind : state_->open) {
      for (OpenStream* s : kind) s->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake platform stopped"));
    }
  }
  server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  state_->JoinThreads();
  server_->server->Wait();
  server_.reset();
}

bool FakePlatform::running() const { return server_ != nullptr; }

std::string FakePlatform::Target() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePlatform::SetMaxReceiveMessageSize(int bytes) { max_receive_ = bytes; }

void FakePlatform::SetFixedWindow() { fixed_window_ = true; }

// Example: a line with local "0100007F:1F90" in state "01" is an established connection with local
// port 0x1F90, that is 8080; it counts when port_ is 8080. Both the IPv4 and IPv6 tables are read,
// and a table that cannot be opened adds nothing.
int FakePlatform::Peers() const {
  if (port_ == 0) return 0;
  // Lines of "sl local_address rem_address st ...": an address is hexadecimal, then ":" and the
  // port in hexadecimal; state 01 is ESTABLISHED. The server's end of a connection has the
  // platform's port as its local one (a client's end has it as the remote one; the listening
  // socket is in state 0A).
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st;
      if (!(fields >> sl >> local >> remote >> st)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || st != "01") continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port_) ++n;
    }
  }
  return n;
}

std::vector<RecordedCall> FakePlatform::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

std::vector<RecordedCall> FakePlatform::CallsTo(std::string_view path) const {
  std::vector<RecordedCall> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& c : state_->calls) {
    if (c.method == path) out.push_back(c);
  }
  return out;
}

// Counts the matching calls again on each wake. True once at least n exist, false on timeout.
bool FakePlatform::WaitForCalls(std::string_view path, size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                             [&](const RecordedCall& c) {
                                               return c.method == path;
                                             })) >= n;
  });
}

int FakePlatform::OpenCount(int index) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->open[index].size());
}

int FakePlatform::OpenStreamsTotal() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t n = 0;
  for (const auto& kind : state_->open) n += kind.size();
  return static_cast<int>(n);
}

bool FakePlatform::WaitOpen(int index, int n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<int>(state_->open[index].size()) >= n;
  });
}

bool FakePlatform::WaitNoneOpen(int index, Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->open[index].empty(); });
}

// Enqueue runs with the state mutex held and takes the stream's mu_ inside it, the same order that
// Stop, End and Hold use.
bool FakePlatform::SendBytes(int index, std::string bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Newest first: after a reconnect the old stream may still be on its way out.
  for (auto it = state_->open[index].rbegin(); it != state_->open[index].rend(); ++it) {
    if ((*it)->Enqueue(bytes)) return true;
  }
  return false;
}

// Matches the request text exactly and takes the oldest answer not yet taken, so each answer is
// handed out once. Returns nothing on timeout.
std::optional<std::string> FakePlatform::AwaitBytes(int index, std::string_view request,
                                                    Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  std::optional<std::string> found;
  state_->cv.wait_for(lock, timeout, [&] {
    for (auto& a : state_->answers[index]) {
      if (!a.taken && a.request == request) {
        a.taken = true;
        found = a.bytes;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Drives the newest open stream of the kind in a closed loop. window requests go out at once; each
// answer whose request text is a decimal index i records that request's round trip and sends the
// next request. Example: n 10 and window 4 send 0 to 3, and each answer releases one more until
// all 10 are answered. The result is empty on timeout, on a refused Enqueue, or when no stream is
// open.
std::vector<std::chrono::nanoseconds> FakePlatform::DriveBytes(int index,
                                                               const std::function<std::string(int64_t)>& make,
                                                               int64_t n, int window, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> sent;
    std::vector<std::chrono::nanoseconds> rtt;
    int64_t next = 0, done = 0;
    bool failed = false;
  };
  // Shared with the tap and sendNext, which may still run after this call has returned.
  auto run = std::make_shared<Run>();
  run->sent.resize(n);
  run->rtt.resize(n);
  // Holding the state mutex until the first window is out keeps s in the open list, because OnDone
  // needs that lock; so s stays valid.
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->open[index].empty()) return {};
  OpenStream* s = state_->open[index].back();
  // The next request, unless all are out; make runs outside the lock. A copy of make: a
  // reaction may still run it after a timeout has ended this call.
  auto sendNext = [run, s, make, n] {
    int64_t i;
    {
      std::lock_guard<std::mutex> l(run->mu);
      if (run->next >= n) return;
      i = run->next++;
    }
    std::string bytes = make(i);
    {
      std::lock_guard<std::mutex> l(run->mu);
      run->sent[i] = Clock::now();
    }
    if (!s->Enqueue(bytes)) {
      std::lock_guard<std::mutex> l(run->mu);
      run->failed = true;
      run->cv.notify_all();
    }
  };
  s->SetTap([run, sendNext, n](const std::string& request) {
    const auto now = Clock::now();
    const int64_t i = std::strtoll(request.c_str(), nullptr, 10);
    {
      std::lock_guard<std::mutex> l(run->mu);
      // An answer outside 0..n-1 is ignored and releases nothing.
      if (i < 0 || i >= n) return;
      run->rtt[i] = now - run->sent[i];
      if (++run->done == n) {
        run->cv.notify_all();
        return;
      }
    }
    sendNext();
  });
  for (int w = 0; w < window; ++w) sendNext();
  lock.unlock();
  bool ok;
  {
    std::unique_lock<std::mutex> l(run->mu);
    ok = run->cv.wait_for(l, timeout, [&] { return run->done == n || run->failed; }) && !run->failed;
  }
  lock.lock();
  // s may have finished and deleted itself meanwhile, so the tap is cleared only while s is still
  // open. From then on its answers are recorded again.
  for (OpenStream* open : state_->open[index]) {
    if (open == s) s->SetTap(nullptr);
  }
  if (!ok) return {};
  std::lock_guard<std::mutex> l(run->mu);
  return run->rtt;
}

// All answers of the kind, including those AwaitBytes has already taken.
std::vector<std::string> FakePlatform::AnswerBytes(int index) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& a : state_->answers[index]) out.push_back(a.bytes);
  return out;
}

// Each open stream of the kind finishes with status after its queued requests.
void FakePlatform::End(int index, const grpc::Status& status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (OpenStream* s : state_->open[index]) s->End(status);
}

// Applies to the open streams and, through held, to the streams opened later.
void FakePlatform::Hold(int index, bool hold) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->held[index] = hold;
  for (OpenStream* s : state_->open[index]) s->SetHold(hold);
}

int FakePlatform::HalfCloseCount(int index) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->half_closes[index];
}

void FakePlatform::SetRawHandler(int index, RawHandler h) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->handlers[index] = std::move(h);
}

// Every later health check gets a copy of r instead of the default SERVING.
void FakePlatform::SetHealth(const ::driver::HealthCheckResponse& r) {
  SetHandler<method::HealthCheck>(
      [r](const ::driver::HealthCheckRequest&, ::driver::HealthCheckResponse* out) {
        *out = r;
        return grpc::Status::OK;
      });
}

}  // namespace camdrv::fakes
