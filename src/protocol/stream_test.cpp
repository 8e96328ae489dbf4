// The runtime's package namespace camdrv::driver may already hold names like
// these when the headers below are read; they must still reach the generated
// ::driver messages.
namespace camdrv::driver {
struct SchemaResult;
struct RunRequest;
struct HealthCheckResponse;
}  // namespace camdrv::driver

#include "protocol/stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "protocol/channel.h"
#include "protocol/status_error.h"

namespace camdrv::protocol {
namespace {

using namespace std::chrono_literals;
namespace stream = fakes::stream;
namespace method = fakes::method;

// A started stream as a test reads it: what it received, in order, and how
// it ended. The state outlives the test's own reference, as the stream's
// reactions may come after it.
template <class Kind>
class Receiver {
 public:
  using In = typename Kind::Recv;
  explicit Receiver(std::shared_ptr<StreamOf<Kind>> s, Pace pace = Pace::kFree)
      : stream(std::move(s)), st_(std::make_shared<State>()) {
    auto st = st_;
    stream->Start(
        [st](const std::shared_ptr<StreamOf<Kind>>&, std::shared_ptr<In> m) {
          std::lock_guard<std::mutex> lock(st->mu);
          st->got.push_back(std::move(m));
          st->cv.notify_all();
        },
        [st](const std::shared_ptr<StreamOf<Kind>>&, base::Error end) {
          std::lock_guard<std::mutex> lock(st->mu);
          st->end = std::move(end);
          st->ended = true;
          st->cv.notify_all();
        },
        pace);
  }
  // Ends the stream and waits for its end, so that no reaction outlives the test.
  ~Receiver() {
    stream->Cancel();
    End();
  }

  // The next message received; empty when the stream ended first or nothing came in time.
  std::shared_ptr<In> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait_for(lock, timeout, [&] { return st_->got.size() > taken_ || st_->ended; });
    if (st_->got.size() <= taken_) return nullptr;
    return st_->got[taken_++];
  }
  // What ended the stream; nullopt when it did not end in time.
  std::optional<base::Error> End(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (!st_->cv.wait_for(lock, timeout, [&] { return st_->ended; })) return std::nullopt;
    return st_->end;
  }

  std::shared_ptr<StreamOf<Kind>> stream;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<In>> got;
    bool ended = false;
    base::Error end;
  };
  std::shared_ptr<State> st_;
  size_t taken_ = 0;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start()) << platform_.error();
    auto ch = Channel::Dial(platform_.Target(), ChannelOptions{1});
    ASSERT_FALSE(ch.err) << ch.err.Message();
    channel_ = ch.value;
  }

  template <class Kind>
  std::shared_ptr<StreamOf<Kind>> MustOpen(const base::Context& ctx = base::Context::Background(),
                                           const Metadata* md = nullptr) {
    auto s = OpenStream<Kind>(channel_, ctx, md);
    EXPECT_FALSE(s.err) << s.err.Message();
    return s.value;
  }
  template <class Kind>
  std::unique_ptr<Receiver<Kind>> MustStart(const base::Context& ctx = base::Context::Background(),
                                            const Metadata* md = nullptr, Pace pace = Pace::kFree) {
    auto s = MustOpen<Kind>(ctx, md);
    if (!s) return nullptr;
    return std::make_unique<Receiver<Kind>>(s, pace);
  }

  fakes::FakePlatform platform_;
  std::shared_ptr<Channel> channel_;
};

TEST_F(StreamTest, OpenFailsWhenNothingListens) {
  fakes::FakePlatform gone;
  ASSERT_TRUE(gone.Start()) << gone.error();
  gone.Stop();  // its port is free now
  auto ch = Channel::Dial(gone.Target(), ChannelOptions{4});
  ASSERT_FALSE(ch.err);

  auto s = OpenStream<streams::Schema>(ch.value, base::Context::Background(), nullptr);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.value, nullptr);
  EXPECT_EQ(StatusCodeOf(s.err), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.err.Message(),
            "rpc error: code = Unavailable desc = connection error: cannot connect to " + gone.Target());

  ::driver::HealthCheckResponse resp;
  base::Error err = ch.value->Call(base::Context::Background(), nullptr, [&](grpc::ClientContext* cc) {
    return ch.value->DriverService().HealthCheck(cc, ::driver::HealthCheckRequest(), &resp);
  });
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(StreamTest, ExchangesAndReportsEveryEndAsAnError) {
  Metadata md = {{"SessionId", "6162"}, {"projectid", "70"}};
  auto run = MustStart<streams::Run>(base::Context::Background(), &md);
  ASSERT_TRUE(run);
  ASSERT_TRUE(platform_.WaitForOpen<stream::Run>(1, 10s));
  auto calls = platform_.CallsTo(stream::Run::kPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Meta("sessionid"), "6162");  // keys travel lower-cased
  EXPECT_EQ(calls[0].Meta("projectid"), "70");

  ::driver::RunRequest a, b;
  a.set_request("a");
  a.set_command("first");
  b.set_request("b");
  ASSERT_TRUE(platform_.Send<stream::Run>(a));
  ASSERT_TRUE(platform_.Send<stream::Run>(b));
  auto got_a = run->Recv();
  auto got_b = run->Recv();
  ASSERT_TRUE(got_a);
  ASSERT_TRUE(got_b);
  // Each receive is a message of its own: the first is intact after the second.
  EXPECT_EQ(got_a->request(), "a");
  EXPECT_EQ(got_a->command(), "first");
  EXPECT_EQ(got_b->request(), "b");
  EXPECT_EQ(got_b->command(), "");

  ::driver::RunResult answer;
  answer.set_request("a");
  ASSERT_FALSE(run->stream->Send(answer));
  EXPECT_TRUE(platform_.Await<stream::Run>("a", 10s).has_value());

  // An orderly end by the server is an error too.
  platform_.EndStreams<stream::Run>();
  EXPECT_EQ(run->End(), EndOfStream());
  EXPECT_EQ(run->Recv(), nullptr);
  EXPECT_EQ(run->stream->Send(answer), EndOfStream());  // nothing more goes out
  EXPECT_FALSE(run->stream->CloseSend());
  EXPECT_FALSE(run->stream->CloseSend());
  EXPECT_EQ(platform_.HalfCloses<stream::Run>(), 0);

  // A status end carries the status.
  auto debug = MustStart<streams::Debug>();
  ASSERT_TRUE(platform_.WaitForOpen<stream::Debug>(1, 10s));
  platform_.EndStreams<stream::Debug>(grpc::Status(grpc::StatusCode::NOT_FOUND, "no driver"));
  auto derr = debug->End();
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr->Message(), "rpc error: code = NotFound desc = no driver");
}

TEST_F(StreamTest, CloseSendHalfClosesOnceAfterTheQueuedAnswersAndReceivingGoesOn) {
  auto s = MustStart<streams::HttpProxy>();
  ASSERT_TRUE(platform_.WaitForOpen<stream::HttpProxy>(1, 10s));
  ::driver::HttpProxyResult r;
  r.set_request("last");
  EXPECT_FALSE(s->stream->Send(r));
  EXPECT_FALSE(s->stream->CloseSend());
  EXPECT_FALSE(s->stream->CloseSend());
  EXPECT_EQ(s->stream->Send(r).Message(), "rpc error: code = Internal desc = SendMsg called after CloseSend");
  // The fake ends its side once the client is done sending.
  EXPECT_EQ(s->End(), EndOfStream());
  EXPECT_TRUE(platform_.Await<stream::HttpProxy>("last", 10s).has_value());
  EXPECT_EQ(platform_.HalfCloses<stream::HttpProxy>(), 1);
}

TEST_F(StreamTest, APacedStreamReceivesTheNextMessageOnlyAfterNext) {
  auto s = MustStart<streams::Start>(base::Context::Background(), nullptr, Pace::kOneAtATime);
  ASSERT_TRUE(platform_.WaitForOpen<stream::Start>(1, 10s));
  for (const char* id : {"1", "2"}) {
    ::driver::StartRequest r;
    r.set_request(id);
    ASSERT_TRUE(platform_.Send<stream::Start>(r));
  }
  auto first = s->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request(), "1");
  EXPECT_EQ(s->Recv(200ms), nullptr);  // held back until the first is handled
  s->stream->Next();
  auto second = s->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request(), "2");
  s->stream->Next();
  platform_.EndStreams<stream::Start>();
  EXPECT_EQ(s->End(), EndOfStream());
}

// A paced stream's message holds the call only until the call is cancelled:
// closing the channel while the message is still being handled lets go of
// the call and the connection at once. The end is told at the message's
// Next, after it as ever, and an answer sent then fails.
TEST_F(StreamTest, APacedStreamCancelledWhileAMessageIsHandledLetsGoOfItsCallAtOnce) {
  auto ch = Channel::Dial(platform_.Target(), ChannelOptions{1});
  ASSERT_FALSE(ch.err) << ch.err.Message();
  std::weak_ptr<Channel> channel = ch.value;
  auto opened = OpenStream<streams::Start>(ch.value, base::Context::Background(), nullptr);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  auto rx = std::make_unique<Receiver<streams::Start>>(opened.value, Pace::kOneAtATime);
  std::shared_ptr<StreamOf<streams::Start>> held = opened.value;  // as the start request's task holds it
  ASSERT_TRUE(platform_.WaitForOpen<stream::Start>(1, 10s));
  EXPECT_EQ(platform_.Peers(), 1);
  ::driver::StartRequest r;
  r.set_request("1");
  ASSERT_TRUE(platform_.Send<stream::Start>(r));
  ASSERT_TRUE(rx->Recv());  // being handled: no Next yet

  EXPECT_FALSE(ch.value->Close());  // the pass ends
  ch.value.reset();
  for (int i = 0; i < 1000 && (!channel.expired() || platform_.Peers() != 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(channel.expired()) << "the handled message holds the call";
  EXPECT_EQ(platform_.Peers(), 0);
  EXPECT_FALSE(rx->End(100ms)) << "the end came before the handled message's Next";
  EXPECT_EQ(held->Send(::driver::StartResult()), EndOfStream());
  held->Next();
  auto end = rx->End();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end ? end->Message() : "", "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST_F(StreamTest, AFreeStreamHandsOverOneAtATimeAndInOrder) {
  // The next read starts before a message is handed over; a message that
  // arrives meanwhile must still wait for the hand-over before it.
  constexpr int kMessages = 300;
  auto s = MustOpen<streams::Run>();
  ASSERT_TRUE(s);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;
    int inside = 0, most = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto ended = std::make_shared<std::promise<base::Error>>();
  s->Start(
      [seen](const auto&, std::shared_ptr<::driver::RunRequest> m) {
        {
          std::lock_guard<std::mutex> lock(seen->mu);
          seen->most = std::max(seen->most, ++seen->inside);
        }
        // Slow enough that the next message is in before this one is done.
        std::this_thread::sleep_for(100us);
        std::lock_guard<std::mutex> lock(seen->mu);
        --seen->inside;
        seen->order.push_back(m->request());
        seen->cv.notify_all();
      },
      [ended](const auto&, base::Error end) { ended->set_value(end); });
  ASSERT_TRUE(platform_.WaitForOpen<stream::Run>(1, 10s));
  for (int i = 0; i < kMessages; ++i) {
    ::driver::RunRequest r;
    r.set_request(std::to_string(i));
    ASSERT_TRUE(platform_.Send<stream::Run>(r));
  }
  {
    std::unique_lock<std::mutex> lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 30s, [&] { return seen->order.size() == kMessages; }));
    EXPECT_EQ(seen->most, 1);
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(seen->order[i], std::to_string(i));
  }
  s->Cancel();
  auto end = ended->get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
}

TEST_F(StreamTest, AHandOverThatThrowsEndsTheStreamAndItsEndStillRuns) {
  auto s = MustOpen<streams::Run>();
  ASSERT_TRUE(s);
  auto ended = std::make_shared<std::promise<base::Error>>();
  auto handed = std::make_shared<std::atomic<int>>(0);
  s->Start(
      [handed](const auto&, auto) {
        handed->fetch_add(1);
        throw std::bad_alloc();
      },
      [ended](const auto&, base::Error end) { ended->set_value(end); });
  ASSERT_TRUE(platform_.WaitForOpen<stream::Run>(1, 10s));
  ::driver::RunRequest r;
  r.set_request("r");
  ASSERT_TRUE(platform_.Send<stream::Run>(r));
  // The stream may already have ended on the platform's side: this one then
  // does not go out at all.
  (void)platform_.Send<stream::Run>(r);
  auto end = ended->get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end.get().Message(), "std::bad_alloc");  // what was thrown
  EXPECT_EQ(handed->load(), 1);  // nothing is received after it
  EXPECT_TRUE(platform_.WaitForNoneOpen<stream::Run>(10s));
}

TEST_F(StreamTest, CloseEndsAnOpenStream) {
  auto s = MustStart<streams::Start>();
  ASSERT_TRUE(platform_.WaitForOpen<stream::Start>(1, 10s));
  EXPECT_FALSE(s->End(100ms).has_value());

  EXPECT_FALSE(channel_->Close());
  auto end = s->End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(platform_.WaitForNoneOpen<stream::Start>(10s));

  // Nothing new starts on a closed channel.
  auto again = OpenStream<streams::Start>(channel_, base::Context::Background(), nullptr);
  EXPECT_EQ(again.err.Message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  ::driver::Response resp;
  base::Error err = channel_->Call(base::Context::Background(), nullptr, [&](grpc::ClientContext* cc) {
    return channel_->DriverService().Event(cc, ::driver::Request(), &resp);
  });
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(platform_.CallsTo(method::Event::kPath).empty());
  EXPECT_FALSE(channel_->Close());  // closing twice is fine
}

TEST_F(StreamTest, ContextEndsStreamsAndCalls) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = MustStart<streams::BatchRun>(ctx);
  ASSERT_TRUE(platform_.WaitForOpen<stream::BatchRun>(1, 10s));
  cancel();
  auto end = s->End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Message(), "rpc error: code = Canceled desc = context canceled");

  // A context already ended starts nothing.
  auto late = OpenStream<streams::BatchRun>(channel_, ctx, nullptr);
  EXPECT_EQ(late.err.Message(), "rpc error: code = Canceled desc = context canceled");

  // The context's deadline is the call's deadline.
  auto release = std::make_shared<std::atomic<bool>>(false);
  platform_.SetHandler<method::FindTableData>([release](const ::driver::TableDataRequest&, ::driver::Response*) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return grpc::Status::OK;
  });
  auto [short_ctx, done] = base::WithTimeout(base::Context::Background(), 100ms);
  ::driver::Response resp;
  base::Error err = channel_->Call(short_ctx, nullptr, [&](grpc::ClientContext* cc) {
    return channel_->DriverService().FindTableData(cc, ::driver::TableDataRequest(), &resp);
  });
  release->store(true);
  done();
  EXPECT_EQ(err.Message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

TEST_F(StreamTest, ConcurrentSendersNeverBreakTheStream) {
  auto rx = MustStart<streams::Schema>();
  auto s = rx->stream;
  ASSERT_TRUE(platform_.WaitForOpen<stream::Schema>(1, 10s));
  constexpr int kTasks = 8;
  constexpr int kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ::driver::SchemaResult r;
        r.set_request(std::to_string(t) + "/" + std::to_string(i));
        r.set_message(std::string(1000 + i, 'x'));
        if (s->Send(r)) failures++;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Every answer arrived whole, once.
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto a = platform_.Await<stream::Schema>(std::to_string(t) + "/" + std::to_string(i), 10s);
      ASSERT_TRUE(a.has_value()) << t << "/" << i;
      EXPECT_EQ(a->message().size(), static_cast<size_t>(1000 + i));
    }
  }
  EXPECT_EQ(platform_.Answers<stream::Schema>().size(), static_cast<size_t>(kTasks * kEach));
}

TEST_F(StreamTest, SendersRacingTheEndAndTheHalfCloseGetErrorsNotAborts) {
  auto rx = MustStart<streams::WriteTag>();
  auto s = rx->stream;
  ASSERT_TRUE(platform_.WaitForOpen<stream::WriteTag>(1, 10s));
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      ::driver::RunResult r;
      r.set_request("x");
      // Sends before the half-close succeed and later ones fail; either is fine, an abort is not.
      while (!stop.load()) (void)s->Send(r, [](const base::Error&) {});
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(s->CloseSend());
  EXPECT_EQ(rx->End(), EndOfStream());
  stop.store(true);
  for (auto& t : tasks) t.join();
  ::driver::RunResult r;
  EXPECT_TRUE(s->Send(r));
}

// The platform reads no answer while they are sent, so they back up behind
// its flow-control window (64 KiB, far less than they make), and it ends the
// stream only once all are queued: the queue cannot drain before the end.
TEST_F(StreamTest, AnswersQueuedWhenTheStreamEndsFailOnceAndNeverGoOut) {
  platform_.Stop();
  platform_.SetFixedWindow();
  ASSERT_TRUE(platform_.Start()) << platform_.error();
  platform_.HoldAnswers<stream::Debug>();
  auto rx = MustStart<streams::Debug>();
  auto s = rx->stream;
  ASSERT_TRUE(platform_.WaitForOpen<stream::Debug>(1, 10s));
  constexpr int kAnswers = 2000;
  std::mutex mu;
  std::vector<int> failures(kAnswers, 0);
  for (int i = 0; i < kAnswers; ++i) {
    ::driver::Debug d;
    d.set_request(std::to_string(i));
    d.set_data(std::string(2000, 'd'));
    base::Error err = s->Send(d, [&, i](const base::Error& e) {
      EXPECT_EQ(e, EndOfStream());
      std::lock_guard<std::mutex> lock(mu);
      failures[i]++;
    });
    ASSERT_FALSE(err) << i << ": " << err.Message();  // the stream is open until the platform ends it
  }
  platform_.EndStreams<stream::Debug>(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  auto end = rx->End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Message(), "rpc error: code = Unavailable desc = gone");
  EXPECT_TRUE(platform_.WaitForNoneOpen<stream::Debug>(10s));
  // Everything is reported by the end: nothing fails after it.
  std::lock_guard<std::mutex> lock(mu);
  int failed = 0;
  for (int f : failures) {
    EXPECT_LE(f, 1);
    failed += f;
  }
  // At most a window's worth went out.
  EXPECT_GT(failed, kAnswers - 100);
  EXPECT_EQ(s->Send(::driver::Debug()), EndOfStream());
  // What was reported lost never reached the platform.
  for (const auto& a : platform_.Answers<stream::Debug>()) EXPECT_EQ(failures[std::stoi(a.request())], 0);
}

// A stream that has ended holds neither its call nor its channel, however
// long a task holds the stream (to send an answer that will fail): the
// connection closes with the last user of the channel.
TEST_F(StreamTest, AnEndedStreamLetsGoOfItsCallAndChannel) {
  auto ch = Channel::Dial(platform_.Target(), ChannelOptions{1});
  ASSERT_FALSE(ch.err) << ch.err.Message();
  std::weak_ptr<Channel> channel = ch.value;
  auto opened = OpenStream<streams::Run>(ch.value, base::Context::Background(), nullptr);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  ch.value.reset();  // from here on only the stream holds its channel
  auto rx = std::make_unique<Receiver<streams::Run>>(opened.value);
  std::shared_ptr<StreamOf<streams::Run>> held = opened.value;  // as a request task holds it
  ASSERT_TRUE(platform_.WaitForOpen<stream::Run>(1, 10s));
  EXPECT_EQ(platform_.Peers(), 1);

  platform_.EndStreams<stream::Run>(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_TRUE(rx->End());
  EXPECT_TRUE(channel.expired());  // on_end runs after the stream let go
  for (int i = 0; i < 1000 && platform_.Peers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform_.Peers(), 0);
  EXPECT_EQ(held->Send(::driver::RunResult()), EndOfStream());
  held->Cancel();  // nothing left to cancel
}

TEST_F(StreamTest, OversizedSendFailsAloneAndUndecodableRecvEndsTheStream) {
  auto rx = MustStart<streams::Debug>();
  auto s = rx->stream;
  ASSERT_TRUE(platform_.WaitForOpen<stream::Debug>(1, 10s));
  ::driver::Debug big;
  big.set_request("big");
  big.set_data(std::string(1048576, 'b'));  // over 1 MiB with its header
  base::Error err = s->Send(big);
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(err.Message(),
            "rpc error: code = ResourceExhausted desc = trying to send message larger than max (1048585 vs. 1048576)");
  ::driver::Debug small;
  small.set_request("small");
  EXPECT_FALSE(s->Send(small));
  EXPECT_TRUE(platform_.Await<stream::Debug>("small", 10s).has_value());

  // Read the debug stream as if it carried SchemaRequest: the bytes of data
  // land in the text field locale, where they are not valid UTF-8.
  auto wrong = Stream<::driver::Debug, ::driver::SchemaRequest>::Open(channel_, streams::Debug::kPath,
                                                                   base::Context::Background(), nullptr);
  ASSERT_FALSE(wrong.err);
  auto st = std::make_shared<std::promise<base::Error>>();
  wrong.value->Start([](const auto&, auto) {}, [st](const auto&, base::Error end) { st->set_value(end); });
  ASSERT_TRUE(platform_.WaitForOpen<stream::Debug>(2, 10s));
  ::driver::Debug bad;
  bad.set_request("r");
  bad.set_data("\xff\xfe");
  ASSERT_TRUE(platform_.Send<stream::Debug>(bad));  // the newest stream is the wrong one
  auto ended = st->get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  base::Error err2 = ended.get();
  EXPECT_EQ(StatusCodeOf(err2), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(err2.Message(),
            "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: string field "
            "driver.SchemaRequest.locale contains invalid UTF-8");
  EXPECT_EQ(wrong.value->Send(::driver::Debug()), EndOfStream());
}

grpc::ByteBuffer bufferOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

TEST(DecodeReceivedTest, NamesTheCause) {
  ::driver::HttpProxyRequest good;
  good.set_request("r");
  good.set_type("GET");
  good.set_headers("\xff");  // bytes may hold anything
  const std::string prefix = "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: ";
  const std::string malformed = prefix + "cannot parse invalid wire-format data";
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // empty: decodes
  };
  const Case cases[] = {
      {"well-formed", good.SerializeAsString(), ""},
      {"empty", "", ""},
      {"a text that is not UTF-8", std::string("\x12\x02\xc3\x28", 4),
       prefix + "string field driver.HttpProxyRequest.type contains invalid UTF-8"},
      {"a length past the end", std::string("\x0a\x05" "ab", 4), malformed},
      {"a field number of 0", std::string("\x00\x01", 2), malformed},
      {"a varint that never ends", std::string("\x08\xff\xff", 3), malformed},
  };
  for (const auto& c : cases) {
    grpc::ByteBuffer buffer = bufferOf(c.bytes);
    ::driver::HttpProxyRequest got;
    base::Error err = DecodeReceived(&buffer, &got);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    if (!err) {
      EXPECT_EQ(got.SerializeAsString(), c.bytes) << c.name;
    }
  }
}

TEST_F(StreamTest, InvalidMetadataIsAnErrorNotAnAbort) {
  const std::vector<Metadata> bad = {
      {{"drivername", "摄像头"}},
      {{"sessionid", "a\r\nb"}},
      {{"bad key", "v"}},
  };
  for (const auto& md : bad) {
    auto s = OpenStream<streams::Run>(channel_, base::Context::Background(), &md);
    EXPECT_EQ(StatusCodeOf(s.err), grpc::StatusCode::INTERNAL) << s.err.Message();
    ::driver::Response resp;
    base::Error err = channel_->Call(base::Context::Background(), &md, [&](grpc::ClientContext* cc) {
      return channel_->DriverService().Event(cc, ::driver::Request(), &resp);
    });
    EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::INTERNAL) << err.Message();
  }
  // Nothing reached the platform.
  EXPECT_TRUE(platform_.Calls().empty());
}

TEST_F(StreamTest, UnaryCallsCarryOnlyWhatTheCallerGives) {
  ::driver::HealthCheckResponse health;
  health.set_status(::driver::HealthCheckResponse::NOT_SERVING);
  platform_.SetHealth(health);
  ::driver::HealthCheckResponse resp;
  base::Error err = channel_->Call(base::Context::Background(), nullptr, [&](grpc::ClientContext* cc) {
    return channel_->DriverService().HealthCheck(cc, ::driver::HealthCheckRequest(), &resp);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.status(), ::driver::HealthCheckResponse::NOT_SERVING);

  Metadata md = {{"X-Request-Project", "p1"}, {"authorization", "Bearer t"}};
  ::api::Response got;
  err = channel_->Call(base::Context::Background(), &md, [&](grpc::ClientContext* cc) {
    return channel_->InstructService().GetCommands(cc, ::driver::RequestCommand(), &got);
  });
  ASSERT_FALSE(err) << err.Message();
  auto calls = platform_.CallsTo(method::GetCommands::kPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Meta("x-request-project"), "p1");
  EXPECT_EQ(calls[0].Meta("authorization"), "Bearer t");
  EXPECT_FALSE(platform_.CallsTo(method::HealthCheck::kPath)[0].Meta("x-request-project").has_value());

  platform_.SetHandler<method::Event>([](const ::driver::Request&, ::driver::Response*) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who");
  });
  ::driver::Response r;
  err = channel_->Call(base::Context::Background(), nullptr, [&](grpc::ClientContext* cc) {
    return channel_->DriverService().Event(cc, ::driver::Request(), &r);
  });
  EXPECT_EQ(err.Message(), "rpc error: code = Unauthenticated desc = who");
}

// gRPC runs every stream's reactions on threads of one queue that its channels
// and servers share; a stream's end may drop the last reference to its
// channel there, after every server has gone (a session's streams ending after
// a reconnect, or a test's platform stopped first). The process goes on, and
// later channels work.
TEST(StreamChannelTest, AStreamsEndMayDropTheLastChannel) {
  for (int round = 0; round < 3; ++round) {
    fakes::FakePlatform platform;
    ASSERT_TRUE(platform.Start()) << platform.error();
    auto ch = Channel::Dial(platform.Target(), ChannelOptions{1});
    ASSERT_FALSE(ch.err) << ch.err.Message();
    auto s = OpenStream<streams::Run>(ch.value, base::Context::Background(), nullptr);
    ASSERT_FALSE(s.err) << s.err.Message();
    ch.value.reset();  // from here on only the stream holds its channel
    std::promise<void> serverGone;
    std::shared_future<void> gone = serverGone.get_future().share();
    auto ended = std::make_shared<std::promise<base::Error>>();
    std::weak_ptr<StreamOf<streams::Run>> left = s.value;
    s.value->Start([](const auto&, auto) {},
                   [gone, ended](const auto&, base::Error end) {
                     gone.wait();
                     ended->set_value(std::move(end));
                   });
    s.value.reset();
    ASSERT_TRUE(platform.WaitForOpen<stream::Run>(1, 10s));
    platform.Stop();
    serverGone.set_value();
    auto end = ended->get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(StatusCodeOf(end.get()), grpc::StatusCode::UNAVAILABLE);
    for (int i = 0; i < 1000 && !left.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(left.expired());
  }
  // A new channel, and a whole exchange on it.
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  auto ch = Channel::Dial(platform.Target(), ChannelOptions{1});
  ASSERT_FALSE(ch.err) << ch.err.Message();
  auto s = OpenStream<streams::Debug>(ch.value, base::Context::Background(), nullptr);
  ASSERT_FALSE(s.err) << s.err.Message();
  Receiver<streams::Debug> r(s.value);
  ASSERT_TRUE(platform.WaitForOpen<stream::Debug>(1, 10s));
  ::driver::Debug d;
  d.set_request("d");
  ASSERT_TRUE(platform.Send<stream::Debug>(d));
  auto got = r.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request(), "d");
}

TEST(StreamKindsTest, PathsMatchTheSchema) {
  const auto* service = ::driver::HealthCheckRequest::descriptor()->file()->FindServiceByName("DriverService");
  ASSERT_NE(service, nullptr);
  auto path = [&](const char* name) {
    const auto* m = service->FindMethodByName(name);
    EXPECT_NE(m, nullptr) << name;
    EXPECT_TRUE(m->client_streaming() && m->server_streaming()) << name;
    return "/" + service->full_name() + "/" + m->name();
  };
  EXPECT_EQ(streams::Schema::kPath, path("SchemaStream"));
  EXPECT_EQ(streams::Start::kPath, path("StartStream"));
  EXPECT_EQ(streams::Run::kPath, path("RunStream"));
  EXPECT_EQ(streams::WriteTag::kPath, path("WriteTagStream"));
  EXPECT_EQ(streams::BatchRun::kPath, path("BatchRunStream"));
  EXPECT_EQ(streams::Debug::kPath, path("DebugStream"));
  EXPECT_EQ(streams::HttpProxy::kPath, path("HttpProxyStream"));
}

}  // namespace
}  // namespace camdrv::protocol
