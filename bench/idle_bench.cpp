// The idle process: the real camera-driver binary against the fake platform
// and a private broker, with its seven streams open and nothing to do. Prints
// the threads it runs with (by name) and its memory: the resident set and the
// private dirty part of it, the rest being shared library pages.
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
  proc.Signal(SIGTERM);
  proc.Wait(20s);
  fakes::RemoveTree(dir);
  return 0;
}

}  // namespace
}  // namespace camdrv

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') args.emplace_back(argv[i]);
  }
  return camdrv::run(args.size() > 0 ? std::atoi(args[0].c_str()) : 35, args.size() > 1 ? args[1] : CAMDRV_BINARY);
}
