// The real camera-driver binary with thousands of cameras: under the open-file limit that a
// service manager commonly gives (soft 1024), and with https cameras whose TLS work needs more
// than one core. The cameras are a fleet of worker processes (fakes/camera_fleet.h) answering
// with a playlist, so each answer has a body, as a real camera's has.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/camera_e2e.h"
#include "fakes/camera_fleet.h"
#include "fakes/tls.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using namespace camdrv::e2e;

constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n"
    "#EXTINF:2.0,\nseg1.ts\n#EXTINF:2.0,\nseg2.ts\n#EXTINF:2.0,\nseg3.ts\n";

// The scales. An optimized build takes 3000 cameras answering at once under the soft limit of
// 1024, and 2000 https cameras. The sanitizer build cannot run thousands of probes and points a
// second beside the other tests of a loaded machine, nor thousands of TLS handshakes at once
// (each costs tens of milliseconds of allocation there; the benchmark shows 2000 on the release
// build). So there the soft limit is passed by 1100 silent cameras, each holding its connection
// for its whole deadline, beside 200 answering ones, and 200 https cameras show the https case:
// probes on several threads, connections kept, every camera asked every second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAnswering = 200;
constexpr int kSilent = 1100;
constexpr int kHttpsCameras = 200;
#else
constexpr int kAnswering = 3000;
constexpr int kSilent = 0;
constexpr int kHttpsCameras = 2000;
#endif

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

class CameraLoad : public DriverProcessTest {
 protected:
  // Starts the fleet, then the process (through wrapper, with env), and sends it the cameras
  // with interval 1. Then waits past the first probes and counts window seconds of probes:
  // every camera must be asked once a second.
  // Failure records count from the start, or (warmUp) only from the window on, after the
  // first probes have opened their connections. The cameras from answering on are silent: their
  // failures are their own and are not counted, nor are their probes.
  void ProbeEverySecond(const fakes::FleetOptions& options, const std::vector<std::string>& env,
                        const std::vector<std::string>& wrapper, int window, bool warmUp = false,
                        int answering = -1) {
    if (answering < 0) answering = options.cameras;
    ASSERT_EQ(fleet_.Start(options), "");
    ASSERT_NO_FATAL_FAILURE(StartDriver("camdrv-camera-load", env, wrapper));
    // Every stream open, so that the session is settled before the start request.
    ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Schema>(1, 30s)) << Log();
    ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Debug>(1, 30s)) << Log();
    entity::GrpcResult r = SendStart(platform_, "cameras", fleet_.StartConfigSplit(answering, "1"));
    ASSERT_EQ(r.Code, 200) << r.Error << "\n" << Log().substr(0, 6000);
    // The first probes open the connections (for https cameras, each a TLS handshake, slow on a
    // loaded machine): the window opens once every answering camera has been asked.
    ASSERT_TRUE(waitFor(
        [&] {
          for (int i = 0; i < answering; ++i) {
            if (fleet_.tries(i) == 0) return false;
          }
          return true;
        },
        60s))
        << fleet_.totalTries() << " cameras asked of " << answering;
    // After a warm-up, the probes begun during it end (within a deadline) before the window.
    if (warmUp) std::this_thread::sleep_for(5s);
    // The window: window seconds from the next probe on, and 1.9 s more, so that a probe that a
    // loaded machine holds back still counts, while a camera left out of a second does not make
    // up for it.
    for (int i = 0; i < options.cameras; ++i) fleet_.tries(i) = 0;
    size_t from = warmUp ? Log().size() : 0;
    acceptedBefore_ = fleet_.accepted();
    std::this_thread::sleep_for(std::chrono::seconds(window) + 1900ms);
    int fewest = answering > 0 ? fleet_.tries(0).load() : 0;
    int total = 0;
    for (int i = 0; i < answering; ++i) {
      fewest = std::min(fewest, fleet_.tries(i).load());
      total += fleet_.tries(i);
    }
    std::string log = Log().substr(from);
    EXPECT_GE(fewest, window) << total << " probes of " << window * answering << " due, " << fleet_.accepted()
                              << " connections";
    // Every failure record is a silent camera's.
    std::string silent = ":" + std::to_string(fleet_.silentPort()) + "/";
    size_t failures = 0, first = std::string::npos;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("请求失败") == std::string::npos || line.find(silent) != std::string::npos) continue;
      if (failures++ == 0) first = log.find(line);
    }
    EXPECT_EQ(failures, 0u) << log.substr(first == std::string::npos ? 0 : first, 1500);
    EXPECT_EQ(count(log, "Couldn't connect"), 0u);
    EXPECT_EQ(count(log, "too many open files"), 0u);
  }

  // Info and above: a debug record for every tick of thousands of jobs is not what is tested.
  int LogLevel() const override { return 4; }

  fakes::CameraFleet fleet_;
  int acceptedBefore_ = 0;  // connections the fleet had taken when the window opened
};

// The hard open-file limit of this machine, which a test can only lower.
rlim_t HardLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_max;
}

TEST_F(CameraLoad, ThousandsOfCamerasUnderASoftLimitOf1024) {
  rlim_t hard = HardLimit();
  ASSERT_GT(hard, 1024u) << "the soft limit could not be raised here";
  fakes::FleetOptions o;
  o.cameras = kAnswering + kSilent;
  o.body = kPlaylist;
  o.workers = 2;
  ASSERT_NO_FATAL_FAILURE(ProbeEverySecond(o, {}, {"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(hard)}, 5,
                                           /*warmUp=*/false, kAnswering));
  // The limit in use is the hard one, logged once.
  EXPECT_EQ(count(Log(), "打开文件数上限=" + std::to_string(hard) + " "), 1u) << Log().substr(0, 2000);
}

TEST_F(CameraLoad, ThousandsOfHttpsCamerasEverySecond) {
  fakes::TestCertificate tls;
  ASSERT_EQ(tls.error(), "");
  fakes::FleetOptions o;
  o.cameras = kHttpsCameras;
  o.body = kPlaylist;
  o.tls = &tls;
  o.workers = 3;
  ASSERT_NO_FATAL_FAILURE(ProbeEverySecond(o, {"SSL_CERT_FILE=" + tls.caFile()}, {}, 5, /*warmUp=*/true));
  // The connections opened by the first probes serve the later ones: hardly any is opened in
  // the window.
  EXPECT_LE(fleet_.accepted() - acceptedBefore_, kHttpsCameras / 10);
}

}  // namespace
}  // namespace camdrv
