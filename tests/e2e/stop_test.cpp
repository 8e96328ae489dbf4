// The real camera-driver binary stopped while its broker takes nothing: frozen (MQTT, AMQP) or
// unreachable (Kafka), with every camera's point in flight. The stop keeps to about a second, and
// it loses nothing without a word: every probe the cameras answered before the signal ends as a
// point the broker delivers once it runs again, or as a failure record ("写数据点失败") written
// before the process left.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/camera_e2e.h"
#include "fakes/amqp_peer.h"
#include "fakes/camera_fleet.h"
#include "fakes/kafka_mock.h"
#include "fakes/rabbitmq_environment.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using namespace camdrv::e2e;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::RabbitMQEnvironment);

// A thousand cameras in an optimized build; the sanitizer build probes fewer beside the other
// tests of a loaded machine, still enough that most of their records were lost before.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCameras = 200;
#else
constexpr int kCameras = 1000;
#endif
// A run whose probe had been answered but whose point was not yet handed over when the signal
// came may end unrecorded as the process leaves: a few, not one in every camera.
constexpr int kSlack = kCameras / 50 + 2;
// The whole stop, with room for a loaded machine: a clean-up that waits out a broker (five
// seconds of flushing, say) does not fit.
constexpr auto kStopBound = 3500ms;

size_t countLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

class StopTest : public DriverProcessTest {
 protected:
  void SetUp() override {
    fakes::FleetOptions o;
    o.cameras = kCameras;
    o.workers = 2;
    // First: the fleet forks.
    ASSERT_EQ(fleet_.Start(o), "");
  }

  // The test's mosquitto unless a case sets another broker.
  std::string MQSection() const override { return mq_.empty() ? MosquittoSection(broker_.port()) : mq_; }
  int LogLevel() const override { return 4; }

  // Probes every camera once a second until points flow, takes the broker away (freeze), lets
  // the cameras go on for a few seconds (their points now wait for the broker), and sends
  // SIGTERM. Then, the broker back (thaw), every answered probe must show up as delivered
  // or recorded.
  void StopWhileTheBrokerTakesNothing(const std::function<void()>& freeze, const std::function<void()>& thaw,
                                      const std::function<long()>& delivered) {
    const long before = std::max(delivered(), 0L);  // a broker shared with other cases keeps theirs
    ASSERT_NO_FATAL_FAILURE(StartDriver("camdrv-stop"));
    ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Debug>(1, 30s)) << Log();
    entity::GrpcResult r = SendStart(platform_, "cameras", fleet_.StartConfig(fleet_.answeringPort(), "1"));
    ASSERT_EQ(r.Code, 200) << r.Error << Log().substr(0, 4000);
    ASSERT_TRUE(waitFor([&] { return fleet_.fewestTries() >= 2 && delivered() > 0; }, 60s))
        << fleet_.fewestTries() << " " << delivered() << Log().substr(0, 4000);

    freeze();
    std::this_thread::sleep_for(4s);
    const int answered = fleet_.totalTries();
    auto signalled = std::chrono::steady_clock::now();
    proc_.Signal(SIGTERM);
    int st = proc_.Wait(30s);
    auto took = std::chrono::steady_clock::now() - signalled;
    thaw();
    ASSERT_TRUE(WIFEXITED(st)) << Log().substr(0, 4000);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_LT(took, kStopBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // What the broker had taken before the stop, it delivers now; the count settles.
    long got = -1;
    for (long last = -2; got != last;) {
      last = got;
      std::this_thread::sleep_for(2s);
      got = delivered();
    }
    got -= before;
    const size_t recorded = countLines(log_, "写数据点失败");
    std::printf("stopped in %lld ms: %d answered, %ld delivered, %zu recorded\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                answered, got, recorded);
    EXPECT_GE(got + static_cast<long>(recorded), answered - kSlack)
        << answered << " answered, " << got << " delivered, " << recorded << " recorded\n"
        << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
  }

  fakes::CameraFleet fleet_;
  std::string mq_;
};

TEST_F(StopTest, MQTTBrokerFrozen) {
  ASSERT_NO_FATAL_FAILURE(StopWhileTheBrokerTakesNothing(
      [&] { broker_.Pause(); }, [&] { broker_.Resume(); },
      [&] {
        std::ifstream in(sub_);
        long n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(" data/") != std::string::npos;
        return n;
      }));
}

TEST_F(StopTest, AMQPBrokerFrozen) {
  fakes::RabbitMQ& node = fakes::SharedRabbitMQ();
  fakes::AMQPPeer peer;
  ASSERT_EQ(peer.Connect(node.port()), "");
  ASSERT_EQ(peer.DeclareSharedQueue("stopped"), "");
  ASSERT_EQ(peer.Bind("stopped", "amq.topic", "data.#"), "");
  mq_ = "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(node.port()) +
        "\n    username: " + fakes::RabbitMQ::username() + "\n    password: " + fakes::RabbitMQ::password() +
        "\n    exchange: amq.topic\n";
  ASSERT_NO_FATAL_FAILURE(StopWhileTheBrokerTakesNothing(
      [&] { node.Pause(); }, [&] { node.Resume(); },
      [&] {
        // A peer of its own for each count: the first one may not outlive the freeze.
        fakes::AMQPPeer counter;
        if (!counter.Connect(node.port()).empty()) return -1L;
        return static_cast<long>(counter.MessageCount("stopped"));
      }));
}

TEST_F(StopTest, KafkaClusterUnreachable) {
  fakes::KafkaMock kafka;
  ASSERT_EQ(kafka.error(), "");
  ASSERT_EQ(kafka.CreateTopic("data"), "");
  mq_ = "mq:\n  type: kafka\n  kafka:\n    brokers: [" + kafka.Bootstraps() + "]\n";
  ASSERT_NO_FATAL_FAILURE(StopWhileTheBrokerTakesNothing(
      [&] { kafka.Down(); }, [&] { kafka.Up(); },
      [&] { return fakes::KafkaMock::StoredCount(kafka.Bootstraps(), "data", 4); }));
}

}  // namespace
}  // namespace camdrv
