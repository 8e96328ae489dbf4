// The idle process: the real camera-driver binary against the fake platform
// and a private broker, with its seven streams open and nothing to do. Prints
// the threads it runs with (by name) and its memory: the resident set and the
// private dirty part of it, the rest being shared library pages.
//
// Then the same process with a thousand cameras that answer 200 (bench/cameras.h),
// each probed once a second for 10 s, its points published on the broker:
// the probes answered against those due, and the process's peak resident set
// (counted from the start request on) over the idle one, per camera.
//
//   idle_bench [seconds idle first] [binary]
//
// The default of 35 s outlasts the task pool's idle timeout, so the workers
// of the start-up are gone; the default binary is the one built here.
// Options (--...) are those that scripts/bench gives every program: ignored.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cameras.h"
#include "fakes/fake_platform.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;

// The kB figure of a "Name:   123 kB" line of a /proc file; -1 when absent.
long procField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

std::map<std::string, int> threadNames(int pid) {
  std::map<std::string, int> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    out[name]++;
  }
  closedir(d);
  return out;
}

bool allOpen(const fakes::FakePlatform& p) {
  return p.WaitForOpen<fakes::stream::Schema>(1, 20s) && p.WaitForOpen<fakes::stream::Start>(1, 20s) &&
         p.WaitForOpen<fakes::stream::Run>(1, 20s) && p.WaitForOpen<fakes::stream::WriteTag>(1, 20s) &&
         p.WaitForOpen<fakes::stream::BatchRun>(1, 20s) && p.WaitForOpen<fakes::stream::Debug>(1, 20s) &&
         p.WaitForOpen<fakes::stream::HttpProxy>(1, 20s);
}

constexpr int kCameras = 1000;
benchsupport::Cameras cameras;

// The thousand cameras on the running process: what they cost it.
int probeCameras(fakes::FakePlatform& platform, int pid, long idleRss) {
  const std::string procDir = "/proc/" + std::to_string(pid);
  // The peak resident set counts from here on.
  if (std::string e = fakes::WriteFile(procDir + "/clear_refs", "5"); !e.empty()) {
    std::fprintf(stderr, "the peak resident set cannot be reset: %s\n", e.c_str());
    return 1;
  }
  ::driver::StartRequest req;
  req.set_request("cameras");
  req.set_config(cameras.StartConfig(cameras.answeringPort(), "1"));
  if (!platform.Send<fakes::stream::Start>(req)) {
    std::fprintf(stderr, "the start request could not be sent\n");
    return 1;
  }
  auto answer = platform.Await<fakes::stream::Start>("cameras", 30s);
  if (!answer || answer->message().find("\"code\":200") == std::string::npos) {
    std::fprintf(stderr, "start: %s\n", answer ? answer->message().c_str() : "no answer");
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  // The ticks at 1 s ... 10 s after the start, each 0.5 s in.
  std::this_thread::sleep_until(started + 500ms);
  int before = cameras.totalTries();
  std::this_thread::sleep_until(started + 10500ms);
  int answered = cameras.totalTries() - before;
  const long peak = procField(procDir + "/status", "VmHWM");
  const long rss = procField(procDir + "/status", "VmRSS");
  int threads = 0;
  for (const auto& [name, n] : threadNames(pid)) threads += n;
  std::printf("%d cameras answering, probed once a second for 10 s:\n", kCameras);
  std::printf("  probes answered: %d of %d due\n", answered, 10 * kCameras);
  std::printf("  threads: %d\n", threads);
  std::printf("  resident: %.1f MB now, %.1f MB at the peak: %.1f MB over idle, %.1f KB per camera\n",
              rss / 1024.0, peak / 1024.0, (peak - idleRss) / 1024.0,
              static_cast<double>(peak - idleRss) / kCameras);
  return 0;
}

int run(int idleSeconds, const std::string& binary) {
  fakes::FakePlatform platform;
  if (!platform.Start()) {
    std::fprintf(stderr, "fake platform: %s\n", platform.error().c_str());
    return 1;
  }
  fakes::Mosquitto broker;
  if (std::string e = broker.Start(); !e.empty()) {
    std::fprintf(stderr, "mosquitto: %s\n", e.c_str());
    return 1;
  }
  std::string dir = fakes::MakeTempDir("camdrv-idle");
  std::string yaml = "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n"
                     "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                     std::to_string(platform.port()) +
                     "\nmq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                     std::to_string(broker.port()) + "\nlog:\n  level: 4\n";
  fakes::WriteFile(dir + "/config.yaml", yaml);
  fakes::ChildProcess proc;
  if (std::string e = proc.Start({binary, "--config", dir}, {}, dir + "/out.log"); !e.empty()) {
    std::fprintf(stderr, "camera-driver: %s\n", e.c_str());
    return 1;
  }
  if (!allOpen(platform)) {
    std::fprintf(stderr, "the seven streams did not open:\n%s\n", fakes::ReadFile(dir + "/out.log").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const std::string proc_dir = "/proc/" + std::to_string(proc.pid());
  auto names = threadNames(proc.pid());
  int total = 0;
  for (const auto& [name, n] : names) total += n;
  std::printf("idle camera-driver, seven streams open, after %d s:\n", idleSeconds);
  std::printf("  threads: %d\n", total);
  for (const auto& [name, n] : names) std::printf("    %-18s %d\n", name.c_str(), n);
  const long rss = procField(proc_dir + "/status", "VmRSS");
  const long dirty = procField(proc_dir + "/smaps_rollup", "Private_Dirty");
  std::printf("  resident: %.1f MB, private dirty: %.1f MB\n", rss / 1024.0, dirty / 1024.0);
  int status = probeCameras(platform, proc.pid(), rss);
  proc.Signal(SIGTERM);
  proc.Wait(20s);
  fakes::RemoveTree(dir);
  return status;
}

}  // namespace
}  // namespace camdrv

int main(int argc, char** argv) {
  // The cameras' process comes first, while this one has no thread yet.
  if (!camdrv::cameras.Start(camdrv::kCameras)) return 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') args.emplace_back(argv[i]);
  }
  int status = camdrv::run(args.size() > 0 ? std::atoi(args[0].c_str()) : 35, args.size() > 1 ? args[1] : CAMDRV_BINARY);
  camdrv::cameras.Stop();
  return status;
}
