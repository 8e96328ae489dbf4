#pragma once
// The seven request streams of the driver service, as the runtime uses them:
// one task receives, any number of tasks answer.
//
// - Send runs under the stream's one send lock, so answers from several tasks
//   go out one at a time (two concurrent gRPC writes would abort the process).
//   A message over the channel's limit fails that Send only.
// - CloseSend half-closes once; later calls do nothing, and Send after it is
//   an error.
// - Recv receives into a new message every time, so a message handed to
//   another task is never overwritten. Every end of the stream is an error: the
//   server's OK end is EndOfStream() ("EOF"), any other status its error, the
//   channel's Close "grpc: the client connection is closing". A message that
//   does not decode ends the stream with an Internal error that names the
//   cause (malformed wire data, or the string field that is not valid UTF-8).
// - OpenStream fails when the channel cannot connect (TRANSIENT_FAILURE),
//   rather than succeeding and failing at the first receive.
//
//   auto ch = Channel::Dial("127.0.0.1:9000", ChannelOptions{100});
//   auto s = OpenStream<streams::Run>(ch.value, ctx, &md);   // s.err when it cannot open
//   for (;;) {
//     auto req = s.value->Recv();            // req.err at every end of the stream
//     if (req.err) break;
//     ... s.value->Send(answer) from any task ...
//   }
//   s.value->CloseSend();
//
// Messages travel as raw buffers and are decoded here: with gRPC's own
// decoding, a message that fails to decode leaves Finish waiting for the server.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "driver/driver.pb.h"
#include "protocol/channel.h"
#include "protocol/metadata.h"
#include "protocol/status_error.h"

namespace camdrv::protocol {

// The streams. Send is what the driver process sends (its answers), Recv what
// it receives (the platform's requests).
namespace streams {
#define CAMDRV_STREAM_KIND(Tag, SendType, RecvType)                              \
  struct Tag {                                                                   \
    using Send = ::driver::SendType;                                               \
    using Recv = ::driver::RecvType;                                               \
    static constexpr const char* kPath = "/driver.DriverService/" #Tag "Stream"; \
  };
CAMDRV_STREAM_KIND(Schema, SchemaResult, SchemaRequest)
CAMDRV_STREAM_KIND(Start, StartResult, StartRequest)
CAMDRV_STREAM_KIND(Run, RunResult, RunRequest)
CAMDRV_STREAM_KIND(WriteTag, RunResult, RunRequest)
CAMDRV_STREAM_KIND(BatchRun, BatchRunResult, BatchRunRequest)
CAMDRV_STREAM_KIND(Debug, Debug, Debug)
CAMDRV_STREAM_KIND(HttpProxy, HttpProxyResult, HttpProxyRequest)
#undef CAMDRV_STREAM_KIND
}  // namespace streams

// Decodes a received buffer into message; the error names the cause. The
// buffer is empty afterwards.
base::Error DecodeReceived(grpc::ByteBuffer* buffer, google::protobuf::Message* message);

template <class Out, class In>
class Stream {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  base::Error Send(const Out& message);
  base::Result<In> Recv();
  base::Error CloseSend();
  // Ends the stream from this side; a Recv in progress returns an error.
  void Cancel() { call_.Cancel(); }

  // Opens a stream of path on channel with md (lower-cased and checked) as its
  // metadata. The stream follows ctx: its end cancels the stream.
  static base::Result<std::shared_ptr<Stream>> Open(const std::shared_ptr<Channel>& channel, const char* path,
                                                    const base::Context& ctx, const Metadata* md);

 private:
  using RawStream = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;
  Stream(std::shared_ptr<Channel> channel, const base::Context& ctx, const Metadata* md)
      : channel_(std::move(channel)), call_(*channel_, ctx, md) {}
  // With recv_mu_ held: collects the final status once.
  base::Error FinishLocked();

  std::shared_ptr<Channel> channel_;
  ActiveCall call_;
  std::unique_ptr<RawStream> raw_;

  std::mutex send_mu_;
  bool send_closed_ = false;

  std::mutex recv_mu_;
  std::atomic<bool> ended_{false};
  base::Error end_err_;
};

template <class Kind>
using StreamOf = Stream<typename Kind::Send, typename Kind::Recv>;

// OpenStream<streams::Run>(channel, ctx, &md)
template <class Kind>
base::Result<std::shared_ptr<StreamOf<Kind>>> OpenStream(const std::shared_ptr<Channel>& channel,
                                                         const base::Context& ctx, const Metadata* md) {
  return StreamOf<Kind>::Open(channel, Kind::kPath, ctx, md);
}

// ---- implementation ----

template <class Out, class In>
base::Result<std::shared_ptr<Stream<Out, In>>> Stream<Out, In>::Open(const std::shared_ptr<Channel>& channel,
                                                                     const char* path, const base::Context& ctx,
                                                                     const Metadata* md) {
  std::shared_ptr<Stream> s(new Stream(channel, ctx, md));
  if (s->call_.err()) return s->call_.err();
  if (base::Error err = channel->WaitConnected(ctx)) return err;
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::BIDI_STREAMING);
  s->raw_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      channel->raw().get(), method, s->call_.context()));
  return s;
}

template <class Out, class In>
Stream<Out, In>::~Stream() {
  if (!raw_) return;
  std::lock_guard<std::mutex> lock(recv_mu_);
  if (!ended_.load()) {
    call_.Cancel();
    // The stream goes with its owner: nobody is left to read how it ended.
    (void)FinishLocked();
  }
}

template <class Out, class In>
base::Error Stream<Out, In>::Send(const Out& message) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (send_closed_) return StatusError(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
  if (ended_.load()) return EndOfStream();
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(channel_->limit_bytes())) {
    return StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                       base::Sprintf("trying to send message larger than max (%d vs. %d)", size,
                                     channel_->limit_bytes()));
  }
  grpc::ByteBuffer buffer;
  bool own = false;
  grpc::Status st = grpc::SerializationTraits<Out>::Serialize(message, &buffer, &own);
  if (!st.ok()) return StatusError(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: " + st.error_message());
  // A failed write means the stream has ended; Recv reports how.
  if (!raw_->Write(buffer)) return EndOfStream();
  return {};
}

template <class Out, class In>
base::Error Stream<Out, In>::CloseSend() {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (send_closed_) return {};
  send_closed_ = true;
  if (!ended_.load()) raw_->WritesDone();
  return {};
}

template <class Out, class In>
base::Result<In> Stream<Out, In>::Recv() {
  std::lock_guard<std::mutex> lock(recv_mu_);
  if (ended_.load()) return end_err_;
  grpc::ByteBuffer buffer;
  if (!raw_->Read(&buffer)) return FinishLocked();
  In message;
  base::Error err = DecodeReceived(&buffer, &message);
  if (!err) return message;
  call_.Cancel();
  // The cancelled call's status says only "cancelled"; the decoding failure replaces it.
  (void)FinishLocked();
  end_err_ = std::move(err);
  return end_err_;
}

template <class Out, class In>
base::Error Stream<Out, In>::FinishLocked() {
  if (ended_.load()) return end_err_;
  grpc::Status status = raw_->Finish();
  end_err_ = status.ok() ? EndOfStream() : call_.ErrorFor(status);
  ended_.store(true);
  return end_err_;
}

}  // namespace camdrv::protocol
