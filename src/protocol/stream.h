#pragma once
// The seven request streams of the driver service, as the runtime uses them.
// They run on gRPC's callback API: no thread waits on a stream, neither for
// its requests nor for its answers.
//
// - Open opens the stream (it fails when the channel cannot connect,
//   TRANSIENT_FAILURE, rather than succeeding and failing at the first
//   receive); Start begins the call and its receiving.
// - Every received message is decoded into a message of its own and handed to
//   on_message, one at a time and in order, on a gRPC thread: on_message must
//   not block (it hands the message to a task). The next read starts as soon
//   as a message is decoded, before it is handed over: the next request is on
//   its way in meanwhile, and the answer that a task starts does not contend
//   in gRPC with a read being started (that cost tens of microseconds a round
//   trip). At most one decoded message waits for on_message, and the read
//   after it starts when it is handed over. On a paced stream
//   (Pace::kOneAtATime) the next read starts only when Next() is called, so
//   that a request is handled before the next is received. Meanwhile the
//   message holds the call open, until the call is cancelled (Cancel, the
//   channel's Close, the end of ctx): then the call ends at once, however
//   long the message's handling takes, and no read starts any more.
// - on_end(stream, err) runs once, after the last on_message and the last Next,
//   when the call is over: a paced stream whose call ended while a message was
//   being handled tells its end from that message's Next, on the caller's
//   thread. Every end is an error: the server's OK end is
//   EndOfStream() ("EOF"), any other status its error, the channel's Close
//   "grpc: the client connection is closing", the end of ctx the context's
//   error, a message that does not decode an Internal error with its cause,
//   and anything that on_message throws (or raises) the stream's end with
//   what was thrown (ThrownError).
// - Send queues an answer and returns at once: one write is in flight at a time
//   (two would abort the process), the next starts from the completion of the
//   one before, and answers leave in the order of their Sends. While more are
//   queued, a write goes out with the buffer hint, so that gRPC can put a burst
//   of answers into one batch of frames. An answer over the channel's limit, or
//   sent after CloseSend or the end, fails Send; one that was queued and then
//   could not be written goes to its on_failed with EndOfStream().
// - CloseSend half-closes once, after the answers already queued; later calls
//   do nothing, and Send after it is an error.
// - Any task may Send, CloseSend and Cancel; the stream lives at least until
//   on_end has returned.
// - Once the call is over, the stream lets go of its ClientContext and its
//   channel (before on_end runs): a stream that a task still holds after its
//   end, to send an answer that will fail, keeps no connection open.
//
//   auto ch = Channel::Dial("127.0.0.1:9000", ChannelOptions{100});
//   auto s = OpenStream<streams::Run>(ch.value, ctx, &md);   // s.err when it cannot open
//   s.value->Start(
//       [](const auto& stream, std::shared_ptr<::driver::RunRequest> req) { ... hand to a task,
//            which calls stream->Send(answer, on_failed) ... },
//       [](const auto& stream, base::Error end) { stream->CloseSend(); ... });
//
// Messages travel as raw buffers and are decoded here: with gRPC's own
// decoding, a message that fails to decode leaves the call waiting for the
// server, and the cause is lost.

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "base/context.h"
#include "base/error.h"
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

// How a stream reads: each read from the end of the previous one's handling,
// or only when the handler asks for the next.
enum class Pace { kFree, kOneAtATime };

// Decodes a received buffer into message; the error names the cause (malformed
// wire data, or the string field that is not valid UTF-8). The buffer is
// emptied.
base::Error DecodeReceived(grpc::ByteBuffer* buffer, google::protobuf::Message* message);
// What was thrown as an error: a raised error as itself, a raised value as its
// "%v" text, any other exception as its what() text. Never throws.
base::Error ThrownError(const std::exception_ptr& thrown) noexcept;
// Encodes message for sending; fails when it is larger than limit bytes.
base::Error EncodeForSend(const google::protobuf::Message& message, int limit, grpc::ByteBuffer* out);

template <class Out, class In>
class Stream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                     public std::enable_shared_from_this<Stream<Out, In>> {
 public:
  using OnMessage = std::function<void(const std::shared_ptr<Stream>&, std::shared_ptr<In>)>;
  using OnEnd = std::function<void(const std::shared_ptr<Stream>&, base::Error)>;
  using OnFailed = std::function<void(const base::Error&)>;

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Opens a stream of path on channel with md (lower-cased and checked) as its
  // metadata. The stream follows ctx: its end cancels the stream.
  static base::Result<std::shared_ptr<Stream>> Open(const std::shared_ptr<Channel>& channel, const char* path,
                                                    const base::Context& ctx, const Metadata* md);

  // Begins the call. Once only.
  void Start(OnMessage on_message, OnEnd on_end, Pace pace = Pace::kFree);
  // On a paced stream, starts the read of the next message; a second call for
  // the same message does nothing.
  void Next();

  base::Error Send(const Out& message, OnFailed on_failed = {});
  base::Error CloseSend();
  // Ends the stream from this side; after the end it does nothing.
  void Cancel();

 private:
  // What the call runs on: the channel, the method path (gRPC keeps a pointer
  // to it in the call's information) and the call's ClientContext, which holds
  // the connection. Made with the stream, let go when the call is over.
  struct Line {
    Line(std::shared_ptr<Channel> ch, const char* p, const base::Context& ctx, const Metadata* md)
        : channel(std::move(ch)), path(p), call(*channel, ctx, md) {}
    const std::shared_ptr<Channel> channel;  // outlives call, which is registered with it
    const std::string path;
    ActiveCall call;
  };

  Stream(std::shared_ptr<Channel> channel, const char* path, const base::Context& ctx, const Metadata* md)
      : limit_(channel->limit_bytes()), line_(std::make_shared<Line>(std::move(channel), path, ctx, md)) {}

  struct Pending {
    grpc::ByteBuffer bytes;
    OnFailed on_failed;
  };
  using Failed = std::vector<OnFailed>;
  // What to do once mu_ is released: the write or the half-close to start,
  // and the answers that failed.
  struct Step {
    grpc::ByteBuffer* write = nullptr;
    grpc::WriteOptions options;
    bool half_close = false;
    Failed failed;
  };

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  // The call was cancelled: a paced message's hold is let go of, so that the
  // call ends without waiting for the message's Next.
  void Cancelled();

  // What on_end is told, kept while a paced message is still being handled.
  struct Ending {
    std::shared_ptr<Stream> self;
    OnEnd on_end;
    base::Error end;
  };
  static void RunEnd(Ending ending) noexcept;

  // Hands message to on_message; false, and the stream ends with what was
  // thrown, when on_message throws.
  bool Deliver(std::shared_ptr<In> message);

  // With mu_ held: picks the next write or the half-close, or lets the call
  // end once nothing more can be written.
  Step WriteNextLocked();
  // With mu_ held: no write will start any more; the queued answers fail.
  void StopWritingLocked(Failed* failed);
  // Without mu_: does what the locked part picked.
  void Do(const Step& step);
  void ReadEnded(base::Error why);
  // The line while the call runs; none after its end.
  std::shared_ptr<Line> line() const;

  const int limit_;  // the channel's, kept for the sends that come after the end
  mutable std::mutex line_mu_;
  std::shared_ptr<Line> line_;  // none once the call is over
  std::shared_ptr<Stream> self_;  // from Start to the end of OnDone
  OnMessage on_message_;
  OnEnd on_end_;
  Pace pace_ = Pace::kFree;
  grpc::ByteBuffer in_;    // the read in flight

  // The hand-over of a free stream: one reaction hands messages to
  // on_message at a time; a message decoded meanwhile waits for it.
  std::mutex deliver_mu_;
  bool delivering_ = false;
  bool delivery_over_ = false;  // on_message threw: nothing more is handed over
  std::shared_ptr<In> waiting_;

  std::mutex mu_;
  std::deque<Pending> queue_;  // the front is being written while writing_
  bool started_ = false;
  bool writing_ = false;
  bool send_closed_ = false;   // CloseSend was called
  bool half_closed_ = false;   // WritesDone was started
  bool read_ended_ = false;
  bool stopped_ = false;       // no write starts any more: the hold is released
  base::Error read_err_;       // set when this side ended the reading (decoding, a throw)
  // A paced stream's message: handed over and its Next not yet called
  // (handling_), holding the call meanwhile (held_) unless it was cancelled.
  bool handling_ = false;
  bool held_ = false;
  bool cancelled_ = false;
  Ending ending_;  // the end that came while a message was being handled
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
  std::shared_ptr<Stream> s(new Stream(channel, path, ctx, md));
  if (s->line_->call.err()) return s->line_->call.err();
  if (base::Error err = channel->WaitConnected(ctx)) return err;
  return s;
}

template <class Out, class In>
void Stream<Out, In>::Start(OnMessage on_message, OnEnd on_end, Pace pace) {
  on_message_ = std::move(on_message);
  on_end_ = std::move(on_end);
  pace_ = pace;
  self_ = this->shared_from_this();
  // Only OnDone lets go of the line, and it comes after StartCall; the copy
  // keeps the line whole until this returns.
  const std::shared_ptr<Line> l = line();
  grpc::GenericStub stub(l->channel->raw());
  stub.PrepareBidiStreamingCall(l->call.context(), l->path, grpc::StubOptions(), this);
  // Weak: the stream may go while its call is being cancelled. The last
  // reference never goes here: after Start the stream holds itself until its
  // end, and by then it has let go of its call.
  l->call.OnCancel([w = this->weak_from_this()] {
    if (auto s = w.lock()) s->Cancelled();
  });
  // The writing side's hold: the call cannot end while an answer may still
  // be started. Released once reading has ended and no write is in flight.
  AddHold();
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  StartRead(&in_);
  StartCall();
}

template <class Out, class In>
std::shared_ptr<typename Stream<Out, In>::Line> Stream<Out, In>::line() const {
  std::lock_guard<std::mutex> lock(line_mu_);
  return line_;
}

template <class Out, class In>
void Stream<Out, In>::Cancel() {
  // A copy: the cancel runs without the lock, and the call it reaches stays
  // whole while it does, even when the end lets go of it meanwhile.
  if (std::shared_ptr<Line> l = line()) l->call.Cancel();
}

template <class Out, class In>
void Stream<Out, In>::Next() {
  bool read = false;
  bool release = false;
  Ending ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!handling_) return;
    handling_ = false;
    if (held_) {
      held_ = false;
      release = true;
      read = !read_ended_;
    }
    ending = std::move(ending_);
    ending_ = Ending{};
  }
  // The read starts before the hold goes, so the call stays whole for it.
  if (read) StartRead(&in_);
  if (release) RemoveHold();  // the hold of the message just handled
  if (ending.self) RunEnd(std::move(ending));
}

template <class Out, class In>
void Stream<Out, In>::Cancelled() {
  Step step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    // A read under way fails with the cancellation and ends the reading.
    if (!held_) return;
    held_ = false;
    // No read will start: the handled message's Next finds the reading over.
    read_ended_ = true;
    if (!writing_) StopWritingLocked(&step.failed);
  }
  Do(step);
  RemoveHold();  // the held message's
}

template <class Out, class In>
void Stream<Out, In>::OnReadDone(bool ok) {
  if (!ok) {
    ReadEnded({});
    return;
  }
  auto message = std::make_shared<In>();
  if (base::Error err = DecodeReceived(&in_, message.get())) {
    ReadEnded(err);
    return;
  }
  if (pace_ == Pace::kOneAtATime) {
    Step step;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handling_ = true;
      if (!cancelled_) {
        AddHold();  // until Next, or until the call is cancelled
        held_ = true;
      } else {
        // Cancelled while this message was on its way: it is handled, and
        // the call ends meanwhile.
        read_ended_ = true;
        if (!writing_) StopWritingLocked(&step.failed);
      }
    }
    Do(step);
    // A throw has ended the reading; the message is done with.
    if (!Deliver(std::move(message))) Next();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(deliver_mu_);
    if (delivery_over_) return;
    if (delivering_) {
      // The reaction that hands over the one before takes this one and
      // starts the next read then.
      waiting_ = std::move(message);
      return;
    }
    delivering_ = true;
  }
  for (;;) {
    StartRead(&in_);
    if (!Deliver(std::move(message))) {
      std::lock_guard<std::mutex> lock(deliver_mu_);
      delivery_over_ = true;
      delivering_ = false;
      waiting_.reset();
      return;
    }
    std::lock_guard<std::mutex> lock(deliver_mu_);
    if (!waiting_) {
      delivering_ = false;
      return;
    }
    message = std::move(waiting_);
  }
}

template <class Out, class In>
bool Stream<Out, In>::Deliver(std::shared_ptr<In> message) {
  std::exception_ptr thrown;
  try {
    on_message_(self_, std::move(message));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown) return true;
  // Nothing may unwind into gRPC: the stream ends with what was thrown, and
  // its end runs as for any other.
  ReadEnded(ThrownError(thrown));
  return false;
}

template <class Out, class In>
void Stream<Out, In>::ReadEnded(base::Error why) {
  Step step;
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first cause stands: a decoding failure and a throw may meet.
    if (why && !read_err_) {
      read_err_ = std::move(why);
      cancel = true;
    }
    read_ended_ = true;
    // The call is over (the server sends nothing after its status) or
    // cancelled: nothing queued can go out any more.
    if (!writing_) StopWritingLocked(&step.failed);
  }
  if (cancel) Cancel();
  Do(step);
}

template <class Out, class In>
base::Error Stream<Out, In>::Send(const Out& message, OnFailed on_failed) {
  grpc::ByteBuffer bytes;
  if (base::Error err = EncodeForSend(message, limit_, &bytes)) return err;
  Step step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (send_closed_) return StatusError(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
    if (stopped_ || !started_) return EndOfStream();
    queue_.push_back(Pending{std::move(bytes), std::move(on_failed)});
    if (!writing_) step = WriteNextLocked();
  }
  Do(step);
  return {};
}

template <class Out, class In>
base::Error Stream<Out, In>::CloseSend() {
  Step step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (send_closed_) return {};
    send_closed_ = true;
    if (!writing_ && !stopped_ && started_) step = WriteNextLocked();
  }
  Do(step);
  return {};
}

template <class Out, class In>
typename Stream<Out, In>::Step Stream<Out, In>::WriteNextLocked() {
  Step step;
  if (read_ended_) {
    StopWritingLocked(&step.failed);
    return step;
  }
  if (!queue_.empty()) {
    // Started once the lock is released: writing_ keeps the front in place
    // and every other writer out until the write completes.
    writing_ = true;
    step.write = &queue_.front().bytes;
    if (queue_.size() > 1) step.options.set_buffer_hint();
    return step;
  }
  if (send_closed_ && !half_closed_) {
    half_closed_ = true;
    writing_ = true;
    step.half_close = true;
  }
  return step;
}

template <class Out, class In>
void Stream<Out, In>::Do(const Step& step) {
  if (step.write != nullptr) {
    StartWrite(step.write, step.options);
  } else if (step.half_close) {
    StartWritesDone();
  }
  for (const auto& f : step.failed) f(EndOfStream());
}

template <class Out, class In>
void Stream<Out, In>::StopWritingLocked(Failed* failed) {
  if (stopped_) return;
  stopped_ = true;
  for (auto& p : queue_) {
    if (p.on_failed) failed->push_back(std::move(p.on_failed));
  }
  queue_.clear();
  RemoveHold();
}

template <class Out, class In>
void Stream<Out, In>::OnWriteDone(bool ok) {
  Step step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (!ok) {
      // The call is broken: this answer and every queued one are lost.
      if (queue_.front().on_failed) step.failed.push_back(std::move(queue_.front().on_failed));
      queue_.pop_front();
      StopWritingLocked(&step.failed);
    } else {
      queue_.pop_front();
      step = WriteNextLocked();
    }
  }
  Do(step);
}

template <class Out, class In>
void Stream<Out, In>::OnWritesDoneDone(bool) {
  Step step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (read_ended_) StopWritingLocked(&step.failed);
  }
  Do(step);
}

template <class Out, class In>
void Stream<Out, In>::OnDone(const grpc::Status& status) {
  std::shared_ptr<Line> l;
  {
    std::lock_guard<std::mutex> lock(line_mu_);
    l = std::move(line_);
  }
  base::Error end = read_err_;
  if (!end) end = status.ok() ? EndOfStream() : l ? l->call.ErrorFor(status) : StatusToError(status);
  // The call is over: its ClientContext and the channel go now (or when a
  // Cancel still under way lets go of its copy), so that whoever holds the
  // stream from here on holds no connection. The one channel that keeps
  // gRPC's callback queue lives on, so the last reference to any other may go
  // on this gRPC thread.
  l.reset();
  // This stream lives until the end of this reaction; the handlers go now,
  // so that nothing they hold keeps the stream.
  Ending ending{std::move(self_), std::move(on_end_), std::move(end)};
  on_message_ = nullptr;
  on_end_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handling_) {
      // Cancelled while a paced message is being handled: the end is told
      // from its Next, after the last message as ever.
      ending_ = std::move(ending);
      return;
    }
  }
  RunEnd(std::move(ending));
}

template <class Out, class In>
void Stream<Out, In>::RunEnd(Ending ending) noexcept {
  // Nothing may unwind into gRPC or the caller of Next; the end has been
  // handed over as far as it got, and there is no one left to tell.
  try {
    if (ending.on_end) ending.on_end(ending.self, std::move(ending.end));
  } catch (...) {
  }
}

}  // namespace camdrv::protocol
