// The idle process: the real camera-driver binary against the fake platform
// and a private broker, with its seven streams open and nothing to do. Prints
// the threads it runs with (by name) and its memory: the resident set and the
// private dirty part of it, the rest being shared library pages.
//
// Then the same process with a thousand cameras that answer 200 (bench/cameras.h),
// each probed once a second for 10 s, its points published on the broker:
// the probes answered against those due, and the process's peak resident set
// (counted from the start request on) over the idle one, per camera. The same
// follows for cameras whose answers carry a playlist: answering at once,
// after 20 ms, after 100 ms, and https ones; with the process's CPU % of a
// core and its threads for each.
//
//   idle_bench [seconds idle first] [binary]
//
// The default of 35 s outlasts the task pool's idle timeout, so the workers
// of the start-up are gone; the default binary is the one built here.
// Options (--...) are those that scripts/bench gives every program: ignored.
#include <dirent.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cameras.h"
#include "fakes/fake_platform.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"
#include "fakes/tls.h"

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

constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n"
    "#EXTINF:2.0,\nseg1.ts\n#EXTINF:2.0,\nseg2.ts\n#EXTINF:2.0,\nseg3.ts\n";
struct PlaylistFleet {
  const char* name;
  std::chrono::milliseconds delay;
  bool https;
  benchsupport::Cameras fleet;
};
PlaylistFleet playlistFleets[] = {
    {"playlist, answering at once", 0ms, false, {}},
    {"playlist, answering after 20 ms", 20ms, false, {}},
    {"playlist, answering after 100 ms", 100ms, false, {}},
    {"playlist, https", 0ms, true, {}},
};
fakes::TestCertificate* tls = nullptr;  // of the https cameras

// CPU seconds of process pid so far, all its threads.
double cpuSecondsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string st((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = st.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(st.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The thousand cameras on the running process: what they cost it.
int probeCameras(fakes::FakePlatform& platform, int pid, long idleRss, benchsupport::Cameras& cameras = camdrv::cameras,
                 const char* what = "answering") {
  const std::string procDir = "/proc/" + std::to_string(pid);
  // The peak resident set counts from here on.
  if (std::string e = fakes::WriteFile(procDir + "/clear_refs", "5"); !e.empty()) {
    std::fprintf(stderr, "the peak resident set cannot be reset: %s\n", e.c_str());
    return 1;
  }
  ::driver::StartRequest req;
  req.set_request(std::string("cameras ") + what);
  req.set_config(cameras.StartConfig(cameras.answeringPort(), "1"));
  if (!platform.Send<fakes::stream::Start>(req)) {
    std::fprintf(stderr, "the start request could not be sent\n");
    return 1;
  }
  auto answer = platform.Await<fakes::stream::Start>(req.request(), 30s);
  if (!answer || answer->message().find("\"code\":200") == std::string::npos) {
    std::fprintf(stderr, "start: %s\n", answer ? answer->message().c_str() : "no answer");
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  // The ticks at 1 s ... 10 s after the start, each 0.5 s in.
  std::this_thread::sleep_until(started + 500ms);
  int before = cameras.totalTries();
  int acceptedBefore = cameras.accepted();
  double cpuBefore = cpuSecondsOf(pid);
  std::this_thread::sleep_until(started + 10500ms);
  int answered = cameras.totalTries() - before;
  int accepted = cameras.accepted() - acceptedBefore;
  double cpu = cpuSecondsOf(pid) - cpuBefore;
  const long peak = procField(procDir + "/status", "VmHWM");
  const long rss = procField(procDir + "/status", "VmRSS");
  int threads = 0;
  for (const auto& [name, n] : threadNames(pid)) threads += n;
  std::printf("%d cameras %s, probed once a second for 10 s:\n", kCameras, what);
  std::printf("  probes answered: %d of %d due\n", answered, 10 * kCameras);
  std::printf("  connections opened per probe: %.3f\n", answered > 0 ? static_cast<double>(accepted) / answered : 0.0);
  std::printf("  CPU: %.1f %% of a core\n", 100.0 * cpu / 10);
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
  // The https cameras' authority, for the process's prober.
  if (std::string e = proc.Start({binary, "--config", dir}, {"SSL_CERT_FILE=" + tls->caFile()}, dir + "/out.log");
      !e.empty()) {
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
  for (PlaylistFleet& f : playlistFleets) {
    if (status != 0) break;
    // The earlier cameras' jobs end with this start; their last runs are over within a
    // probe's deadline.
    std::this_thread::sleep_for(6s);
    status = probeCameras(platform, proc.pid(), rss, f.fleet, f.name);
  }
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
  camdrv::tls = new camdrv::fakes::TestCertificate();
  if (!camdrv::tls->error().empty()) return 1;
  for (camdrv::PlaylistFleet& f : camdrv::playlistFleets) {
    camdrv::fakes::FleetOptions o;
    o.cameras = camdrv::kCameras;
    o.delay = f.delay;
    o.body = camdrv::kPlaylist;
    o.tls = f.https ? camdrv::tls : nullptr;
    o.workers = f.https ? 3 : 1;  // so that the cameras' TLS is not the limit
    if (!f.fleet.Start(o)) return 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') args.emplace_back(argv[i]);
  }
  int status = camdrv::run(args.size() > 0 ? std::atoi(args[0].c_str()) : 35, args.size() > 1 ? args[1] : CAMDRV_BINARY);
  camdrv::cameras.Stop();
  for (camdrv::PlaylistFleet& f : camdrv::playlistFleets) f.fleet.Stop();
  delete camdrv::tls;
  return status;
}
