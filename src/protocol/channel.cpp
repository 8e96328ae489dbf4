#include "protocol/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/numparse.h"
#include "protocol/library_log.h"
#include "protocol/limits.h"
#include "protocol/status_error.h"

namespace camdrv::protocol {
namespace {

base::Error ClosingError() { return StatusError(grpc::StatusCode::CANCELLED, kClosingDesc); }

// The context's end as a call error, in the form the platform's tooling
// prints for a call whose context ended.
base::Error ContextError(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded())) {
    return StatusError(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  }
  return StatusError(grpc::StatusCode::CANCELLED, err.Message());
}

// Why target ("host:port") names no address that a connection could be made to; empty
// when it does. gRPC itself would accept most of these and then fail every call on the
// channel, which would hide a wrong host behind a whole session's worth of call errors.
std::string TargetProblem(std::string_view target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return "missing port";
  const std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  uint16_t number = 0;
  if (port.size() > 5 || base::ParseWhole(port, &number) != base::ParseStatus::kOk) {
    return "invalid port \"" + std::string(port) + "\"";
  }
  if (host.empty()) return "missing address";
  std::string_view name = host;
  if (host.front() == '[') {
    // An IPv6 literal: the only place where ":" may stand in a host.
    if (host.size() < 3 || host.back() != ']') return "missing ']' in address";
    name = host.substr(1, host.size() - 2);
    if (name.find_first_of("[]") != std::string_view::npos) return "unexpected '[' or ']' in address";
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return "too many colons in address";
  }
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || std::string_view("/?#@\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return "invalid character in host";
    }
  }
  return {};
}

// gRPC runs the reactions of every callback-API call (our streams) on threads
// of one completion queue that the whole process shares. The queue lives while
// a channel or server that has used it lives, and goes with the last of them:
// gRPC then shuts it down, joins its threads and frees it. When that last
// channel goes on one of those very threads (a stream's end dropping the last
// reference to its channel: a session's old streams ending after a reconnect,
// a test's streams ending after its platform has stopped), the thread joins
// itself and then waits on the queue it has just freed: a double free that
// takes the process down. So one channel that has made a callback call is kept
// for the process's lifetime: the queue and its threads are made once and
// never go, and dropping any other channel is always safe. Its one call is
// cancelled before it starts, on a Unix socket path that cannot exist, so it
// never reaches any peer.
void KeepCallbackQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Never destroyed (the process leaves with _exit); reachable, so no leak.
    static auto* keeper = new std::shared_ptr<grpc::Channel>(grpc::CreateCustomChannel(
        "unix:/dev/null/camdrv-callback-queue", grpc::InsecureChannelCredentials(), args));
    if (!*keeper) return;
    grpc::GenericStub stub(*keeper);
    grpc::ClientContext cc;
    cc.TryCancel();
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1);  // a buffer without a slice is refused
    grpc::ByteBuffer response;
    std::promise<void> done;
    // gRPC keeps a pointer to the method path in the call's information, so
    // it outlives the call.
    static const std::string kPath = "/camdrv.protocol/KeepCallbackQueue";
    stub.UnaryCall(&cc, kPath, grpc::StubOptions(), &request, &response,
                   [&done](const grpc::Status&) { done.set_value(); });
    done.get_future().wait();
  });
}

}  // namespace

// ---- Channel ----

base::Result<std::shared_ptr<Channel>> Channel::Dial(const std::string& target, const ChannelOptions& options) {
  RouteLibraryLogs();
  KeepCallbackQueue();
  if (std::string why = TargetProblem(target); !why.empty()) {
    return base::Errorf("invalid target address %q: %s", target, why);
  }
  const int limit = MessageLimitBytes(options.limit_mib);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(limit);
  args.SetMaxSendMessageSize(limit);
  // Each channel gets its own connection: a new session must not quietly ride
  // on the previous session's TCP connection through the global pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!ch) return base::New("grpc: cannot create a channel to " + target);
  // A target that gRPC refuses ("ipv4:9224": the host is taken for an address scheme) gives a
  // channel that fails every call; it is in failure from the start, where a usable new channel
  // is idle until its first call.
  if (grpc_connectivity_state state = ch->GetState(false);
      state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return base::Errorf("invalid target address %q: refused by the gRPC client", target);
  }
  return std::shared_ptr<Channel>(new Channel(target, std::move(ch), limit));
}

Channel::Channel(std::string target, std::shared_ptr<grpc::Channel> ch, int limit_bytes)
    : target_(std::move(target)),
      channel_(std::move(ch)),
      limit_bytes_(limit_bytes),
      driver_(::driver::DriverService::NewStub(channel_)),
      instruct_(::driver::DriverInstructService::NewStub(channel_)) {}

Channel::~Channel() {
  // Close cancels the calls and has nothing to fail on; a destructor has nobody to tell anyway.
  (void)Close();
}

base::Error Channel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  // Cancelling under the lock keeps each call alive while it is cancelled: a
  // call unregisters (under the same lock) before its ClientContext goes.
  for (ActiveCall* call : live_) call->CancelFor(ActiveCall::kChannelClosed);
  return {};
}

bool Channel::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Channel::Register(ActiveCall* call) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  live_.insert(call);
  return true;
}

void Channel::Unregister(ActiveCall* call) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(call);
}

base::Error Channel::WaitConnected(const base::Context& ctx) {
  grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
  for (;;) {
    if (closed()) return ClosingError();
    if (base::Error err = ctx.Err()) return ContextError(err);
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return StatusError(grpc::StatusCode::UNAVAILABLE, "connection error: cannot connect to " + target_);
      case GRPC_CHANNEL_SHUTDOWN:
        return ClosingError();
      default:
        break;
    }
    // Short slices, so that Close and the end of ctx are seen promptly.
    channel_->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    state = channel_->GetState(/*try_to_connect=*/true);
  }
}

// ---- ActiveCall ----

struct ActiveCall::Canceller {
  std::mutex mu;
  ActiveCall* call = nullptr;  // cleared before the call goes away
  std::atomic<int> reason{kNone};
};

ActiveCall::ActiveCall(Channel& channel, const base::Context& ctx, const Metadata* md)
    : channel_(channel), ctx_(ctx), canceller_(std::make_shared<Canceller>()) {
  if (base::Error err = ctx.Err()) {
    err_ = ContextError(err);
    return;
  }
  if (md != nullptr) {
    if (base::Error err = AddMetadata(&cc_, *md)) {
      err_ = err;
      return;
    }
  }
  // gRPC keeps real wall time; the context's deadline is on the process
  // clock's steady time. Converted here, as the call is made, so that what
  // gRPC gets is the length left; one too far for the wall clock is none.
  if (auto deadline = ctx.Deadline()) {
    if (auto real = base::RealDeadline(*deadline)) cc_.set_deadline(*real);
  }
  if (!channel_.Register(this)) {
    err_ = ClosingError();
    return;
  }
  registered_ = true;
  canceller_->call = this;
  done_sub_ = ctx.OnDone([c = canceller_] {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->call != nullptr) c->call->CancelFor(kContext);
  });
}

ActiveCall::~ActiveCall() {
  done_sub_.Reset();
  {
    // Waits for a context callback that is cancelling right now.
    std::lock_guard<std::mutex> lock(canceller_->mu);
    canceller_->call = nullptr;
  }
  if (registered_) channel_.Unregister(this);
}

void ActiveCall::Cancel() { CancelFor(kSelf); }

void ActiveCall::CancelFor(Reason why) {
  int none = kNone;
  canceller_->reason.compare_exchange_strong(none, why);
  cc_.TryCancel();
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> lock(on_cancel_mu_);
    f = on_cancel_;
  }
  if (f) f();
}

void ActiveCall::OnCancel(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> lock(on_cancel_mu_);
    on_cancel_ = f;
  }
  if (canceller_->reason.load() != kNone && f) f();
}

base::Error ActiveCall::ErrorFor(const grpc::Status& status) const {
  if (status.ok()) return {};
  if (status.error_code() == grpc::StatusCode::CANCELLED) {
    switch (canceller_->reason.load()) {
      case kChannelClosed:
        return ClosingError();
      case kContext:
        if (base::Error err = ctx_.Err()) return ContextError(err);
        break;
      default:
        break;
    }
  }
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (base::Error err = ctx_.Err(); base::Is(err, base::DeadlineExceeded())) return ContextError(err);
  }
  return StatusToError(status);
}

}  // namespace camdrv::protocol
