#pragma once
// A client channel to the platform that can be closed.
//
// gRPC C++ has no channel close: dropping the channel leaves open streams
// running, and only cancelling a call's ClientContext ends it. So every call
// made through a Channel is registered for as long as it runs, and Close
// cancels them all at once; later calls fail at once with
// "rpc error: code = Canceled desc = grpc: the client connection is closing".
//
// Creating a channel never connects; the first call or stream open does.
// Thread-safe; shared by the session, its stream keepers and the unary calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "driver/driver.grpc.pb.h"
#include "protocol/metadata.h"

namespace camdrv::protocol {

struct ChannelOptions {
  // Limit of every sent and every received message, in MiB (driverGrpc.limit).
  int64_t limit_mib = 4;
};

class ActiveCall;

class Channel {
 public:
  // A plaintext channel to target ("host:port"). It fails at once when host and
  // port cannot form an address (no host, a port that is not 0 to 65535, a ":"
  // outside an IPv6 literal in brackets, white space, control characters or one
  // of / ? # @ \ in the host), when gRPC refuses the target, or when gRPC gives
  // no channel at all; whether the address can be reached shows at the first call.
  // The first Dial also makes the one channel that lives as long as the process
  // (it keeps gRPC's shared callback queue, see channel.cpp); it never connects.
  static base::Result<std::shared_ptr<Channel>> Dial(const std::string& target, const ChannelOptions& options);

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // Cancels every call and stream still running on the channel and refuses new
  // ones. Closing twice is no error.
  base::Error Close();
  bool closed() const;

  const std::string& target() const { return target_; }
  // The limit in bytes, as given to gRPC.
  int limit_bytes() const { return limit_bytes_; }

  // The generated stubs on this channel. Call them through Call() so that the
  // call follows its context and ends at Close.
  ::driver::DriverService::Stub& DriverService() { return *driver_; }
  ::driver::DriverInstructService::Stub& InstructService() { return *instruct_; }
  const std::shared_ptr<grpc::Channel>& raw() const { return channel_; }

  // Runs one unary call: f(grpc::ClientContext*) makes it with the given
  // context and returns its status. The context carries md (lower-cased and
  // checked first) and follows ctx: ctx's deadline is the call's deadline, and
  // ctx's end cancels the call. The result is empty or the call's error.
  template <class F>
  base::Error Call(const base::Context& ctx, const Metadata* md, F&& f);

  // Waits until the channel is connected. TRANSIENT_FAILURE (nothing listens,
  // the connection was refused or lost) is an error at once, as are the end of
  // ctx and Close.
  base::Error WaitConnected(const base::Context& ctx);

 private:
  friend class ActiveCall;
  Channel(std::string target, std::shared_ptr<grpc::Channel> ch, int limit_bytes);
  bool Register(ActiveCall* call);
  void Unregister(ActiveCall* call);

  const std::string target_;
  const std::shared_ptr<grpc::Channel> channel_;
  const int limit_bytes_;
  std::unique_ptr<::driver::DriverService::Stub> driver_;
  std::unique_ptr<::driver::DriverInstructService::Stub> instruct_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<ActiveCall*> live_;
};

// One call's ClientContext, bound to an operation context and registered with
// its channel while it lives. Made on one task and destroyed once its call is
// over (a stream's on a gRPC thread, at its end); Cancel and the cancellations
// from the channel and the context may come from any task.
class ActiveCall {
 public:
  // Check err() before using context(): it is set when the call must not be
  // made (the channel is closed, ctx has ended, or md is invalid).
  ActiveCall(Channel& channel, const base::Context& ctx, const Metadata* md);
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;
  ~ActiveCall();

  const base::Error& err() const { return err_; }
  grpc::ClientContext* context() { return &cc_; }

  // Cancels the call (idempotent).
  void Cancel();
  // f runs after each cancellation of the call, whoever cancels it (Cancel,
  // the channel's Close, the end of the context), on the cancelling thread
  // and with the channel's lock possibly held: it must be quick and must not
  // end the call's owner. Set once; a cancellation that came before runs it
  // at once.
  void OnCancel(std::function<void()> f);
  // The error for a status that ended this call. A cancellation says why: the
  // channel closed, or the context's own error ("context canceled", "context
  // deadline exceeded").
  base::Error ErrorFor(const grpc::Status& status) const;

 private:
  friend class Channel;
  enum Reason : int { kNone = 0, kSelf, kChannelClosed, kContext };
  void CancelFor(Reason why);

  struct Canceller;  // what the context's callback reaches; outlives this call
  Channel& channel_;
  base::Context ctx_;
  grpc::ClientContext cc_;
  base::Error err_;
  bool registered_ = false;
  std::shared_ptr<Canceller> canceller_;
  base::Subscription done_sub_;
  std::mutex on_cancel_mu_;
  std::function<void()> on_cancel_;
};

template <class F>
base::Error Channel::Call(const base::Context& ctx, const Metadata* md, F&& f) {
  ActiveCall call(*this, ctx, md);
  if (call.err()) return call.err();
  grpc::Status status = f(call.context());
  return call.ErrorFor(status);
}

}  // namespace camdrv::protocol
