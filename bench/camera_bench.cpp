// A thousand cameras on one camera driver, through the real probe, pipeline,
// MQTT backend and a real mosquitto:
//   jobs      - an interval beyond the steady clock's reach (1e12 s): the
//               jobs are made and never run; the heap bytes one camera's job
//               takes, and the probes made (none are due);
//   answering - every camera answers 200 at once; 1-second interval for 10 s:
//               probes done against those due, the process's CPU seconds (all
//               threads), its peak thread count, and its peak RSS against the
//               RSS of the idle process (before any start), per camera;
//   silent    - no camera ever answers, so every run waits out its 5-second
//               deadline: the peak thread count, and the fewest tries any one
//               camera got against the one per 5 seconds it is owed;
//   slow writes - every camera answers, and every point's publish takes 2 s
//               to end (a broker that hardly takes anything): the writes begun
//               per second (one per camera and run, so about 500: a run lasts
//               its write, and the tick that came meanwhile starts the next one
//               at once) and the peak thread count: a point that waits for the
//               broker holds no thread.
//   playlist/* - cameras whose answers carry a playlist, as real ones do:
//               1000 answering at once, after 20 ms, after 100 ms, 1000 https
//               ones and 2000 https ones, 1000 whose playlist is chunked, 1000
//               whose 2 KB playlist trickles over 4 s beside 100 quick ones
//               (quick_*: those), and 3000 and 5000 answering at once (for a
//               run under a tight open-file limit, `prlimit --nofile=1024:1024`);
//               1-second interval for 10 s: probes made against those due (on
//               time), CPU % of a core, the case's peak RSS over the idle
//               process's RSS, peak threads, peak descriptors and the
//               connections opened per probe after the first ticks (which
//               connect every camera).
// The cameras are served by child processes (bench/cameras.h), so the CPU and
// threads measured are the driver's alone. CAMERA_BENCH_PORT_EACH=1 puts each
// playlist camera on a port of its own, as real cameras are (no two share a
// kept connection); CAMERA_BENCH_NOFILE=1024 sets the driver's own open-file
// limit, soft and hard, once the cameras' processes run (theirs stays).
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <string>
#include <thread>
#include <map>
#include <sstream>
#include <vector>

#include "base/alarm.h"
#include "base/clock.h"
#include "cameras.h"
#include "conn/mq/mq.h"
#include "driver/config/config.h"
#include "driver/pipeline/pipeline.h"
#include "fakes/mosquitto.h"
#include "fakes/tls.h"
#include "logger/logger.h"
#include "services/camera_driver.h"
#include "support/null_app.h"

namespace {

namespace base = camdrv::base;
namespace driver = camdrv::driver;
namespace mq = camdrv::mq;
namespace benchsupport = camdrv::benchsupport;
using namespace std::chrono_literals;

constexpr int kCameras = 1000;

benchsupport::Cameras cameras;

// The cameras whose answers carry a playlist, each fleet its own processes.
constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n"
    "#EXTINF:2.0,\nseg1.ts\n#EXTINF:2.0,\nseg2.ts\n#EXTINF:2.0,\nseg3.ts\n";
struct PlaylistFleet {
  const char* name;
  int cameras;
  std::chrono::milliseconds delay;
  bool https;
  bool chunked;
  std::chrono::milliseconds trickle;  // of the body after the head
  PlaylistFleet* beside;              // quick cameras probed with these; null: none
  benchsupport::Cameras fleet;
};
PlaylistFleet quickFleet{"quick", 100, 0ms, false, false, 0ms, nullptr, {}};
PlaylistFleet playlistFleets[] = {
    {"now", kCameras, 0ms, false, false, 0ms, nullptr, {}},
    {"after_20ms", kCameras, 20ms, false, false, 0ms, nullptr, {}},
    {"after_100ms", kCameras, 100ms, false, false, 0ms, nullptr, {}},
    {"https", kCameras, 0ms, true, false, 0ms, nullptr, {}},
    {"https_2000", 2 * kCameras, 0ms, true, false, 0ms, nullptr, {}},
    {"chunked", kCameras, 0ms, false, true, 0ms, nullptr, {}},
    {"trickling_4s", kCameras, 0ms, false, false, 4000ms, &quickFleet, {}},
    {"now_3000", 3 * kCameras, 0ms, false, false, 0ms, nullptr, {}},
    {"now_5000", 5 * kCameras, 0ms, false, false, 0ms, nullptr, {}},
};
constexpr int kMostCameras = 5 * kCameras;
camdrv::fakes::TestCertificate* benchTls = nullptr;  // of the https cameras

// Entries of a /proc/self folder ("task": threads, "fd": open descriptors).
int entries(const char* folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int threads() { return entries("/proc/self/task"); }

// CPU seconds of the live threads, by thread name.
std::map<std::string, double> cpuByThread() {
  std::map<std::string, double> out;
  long tick = ::sysconf(_SC_CLK_TCK);
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      FILE* f = std::fopen((base + "/stat").c_str(), "r");
      if (!f) continue;
      char buf[1024];
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = 0;
      std::string st(buf);
      size_t close = st.rfind(')');
      std::string name = st.substr(st.find('(') + 1, close - st.find('(') - 1);
      std::istringstream rest(st.substr(close + 2));
      std::string field;
      unsigned long long ut = 0, stt = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) stt = std::stoull(field);
      }
      out[name] += static_cast<double>(ut + stt) / static_cast<double>(tick);
    }
    ::closedir(d);
  }
  return out;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peakRssMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The resident set now, in MB.
double rssMB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

// Bytes of the heap in use now.
double heapBytes() { return static_cast<double>(::mallinfo2().uordblks); }

// Samples the thread count while it lives (and the open descriptors, less
// often: a folder of thousands costs more to read). Its own CPU is the
// benchmark's, not the driver's: driverCpuSeconds leaves it out.
class ThreadPeak {
 public:
  ThreadPeak() : t_([this] {
    clockid_t c{};
    pthread_getcpuclockid(pthread_self(), &c);
    clock_ = c;
    ready_ = true;
    for (int i = 0; !stop_; ++i) {
      peak_ = std::max(peak_.load(), threads() - 1);
      if (i % 5 == 0) fds_ = std::max(fds_.load(), entries("/proc/self/fd") - 1);
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~ThreadPeak() {
    stop_ = true;
    t_.join();
  }
  int peak() const { return peak_; }
  int fds() const { return fds_; }
  // The process's CPU seconds less this sampler's.
  double driverCpuSeconds() const {
    while (!ready_) std::this_thread::yield();
    timespec ts{};
    clock_gettime(clock_.load(), &ts);
    return cpuSeconds() - (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
  }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<clockid_t> clock_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0}, fds_{0};
  std::thread t_;
};

// The App of the benchmark: the real pipeline, and a count of the points written.
class PipelineApp : public driver::NullApp {
 public:
  explicit PipelineApp(driver::Pipeline* p) : p_(p) {}
  base::Error WritePoints(const base::Context& ctx, const camdrv::entity::Point& point) override {
    begun.fetch_add(1, std::memory_order_relaxed);
    if (auto d = delay.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    base::Error e = p_->WritePoints(ctx, point);
    (e ? failed : written).fetch_add(1, std::memory_order_relaxed);
    if (e && failed == 1) std::fprintf(stderr, "first failed write: %s\n", e.Message().c_str());
    return e;
  }
  // What the camera driver calls: the point goes to the pipeline after the
  // delay, held by the timing thread meanwhile, as a slow broker holds it.
  void WritePointsAsync(const base::Context& ctx, const camdrv::entity::Point& point,
                        std::function<void(base::Error)> done) override {
    begun.fetch_add(1, std::memory_order_relaxed);
    auto finish = [this, done = std::move(done)](base::Error e) {
      (e ? failed : written).fetch_add(1, std::memory_order_relaxed);
      if (e && failed == 1) std::fprintf(stderr, "first failed write: %s\n", e.Message().c_str());
      done(std::move(e));
    };
    int d = delay.load();
    if (d == 0) return p_->WritePointsAsync(ctx, point, std::move(finish));
    base::SetAlarm(base::Later(base::SteadyNow(), base::Duration(std::chrono::milliseconds(d))),
                   [this, ctx, point, finish = std::move(finish)]() mutable {
                     p_->WritePointsAsync(ctx, point, std::move(finish));
                   });
  }
  std::atomic<int64_t> written{0}, failed{0}, begun{0};
  std::atomic<int> delay{0};  // milliseconds each write waits before it goes to the pipeline

 private:
  driver::Pipeline* p_;
};

struct World {
  camdrv::fakes::Mosquitto broker;
  mq::Connector conn;
  driver::Config cfg;
  std::unique_ptr<driver::Pipeline> pipeline;
  std::unique_ptr<PipelineApp> app;
  camdrv::services::CameraDriver camera;
  bool ok = false;
  double idleRssMB = 0;  // before any start

  World() {
    camdrv::logger::Config lc;
    lc.Level = 2;  // errors only: the silent case writes one per probe, and those are not what is measured
    lc.Output = "file";
    lc.OutputFile = "/dev/null";
    camdrv::logger::InitLogger(lc);
    if (!broker.Start().empty()) return;
    cfg.Project = "bench";
    cfg.MQ.Type = "mqtt";
    cfg.MQ.Timeout = base::Duration(60 * base::kSecond.ns);
    cfg.MQ.MQTT.Host = camdrv::fakes::Mosquitto::host();
    cfg.MQ.MQTT.Port = broker.port();
    conn = mq::NewMQ(cfg.MQ);
    if (conn.err) return;
    auto tables = std::make_shared<driver::DeviceTables>();
    for (int i = 0; i < kMostCameras; ++i) tables->cacheConfig["C" + std::to_string(i)] = "T";
    for (int i = 0; i < quickFleet.cameras; ++i) tables->cacheConfig["Q" + std::to_string(i)] = "T";
    pipeline = std::make_unique<driver::Pipeline>(conn.mq, &cfg, tables);
    app = std::make_unique<PipelineApp>(pipeline.get());
    ok = true;
    idleRssMB = rssMB();
  }

  base::Error Start(int port, const std::string& interval = "1") { return StartConfig(cameras.StartConfig(port, interval)); }
  base::Error StartConfig(const std::string& cfgText) {
    return camera.Start(base::Context::Background(), *app, base::Bytes(cfgText.begin(), cfgText.end()));
  }
};

World* made = nullptr;  // the world, once a case has asked for it

World& world() {
  if (made == nullptr) made = new World();
  return *made;
}

// The world with its thousand cameras started against port; null, with the
// case skipped, when that cannot be.
World* camerasAt(benchmark::State& state, int port, const std::string& interval = "1") {
  World& w = world();
  base::Error e = w.ok ? w.Start(port, interval) : base::New("no broker");
  if (!e) return &w;
  state.SkipWithError(e.Message().c_str());
  return nullptr;
}

void BM_Cameras1000Jobs(benchmark::State& state) {
  for (auto _ : state) {
    World& w = world();
    if (!w.ok) {
      state.SkipWithError("no broker");
      return;
    }
    int triesBefore = cameras.totalTries();
    double heapBefore = heapBytes();
    if (camerasAt(state, cameras.answeringPort(), "1e12") == nullptr) return;
    double heapAfter = heapBytes();
    std::this_thread::sleep_for(2s);
    state.counters["jobs"] = static_cast<double>(w.camera.C->Len());
    state.counters["job_heap_bytes_per_camera"] = (heapAfter - heapBefore) / kCameras;
    state.counters["probes_made"] = cameras.totalTries() - triesBefore;
  }
}
BENCHMARK(BM_Cameras1000Jobs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Cameras1000Answering(benchmark::State& state) {
  for (auto _ : state) {
    ThreadPeak peak;
    World* w = camerasAt(state, cameras.answeringPort());
    if (w == nullptr) return;
    auto started = std::chrono::steady_clock::now();
    // The window holds the ticks at 1 s ... 10 s after the start, each 0.5 s in.
    std::this_thread::sleep_until(started + 500ms);
    int64_t doneBefore = w->app->written;
    int acceptedBefore = cameras.accepted();
    double cpuBefore = peak.driverCpuSeconds();
    auto byThreadBefore = cpuByThread();
    std::this_thread::sleep_until(started + 10500ms);
    int64_t done = w->app->written - doneBefore;
    double cpu = peak.driverCpuSeconds() - cpuBefore;
    const double due = 10.0 * kCameras;
    state.counters["due_per_s"] = due / 10;
    state.counters["done_per_s"] = static_cast<double>(done) / 10;
    state.counters["on_time_pct"] = 100.0 * static_cast<double>(done) / due;
    state.counters["failed"] = static_cast<double>(w->app->failed.load());
    state.counters["connections_made"] = cameras.accepted() - acceptedBefore;
    state.counters["cpu_s"] = cpu;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / 10;
    state.counters["peak_rss_mb"] = peakRssMB();
    state.counters["idle_rss_mb"] = w->idleRssMB;
    state.counters["rss_kb_per_camera"] = (peakRssMB() - w->idleRssMB) * 1024.0 / kCameras;
    state.counters["peak_threads"] = peak.peak();
    for (auto& [name, secs] : cpuByThread()) {
      double d = secs - byThreadBefore[name];
      if (d > 0.005) state.counters["cpu_s_" + name] = d;
    }
  }
}
BENCHMARK(BM_Cameras1000Answering)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Cameras1000Silent(benchmark::State& state) {
  for (auto _ : state) {
    ThreadPeak peak;
    World* w = camerasAt(state, cameras.silentPort());
    if (w == nullptr) return;
    for (int i = 0; i < kCameras; ++i) cameras.tries(i) = 0;  // the new jobs' first tries come a second from now
    // Tries at about 1, 6 and 11 s after the start: three each within 12 s.
    std::this_thread::sleep_for(12s);
    int fewest = cameras.tries(0), most = cameras.tries(0);
    for (int i = 1; i < kCameras; ++i) {
      fewest = std::min(fewest, cameras.tries(i).load());
      most = std::max(most, cameras.tries(i).load());
    }
    state.counters["tries_owed_per_camera"] = 3;
    state.counters["fewest_tries"] = fewest;
    state.counters["most_tries"] = most;
    state.counters["every_camera_tried_every_5s"] = fewest >= 3 ? 1 : 0;
    state.counters["peak_threads"] = peak.peak();
    state.counters["peak_rss_mb"] = peakRssMB();
  }
}
BENCHMARK(BM_Cameras1000Silent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A /proc/self/status figure in MB ("VmHWM", "VmRSS").
double statusMB(const char* name) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  size_t len = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      kb = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

std::vector<PlaylistFleet*> allFleets() {
  std::vector<PlaylistFleet*> out{&quickFleet};
  for (PlaylistFleet& f : playlistFleets) out.push_back(&f);
  return out;
}

rlim_t softOpenFiles() {
  rlimit l{};
  return ::getrlimit(RLIMIT_NOFILE, &l) == 0 ? l.rlim_cur : 0;
}

// The start configuration of f's cameras ("C<i>") and of the quick ones
// beside them ("Q<i>"), one table "T" with a 1-second interval.
std::string playlistConfig(const PlaylistFleet& f) {
  std::string devices;
  auto add = [&devices](const PlaylistFleet& fleet, const char* prefix) {
    for (int i = 0; i < fleet.cameras; ++i) {
      devices += std::string(devices.empty() ? "" : ",") + R"({"id":")" + prefix + std::to_string(i) +
                 R"(","device":{"settings":{"protocol":"hls","hlsUrl":")" +
                 fleet.fleet.Url(fleet.fleet.answeringPort(), i) + R"("}}})";
    }
  };
  add(f, "C");
  if (f.beside != nullptr) add(*f.beside, "Q");
  return R"({"tables":[{"id":"T","device":{"settings":{"interval":1},"tags":[{"id":"state"}]},"devices":[)" +
         devices + "]}]}";
}

void BM_CamerasPlaylist(benchmark::State& state, PlaylistFleet* f) {
  for (auto _ : state) {
    World& w = world();
    if (!w.ok) {
      state.SkipWithError("no broker");
      return;
    }
    // The peak resident set of this case alone: reset, then read at the end.
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    double before = rssMB();
    ThreadPeak peak;
    if (base::Error e = w.StartConfig(playlistConfig(*f))) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    auto started = std::chrono::steady_clock::now();
    // The window holds the ticks at 1 s ... 10 s after the start, each 0.5 s in.
    std::this_thread::sleep_until(started + 500ms);
    struct Counted {
      PlaylistFleet* fleet;
      const char* prefix;
      int tries, accepted;
      int laterTries = 0, laterAccepted = 0;  // after the first ticks, which connect every camera
    };
    std::vector<Counted> counted{{f, "", f->fleet.totalTries(), f->fleet.accepted()}};
    if (f->beside != nullptr) {
      counted.push_back({f->beside, "quick_", f->beside->fleet.totalTries(), f->beside->fleet.accepted()});
    }
    double cpuBefore = peak.driverCpuSeconds();
    std::this_thread::sleep_until(started + 1500ms);
    for (Counted& c : counted) {
      c.laterTries = c.fleet->fleet.totalTries();
      c.laterAccepted = c.fleet->fleet.accepted();
    }
    std::this_thread::sleep_until(started + 10500ms);
    double cpu = peak.driverCpuSeconds() - cpuBefore;
    double hwm = statusMB("VmHWM");
    for (const Counted& c : counted) {
      int tries = c.fleet->fleet.totalTries() - c.tries;
      int laterTries = c.fleet->fleet.totalTries() - c.laterTries;
      int laterAccepted = c.fleet->fleet.accepted() - c.laterAccepted;
      const double due = 10.0 * c.fleet->cameras;
      std::string p = c.prefix;
      state.counters[p + "cameras"] = c.fleet->cameras;
      state.counters[p + "on_time_pct"] = 100.0 * std::min<double>(tries, due) / due;
      state.counters[p + "probes_per_s"] = tries / 10.0;
      // The connections of the probes after the first ones: what keeping
      // them saves.
      state.counters[p + "connections_per_probe"] =
          laterTries > 0 ? static_cast<double>(laterAccepted) / laterTries : 0;
    }
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / 10;
    state.counters["rss_over_idle_mb"] = hwm - w.idleRssMB;
    state.counters["rss_over_case_start_mb"] = hwm - before;
    state.counters["peak_threads"] = peak.peak();
    state.counters["peak_descriptors"] = peak.fds();
    state.counters["open_file_limit"] = static_cast<double>(softOpenFiles());
    // The jobs stop before the next case; an empty start cannot fail.
    (void)w.StartConfig("null");
    std::this_thread::sleep_for(6s);  // the last runs end (a probe's deadline is 5 s)
  }
}
BENCHMARK_CAPTURE(BM_CamerasPlaylist, now, &playlistFleets[0])->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, after_20ms, &playlistFleets[1])
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, after_100ms, &playlistFleets[2])
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, https, &playlistFleets[3])->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, https_2000, &playlistFleets[4])
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, chunked, &playlistFleets[5])->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, trickling_4s, &playlistFleets[6])
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, now_3000, &playlistFleets[7])->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CamerasPlaylist, now_5000, &playlistFleets[8])->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Cameras1000SlowWrites(benchmark::State& state) {
  for (auto _ : state) {
    World& w = world();
    w.app->delay = 2000;
    ThreadPeak peak;
    if (camerasAt(state, cameras.answeringPort()) == nullptr) return;
    auto started = std::chrono::steady_clock::now();
    // From the first runs' writes (1 s in) for 10 s.
    std::this_thread::sleep_until(started + 1500ms);
    int64_t begunBefore = w.app->begun;
    std::this_thread::sleep_until(started + 11500ms);
    int64_t begun = w.app->begun - begunBefore;
    state.counters["writes_begun_per_s"] = static_cast<double>(begun) / 10;
    state.counters["peak_threads"] = peak.peak();
    // The jobs stop; the writes still under way are left to the process's
    // exit, and an empty start cannot fail.
    std::string empty = "null";
    (void)w.camera.Start(base::Context::Background(), *w.app, base::Bytes(empty.begin(), empty.end()));
    w.app->delay = 0;
  }
}
BENCHMARK(BM_Cameras1000SlowWrites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The cameras' processes come first, while this one has no thread yet.
  if (!cameras.Start(kCameras)) return 1;
  benchTls = new camdrv::fakes::TestCertificate();
  if (!benchTls->error().empty()) return 1;
  // The https cameras' authority, for the prober that the driver makes.
  ::setenv("SSL_CERT_FILE", benchTls->caFile().c_str(), 1);
  // The playlist cameras on a port each, when asked for (as real cameras
  // are): no two then share a kept connection.
  bool portEach = std::getenv("CAMERA_BENCH_PORT_EACH") != nullptr;
  for (PlaylistFleet* f : allFleets()) {
    camdrv::fakes::FleetOptions o;
    o.cameras = f->cameras;
    o.delay = f->delay;
    o.body = f->trickle.count() > 0 ? std::string(2048, '#') : kPlaylist;
    o.chunked = f->chunked;
    o.trickle = f->trickle;
    o.tls = f->https ? benchTls : nullptr;
    // So that the cameras' TLS is not the limit, and that no worker holds
    // more connections than a tight open-file limit lets it.
    o.workers = f->https || f->cameras > kCameras ? 3 : 1;
    o.portEach = portEach;
    if (!f->fleet.Start(o)) return 1;
  }
  // The driver's own open-file limit, when asked for one (the cameras'
  // processes keep theirs: with a port each they hold thousands).
  if (const char* n = std::getenv("CAMERA_BENCH_NOFILE")) {
    rlimit l{};
    l.rlim_cur = l.rlim_max = std::strtoul(n, nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  cameras.Stop();
  for (PlaylistFleet* f : allFleets()) f->fleet.Stop();
  // Jobs and library threads still run: leave without destructors, but not
  // without the broker, which would outlive the process.
  if (made != nullptr) made->broker.Kill();
  delete benchTls;
  std::fflush(stdout);
  ::_exit(0);
}
