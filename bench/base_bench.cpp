// JSON writing of a published data point (id, cid, source, eight fields of mixed
// kinds held as Values, time, and an absent fieldTypes map): our writer against
// RapidJSON's Writer on the same content, in the same run. The last line gives
// the ratio of their record rates (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/value.h"

namespace camdrv::base {
namespace {

// The content both benchmarks write: the fields tuple names each member with the key it gets, and
// BM_RapidJSONWriter writes those same keys, in the same order, by hand.
struct DataPoint {
  std::string ID;
  std::string Cid;
  std::string Source;
  std::map<std::string, Value> Fields;
  int64_t Time = 0;
  // SamplePoint leaves this unset, so each run writes "fieldTypes" as null.
  std::optional<std::map<std::string, std::string>> FieldTypes;
  static constexpr std::string_view kTypeName = "WritePoint";
  static constexpr auto fields = std::make_tuple(
      Field("ID", &DataPoint::ID, "id"), Field("Cid", &DataPoint::Cid, "cid"),
      Field("Source", &DataPoint::Source, "source"), Field("Fields", &DataPoint::Fields, "fields"),
      Field("Time", &DataPoint::Time, "time"), Field("FieldTypes", &DataPoint::FieldTypes, "fieldTypes"));
};

DataPoint SamplePoint() {
  DataPoint p;
  p.ID = "camera-0017";
  p.Cid = "64f1c2a9e4b0d7a3c1e2f3a4";
  p.Source = "device";
  // A std::map iterates in key order, so both writers emit these eight fields alphabetically, from
  // frames to temperature.
  p.Fields = {
      {"state", Value(1)},
      {"temperature", Value(23.456)},
      {"humidity", Value(55.5f)},
      {"online", Value(true)},
      {"label", Value("north gate, lane 2")},
      {"frames", Value(uint64_t{123456789})},
      {"ratio", Value(0.000123)},
      {"offset", Value(int64_t{-42})},
  };
  p.Time = 1700000000123;
  return p;
}

void BM_OurWriter(benchmark::State& state) {
  const DataPoint p = SamplePoint();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // clear keeps the string's capacity, so iterations after the first reuse the buffer instead of
    // growing a new one.
    out.clear();
    json::Writer w(&out);
    // On the first error the case is marked skipped and the loop ends, so no rate is recorded for
    // it.
    if (Error e = w.Write(p)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    // Summed over every iteration, so SetBytesProcessed gives the bytes per second of output.
    bytes += out.size();
    // Keeps the compiler from dropping the output as unused.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurWriter);

// Maps a Value's kind onto RapidJSON's writer calls: every signed width goes through Int64 and
// every unsigned width through Uint64. Float32 is widened to double.
void WriteFieldRapid(rapidjson::Writer<rapidjson::StringBuffer>& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.Null(); break;
    case Kind::Bool: w.Bool(v.AsBool()); break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: w.Int64(v.AsInt()); break;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: w.Uint64(v.AsUint()); break;
    case Kind::Float32: w.Double(v.AsFloat32()); break;
    case Kind::Float64: w.Double(v.AsFloat64()); break;
    case Kind::String: w.String(v.AsString().data(), static_cast<rapidjson::SizeType>(v.AsString().size())); break;
    // Any other kind is written as null, so the output stays valid JSON.
    default: w.Null(); break;
  }
}

void BM_RapidJSONWriter(benchmark::State& state) {
  const DataPoint p = SamplePoint();
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  std::size_t bytes = 0;
  auto str = [&](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  for (auto _ : state) {
    // A Writer that has finished one root object must be Reset before it starts another. Clearing
    // the buffer first makes each iteration's GetSize the size of one record only.
    sb.Clear();
    w.Reset(sb);
    w.StartObject();
    w.Key("id");
    str(p.ID);
    w.Key("cid");
    str(p.Cid);
    w.Key("source");
    str(p.Source);
    w.Key("fields");
    w.StartObject();
    for (const auto& [k, v] : p.Fields) {
      w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
      WriteFieldRapid(w, v);
    }
    w.EndObject();
    w.Key("time");
    w.Int64(p.Time);
    w.Key("fieldTypes");
    // Mirrors the absent optional as null, matching the content our writer is given.
    if (p.FieldTypes) {
      w.StartObject();
      for (const auto& [k, v] : *p.FieldTypes) {
        w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        str(v);
      }
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
    bytes += sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RapidJSONWriter);

// Remembers the record rate of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Runs without a records-per-second counter, such as those skipped with an error, are passed
      // over.
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // With repetitions the median stands for the benchmark; single runs otherwise.
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[r.run_name.function_name] = it->second.value;
      } else {
        rates_[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    // Medians win whenever any were reported, so single runs and aggregates are never mixed in one
    // ratio.
    const auto& rates = medians_.empty() ? rates_ : medians_;
    auto ours = rates.find("BM_OurWriter");
    auto rapid = rates.find("BM_RapidJSONWriter");
    // Prints nothing if either benchmark has no rate or RapidJSON's rate is zero, which also
    // avoids dividing by zero.
    if (ours == rates.end() || rapid == rates.end() || rapid->second <= 0) return;
    std::printf("JSON data point writing, ours / RapidJSON: %.2f (%.0f vs %.0f records/s)\n",
                ours->second / rapid->second, ours->second, rapid->second);
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace camdrv::base

int main(int argc, char** argv) {
  // Medians of interleaved repetitions unless the command line says otherwise:
  // a single run of each is at the mercy of whatever else the machine does.
  std::vector<char*> args{argv[0]};
  // Writable arrays, because benchmark::Initialize takes char** and may reorder the arguments.
  char reps[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {reps, interleave, aggregates});
  // The user's arguments go after the defaults, so a flag given on the command line is parsed
  // after the default it repeats.
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  // argv ends with a null pointer as usual; argc counts only the real arguments before it.
  args.push_back(nullptr);
  argv = args.data();
  argc = n;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  camdrv::base::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after all runs, once the reporter has seen both benchmarks.
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
