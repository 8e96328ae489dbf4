// WritePoints into an in-memory queue that only looks at the payload, for three
// kinds of point:
//   a) one integer field without rules,
//   b) one float field with scaling, rounding and a factor,
//   c) one float field with a range rule that reads and writes the last-value cache,
// from 1 and from 8 threads sharing one pipeline. Each case is measured again as
// the bare JSON write of the very payload it publishes, and the summary prints
// the ratio of the two: the cost of the pipeline over the encoding it cannot avoid.
// On a busy machine, --benchmark_repetitions=5 makes the summary use medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "driver/pipeline/pipeline.h"

// Every allocation of the calling thread is counted, so that each case also
// shows how many it makes per point.
thread_local uint64_t allocations = 0;

// g++ pairs the free below with the new expressions it inlines them into; these replacements
// are the allocator, so the pair is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using camdrv::base::Value;
namespace driver = camdrv::driver;
namespace entity = camdrv::entity;
namespace mq = camdrv::mq;
namespace base = camdrv::base;

constexpr int64_t kTime = 1709618828500;

// A queue that accepts everything and keeps nothing; the last payload of the
// calling thread stays readable so that the setup can check what was written.
class NullMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return {};
  }
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override { return {}; }
  base::Error Publish(const base::Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    benchmark::DoNotOptimize(topic.data());
    benchmark::DoNotOptimize(payload.data());
    if (keep_) last = std::string(payload);
    return {};
  }
  static thread_local std::string last;
  bool keep_ = false;
};
thread_local std::string NullMQ::last;

struct Setup {
  std::shared_ptr<NullMQ> queue = std::make_shared<NullMQ>();
  driver::Config cfg;
  std::shared_ptr<driver::DeviceTables> tables = std::make_shared<driver::DeviceTables>();
  std::unique_ptr<driver::Pipeline> pipeline;
  entity::Point points[3];
  entity::WritePoint published[3];  // what each case publishes, for the bare write

  Setup() {
    cfg.Project = "project-0001";
    cfg.GroupID = "group-0001";
    cfg.MQ.Timeout = base::Duration(60 * base::kSecond.ns);
    pipeline = std::make_unique<driver::Pipeline>(queue, &cfg, tables);

    entity::Tag plain;
    plain.ID = "state";
    entity::Tag scaled;
    scaled.ID = "temperature";
    scaled.TagValue = entity::TagValue{0.0, 100.0, 4.0, 20.0};
    scaled.Fixed = 2;
    scaled.Mod = 0.1;
    entity::Tag ruled = scaled;
    ruled.ID = "pressure";
    entity::Range r;
    r.Method = "valid";
    r.Active = "boundary";
    entity::RangeCondition c;
    c.Mode = "delta";
    c.Condition = "range";
    c.MinValue = -5.0;
    c.MaxValue = 5.0;
    c.DefaultCondition = true;
    r.Conditions = std::vector<entity::RangeCondition>{c};
    ruled.Range = r;

    const entity::Tag* tags[3] = {&plain, &scaled, &ruled};
    const Value values[3] = {Value(1), Value(12.3456), Value(12.3456)};
    for (int i = 0; i < 3; ++i) {
      entity::Point& p = points[i];
      p.Table = "table-0001";
      p.ID = "device-0001";
      p.UnixTime = kTime;
      p.Fields.push_back(entity::Field{*tags[i], values[i]});
    }
    // The bare write's record: the same fields as the pipeline makes them, checked
    // byte for byte against a real publish.
    const double results[3] = {1, 5.216, 5.216};
    queue->keep_ = true;
    for (int i = 0; i < 3; ++i) {
      entity::WritePoint& w = published[i];
      w.ID = points[i].ID;
      w.Source = "device";
      w.UnixTime = kTime;
      w.Fields[points[i].Fields[0].Tag.ID] = Value(results[i]);
      base::Error e = pipeline->WritePoints(base::Context::Background(), points[i]);
      auto bare = base::json::Marshal(w);
      if (e || bare.err || bare.value != NullMQ::last) {
        std::fprintf(stderr, "case %d: pipeline %s (%s), bare %s\n", i, NullMQ::last.c_str(), e.Message().c_str(),
                     bare.value.c_str());
        std::abort();
      }
    }
    queue->keep_ = false;
  }
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

const char* kCaseNames[3] = {"a:int", "b:float+scale", "c:float+range"};

void BM_WritePoints(benchmark::State& state) {
  Setup& s = S();
  const int c = static_cast<int>(state.range(0));
  entity::Point p = s.points[c];
  // Each thread writes its own device, as probe jobs do.
  p.ID = "device-" + std::to_string(1000 + state.thread_index());
  const uint64_t before = allocations;
  for (auto _ : state) {
    base::Error e = s.pipeline->WritePoints(base::Context::Background(), p);
    if (e) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.counters["allocs/point"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                      benchmark::Counter::kAvgIterations);
  state.SetLabel(kCaseNames[c]);
  // Summed over the threads: the rate of the whole pipeline.
  state.counters["points/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WritePoints)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareJSONWrite(benchmark::State& state) {
  Setup& s = S();
  const int c = static_cast<int>(state.range(0));
  const entity::WritePoint w = s.published[c];
  const uint64_t before = allocations;
  for (auto _ : state) {
    auto r = base::json::Marshal(w);
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value.data());
  }
  state.counters["allocs/point"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                      benchmark::Counter::kAvgIterations);
  state.SetLabel(kCaseNames[c]);
  // Summed over the threads: the rate of the whole pipeline.
  state.counters["points/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareJSONWrite)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

// Keeps points/s of every run, for the summary at the end: wall-clock
// nanoseconds per point of all threads together, and the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("points/s");
      if (it == r.counters.end() || r.error_occurred || it->second.value <= 0) continue;
      // With --benchmark_repetitions the median stands for the case; a single run
      // stands for itself.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const bool pipeline = r.run_name.function_name == "BM_WritePoints";
      const std::string key = r.report_label + " threads:" + std::to_string(r.threads);
      auto& m = pipeline ? pipeline_ : bare_;
      if (median || !medians_.count(key + (pipeline ? "p" : "b"))) m[key] = it->second.value;
      if (median) medians_.insert(key + (pipeline ? "p" : "b"));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\n%-26s %12s %14s %12s %14s %7s\n", "case", "ns/point", "points/s", "JSON ns/pt", "JSON points/s",
                "ratio");
    for (const auto& [key, rate] : pipeline_) {
      auto b = bare_.find(key);
      if (b == bare_.end()) continue;
      const double ns = 1e9 / rate, bare_ns = 1e9 / b->second;
      std::printf("%-26s %12.1f %14.0f %12.1f %14.0f %7.2f\n", key.c_str(), ns, rate, bare_ns, b->second,
                  ns / bare_ns);
    }
  }

 private:
  std::map<std::string, double> pipeline_, bare_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  S();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
