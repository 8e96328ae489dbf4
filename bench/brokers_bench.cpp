// The real camera-driver binary with a thousand cameras that answer 200, each probed once a
// second, against each broker in turn (mosquitto, rabbitmq-server, librdkafka's mock cluster):
//
//   1. steady: the cameras for `seconds` (default 60);
//   2. frozen: the broker stopped with SIGSTOP for 30 s while the cameras go on, then let go
//      for 10 s more;
//   3. silent: as many cameras that never answer, for 20 s (their probes fail at their deadline,
//      together, and no point is written);
//   4. stop while frozen: the cameras for 5 s, the broker frozen for 8 s with every camera's
//      point in flight, then SIGTERM: the time to the process's exit, and once the broker is let
//      go, the balance of answered probes, delivered points and failure records, so that a stop
//      is seen to lose nothing without a record.
//
// The Kafka mock cluster runs in a process of its own, forked like the cameras before this one
// has a thread, so that it can be frozen as the real brokers are.
//
// After each phase the cameras are stopped (a start without tables) and their last runs are
// waited for. Printed per phase: the process's peak thread count (sampled every 50 ms), its peak
// resident set over the idle one, the probes answered, the points the broker received and the
// points the process reported failed ("写数据点失败"), so that every answered probe shows up as
// delivered or failed; for the silent phase the probes tried and the failures recorded
// ("请求失败").
//
//   brokers_bench [seconds] [binary] [mqtt|rabbit|kafka ...]
//
// With seconds 0 only the last phase runs.
//
// Options (--...) are those that scripts/bench gives every program: ignored.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mqtt/async_client.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cameras.h"
#include "fakes/amqp_peer.h"
#include "fakes/fake_platform.h"
#include "fakes/kafka_mock.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"
#include "fakes/rabbitmq.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;

constexpr int kCameras = 1000;
constexpr auto kFrozen = 30s;
constexpr auto kAfterFrozen = 10s;
// The longest a point may wait for its outcome after the cameras stop: the backends give up on
// a broker that does not answer within 30-40 s.
constexpr auto kOutcomeWait = 60s;
constexpr auto kSilent = 20s;
// A silent camera's probe ends at its deadline (5 s): the last ones have by then.
constexpr auto kSilentSettle = 7s;
benchsupport::Cameras cameras;

// The Kafka mock cluster in a child process: forked before the benchmark has a thread, serving
// until the pipe to it closes, stopped and let go with signals.
class KafkaChild {
 public:
  bool Start() {
    int up[2], keep[2];
    if (::pipe(up) != 0 || ::pipe(keep) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(keep[1]);
      std::string line;
      {
        fakes::KafkaMock mock;
        line = mock.error().empty() && mock.CreateTopic("data").empty() ? mock.Bootstraps() : "";
        line += "\n";
        (void)!::write(up[1], line.data(), line.size());
        char c;
        while (::read(keep[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(keep[0]);
    keep_ = keep[1];
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') bootstraps_ += c;
    ::close(up[0]);
    return !bootstraps_.empty();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::close(keep_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~KafkaChild() { Stop(); }
  const std::string& bootstraps() const { return bootstraps_; }
  void Freeze() const { ::kill(pid_, SIGSTOP); }
  void Thaw() const { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
  int keep_ = -1;
  std::string bootstraps_;
};
KafkaChild kafkaChild;

long procField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

int threadsOf(int pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

size_t countLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// A broker with a way to count the points that reached it.
struct Broker {
  std::string yaml;                      // the mq section of the configuration
  std::function<long()> delivered;       // points received so far
  std::function<void()> freeze, thaw;    // SIGSTOP and SIGCONT
};

bool allOpen(const fakes::FakePlatform& p) {
  return p.WaitForOpen<fakes::stream::Schema>(1, 30s) && p.WaitForOpen<fakes::stream::Start>(1, 30s) &&
         p.WaitForOpen<fakes::stream::Run>(1, 30s) && p.WaitForOpen<fakes::stream::WriteTag>(1, 30s) &&
         p.WaitForOpen<fakes::stream::BatchRun>(1, 30s) && p.WaitForOpen<fakes::stream::Debug>(1, 30s) &&
         p.WaitForOpen<fakes::stream::HttpProxy>(1, 30s);
}

bool start(fakes::FakePlatform& platform, const std::string& name, const std::string& config) {
  ::driver::StartRequest req;
  req.set_request(name);
  req.set_config(config);
  if (!platform.Send<fakes::stream::Start>(req)) return false;
  auto answer = platform.Await<fakes::stream::Start>(name, 30s);
  return answer && answer->message().find("\"code\":200") != std::string::npos;
}

// One phase: the cameras on for `on` (with the broker frozen for `frozen` of it, from 5 s in),
// at the answering port or, silent, at the one that never answers.
int phase(const char* title, fakes::FakePlatform& platform, Broker& broker, int pid, const std::string& log,
          long idleRss, std::chrono::seconds on, std::chrono::seconds frozen, int round, bool silent = false) {
  const std::string procDir = "/proc/" + std::to_string(pid);
  fakes::WriteFile(procDir + "/clear_refs", "5");
  long deliveredBefore = broker.delivered();
  size_t failedBefore = countLines(log, "写数据点失败");
  size_t probeFailedBefore = countLines(log, "请求失败");
  int triesBefore = cameras.totalTries();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threadsOf(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  const int port = silent ? cameras.silentPort() : cameras.answeringPort();
  if (!start(platform, "cameras" + std::to_string(round), cameras.StartConfig(port, "1"))) {
    std::fprintf(stderr, "the start request failed\n");
    sampling = false;
    sampler.join();
    return 1;
  }
  auto begun = std::chrono::steady_clock::now();
  if (frozen.count() > 0) {
    std::this_thread::sleep_until(begun + 5s);
    broker.freeze();
    std::this_thread::sleep_until(begun + 5s + frozen);
    broker.thaw();
  }
  std::this_thread::sleep_until(begun + on);
  start(platform, "stop" + std::to_string(round), R"({"tables":[]})");
  int tries = cameras.totalTries() - triesBefore;
  if (silent) {
    std::this_thread::sleep_for(kSilentSettle);
    tries = cameras.totalTries() - triesBefore;
    sampling = false;
    sampler.join();
    std::printf("  %s: %lld s\n", title, static_cast<long long>(on.count()));
    std::printf("    peak threads: %d\n", peak.load());
    std::printf("    peak resident: %.1f MB, %.1f MB over idle\n", procField(procDir + "/status", "VmHWM") / 1024.0,
                (procField(procDir + "/status", "VmHWM") - idleRss) / 1024.0);
    std::printf("    probes tried: %d; failures recorded: %zu; points written: %ld\n", tries,
                countLines(log, "请求失败") - probeFailedBefore, broker.delivered() - deliveredBefore);
    std::fflush(stdout);
    return 0;
  }
  // Every answered probe's point ends delivered or failed.
  long delivered = 0;
  size_t failed = 0;
  auto until = std::chrono::steady_clock::now() + kOutcomeWait;
  do {
    std::this_thread::sleep_for(500ms);
    // Read again each time: the cameras may not have read the last requests yet.
    tries = cameras.totalTries() - triesBefore;
    delivered = broker.delivered() - deliveredBefore;
    failed = countLines(log, "写数据点失败") - failedBefore;
  } while (delivered + static_cast<long>(failed) < tries && std::chrono::steady_clock::now() < until);
  sampling = false;
  sampler.join();
  const long peakRss = procField(procDir + "/status", "VmHWM");
  std::printf("  %s: %lld s\n", title, static_cast<long long>(on.count()));
  std::printf("    peak threads: %d\n", peak.load());
  std::printf("    peak resident: %.1f MB, %.1f MB over idle\n", peakRss / 1024.0, (peakRss - idleRss) / 1024.0);
  std::printf("    probes answered: %d; points delivered: %ld, reported failed: %zu; unaccounted: %ld\n", tries,
              delivered, failed, tries - delivered - static_cast<long>(failed));
  // What the failures said, the first and the last.
  std::ifstream in(log);
  std::string first, last;
  for (std::string line; std::getline(in, line);) {
    if (line.find("写数据点失败") == std::string::npos) continue;
    if (first.empty()) first = line;
    last = line;
  }
  if (!first.empty()) std::printf("    first failure: %s\n    last failure: %s\n", first.c_str(), last.c_str());
  std::fflush(stdout);
  return 0;
}

// Phase 4: the process is stopped while the broker is frozen. Returns the process's status.
int stopWhileFrozen(fakes::FakePlatform& platform, Broker& broker, fakes::ChildProcess& proc,
                    const std::string& log) {
  long deliveredBefore = broker.delivered();
  size_t failedBefore = countLines(log, "写数据点失败");
  int triesBefore = cameras.totalTries();
  if (!start(platform, "cameras-stop", cameras.StartConfig(cameras.answeringPort(), "1"))) {
    std::fprintf(stderr, "the start request failed\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);
  broker.freeze();
  std::this_thread::sleep_for(8s);
  auto signalled = std::chrono::steady_clock::now();
  // The probes answered before the signal: those the cameras answer during the stop may be
  // in flight, unread by the process, as it leaves.
  int tries = cameras.totalTries() - triesBefore;
  proc.Signal(SIGTERM);
  int st = proc.Wait(60s);
  double exitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
  int triesAtExit = cameras.totalTries() - triesBefore;
  broker.thaw();
  // What the broker took before the stop, it delivers once it runs again.
  long delivered = 0;
  for (long last = -2; last != delivered;) {
    last = delivered;
    std::this_thread::sleep_for(3s);
    delivered = broker.delivered() - deliveredBefore;
  }
  size_t failed = countLines(log, "写数据点失败") - failedBefore;
  std::printf("  stop while frozen: exit %s after %.0f ms\n",
              WIFEXITED(st) ? ("status " + std::to_string(WEXITSTATUS(st))).c_str() : "by a signal", exitMs);
  // The runs go on during the stop, so points of probes answered after the signal are delivered or
  // recorded too: a point lost without a word shows as fewer than those answered before the
  // signal; those answered by the exit bound what may be missing (answers the process never read).
  const long accounted = delivered + static_cast<long>(failed);
  std::printf("    probes answered before the signal: %d, by the exit: %d; points delivered: %ld, reported failed: "
              "%zu; short of the first: %ld, of the second: %ld\n",
              tries, triesAtExit, delivered, failed, std::max(0L, tries - accounted),
              std::max(0L, triesAtExit - accounted));
  std::fflush(stdout);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

int run(const std::string& kind, std::chrono::seconds seconds, const std::string& binary) {
  fakes::FakePlatform platform;
  if (!platform.Start()) {
    std::fprintf(stderr, "fake platform: %s\n", platform.error().c_str());
    return 1;
  }
  // The brokers and their counters; only the chosen one is started.
  std::unique_ptr<fakes::Mosquitto> mosquitto;
  std::unique_ptr<mqtt::async_client> subscriber;
  std::atomic<long> mqttCount{0};
  std::unique_ptr<fakes::RabbitMQ> rabbit;
  std::unique_ptr<fakes::AMQPPeer> peer;
  Broker broker;
  if (kind == "mqtt") {
    mosquitto = std::make_unique<fakes::Mosquitto>();
    if (std::string e = mosquitto->Start(); !e.empty()) {
      std::fprintf(stderr, "mosquitto: %s\n", e.c_str());
      return 1;
    }
    subscriber = std::make_unique<mqtt::async_client>(mosquitto->Address(), "counter",
                                                       mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
    subscriber->set_message_callback([&](mqtt::const_message_ptr) { ++mqttCount; });
    try {
      subscriber->connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true)
                              .keep_alive_interval(std::chrono::seconds(120)).finalize())->wait();
      subscriber->subscribe("data/#", 0)->wait();
    } catch (const mqtt::exception& e) {
      std::fprintf(stderr, "counting subscriber: %s\n", e.what());
      return 1;
    }
    broker.yaml = "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(mosquitto->port()) + "\n";
    broker.delivered = [&] { return mqttCount.load(); };
    broker.freeze = [&] { mosquitto->Pause(); };
    broker.thaw = [&] { mosquitto->Resume(); };
  } else if (kind == "rabbit") {
    rabbit = std::make_unique<fakes::RabbitMQ>();
    if (std::string e = rabbit->Start(); !e.empty()) {
      std::fprintf(stderr, "rabbitmq-server: %s\n", e.c_str());
      return 1;
    }
    peer = std::make_unique<fakes::AMQPPeer>();
    std::string e = peer->Connect(rabbit->port());
    if (e.empty()) e = peer->DeclareSharedQueue("counted");
    if (e.empty()) e = peer->Bind("counted", "amq.topic", "data.#");
    if (!e.empty()) {
      std::fprintf(stderr, "counting queue: %s\n", e.c_str());
      return 1;
    }
    broker.yaml = "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(rabbit->port()) +
                  "\n    username: guest\n    password: guest\n    exchange: amq.topic\n";
    // A peer of its own for each count: one left idle through a long phase may have been cut.
    broker.delivered = [&] {
      fakes::AMQPPeer counter;
      if (!counter.Connect(rabbit->port()).empty()) return -1L;
      return static_cast<long>(counter.MessageCount("counted"));
    };
    broker.freeze = [&] { rabbit->Pause(); };
    broker.thaw = [&] { rabbit->Resume(); };
  } else {
    if (kafkaChild.bootstraps().empty()) {
      std::fprintf(stderr, "kafka mock: no cluster\n");
      return 1;
    }
    broker.yaml = "mq:\n  type: kafka\n  kafka:\n    brokers: [" + kafkaChild.bootstraps() + "]\n";
    broker.delivered = [&] { return fakes::KafkaMock::StoredCount(kafkaChild.bootstraps(), "data", 4); };
    broker.freeze = [&] { kafkaChild.Freeze(); };
    broker.thaw = [&] { kafkaChild.Thaw(); };
  }

  std::string dir = fakes::MakeTempDir("camdrv-brokers");
  fakes::WriteFile(dir + "/config.yaml", "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n"
                                         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                                             std::to_string(platform.port()) + "\n" + broker.yaml +
                                             "log:\n  level: 4\n");
  fakes::ChildProcess proc;
  const std::string log = dir + "/out.log";
  if (std::string e = proc.Start({binary, "--config", dir}, {}, log); !e.empty()) {
    std::fprintf(stderr, "camera-driver: %s\n", e.c_str());
    return 1;
  }
  if (!allOpen(platform)) {
    std::fprintf(stderr, "the seven streams did not open:\n%s\n", fakes::ReadFile(log).c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const long idleRss = procField("/proc/" + std::to_string(proc.pid()) + "/status", "VmRSS");
  std::printf("%s: idle %.1f MB resident, %d threads\n", kind.c_str(), idleRss / 1024.0, threadsOf(proc.pid()));
  int status = 0;
  if (seconds.count() > 0) status = phase("steady", platform, broker, proc.pid(), log, idleRss, seconds, 0s, 0);
  if (status == 0 && seconds.count() > 0) {
    status = phase("frozen for 30 s", platform, broker, proc.pid(), log, idleRss, 5s + kFrozen + kAfterFrozen,
                   kFrozen, 1);
  }
  if (status == 0 && seconds.count() > 0) {
    status = phase("silent cameras", platform, broker, proc.pid(), log, idleRss,
                   std::chrono::duration_cast<std::chrono::seconds>(kSilent), 0s, 2, true);
  }
  if (status == 0) status = stopWhileFrozen(platform, broker, proc, log);
  proc.Signal(SIGTERM);
  proc.Wait(20s);
  if (subscriber) {
    try {
      subscriber->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }
  fakes::RemoveTree(dir);
  return status;
}

}  // namespace
}  // namespace camdrv

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') args.emplace_back(argv[i]);
  }
  int seconds = args.size() > 0 ? std::atoi(args[0].c_str()) : 60;
  std::string binary = args.size() > 1 ? args[1] : CAMDRV_BINARY;
  std::vector<std::string> kinds(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  if (kinds.empty()) kinds = {"mqtt", "rabbit", "kafka"};
  // The cameras' and the Kafka cluster's processes come first, while this one has no thread yet.
  if (!camdrv::cameras.Start(camdrv::kCameras)) return 1;
  if (std::find(kinds.begin(), kinds.end(), "kafka") != kinds.end() && !camdrv::kafkaChild.Start()) {
    std::fprintf(stderr, "kafka mock: cannot start its process\n");
  }
  int status = 0;
  for (const auto& kind : kinds) status |= camdrv::run(kind, std::chrono::seconds(seconds), binary);
  camdrv::kafkaChild.Stop();
  camdrv::cameras.Stop();
  return status;
}
