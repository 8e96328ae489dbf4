// Cost of the tag rules per reading: the decimal entry of a float, scaling, rounding
// and factor, and the range rules, as the data-point writer runs them.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "driver/convert/decimal.h"
#include "driver/convert/range.h"
#include "driver/convert/value.h"

namespace {

using camdrv::convert::Decimal;

std::vector<double> Readings() {
  std::vector<double> v;
  for (int i = 0; i < 1024; ++i) v.push_back(4.0 + i * 0.0173);
  return v;
}

camdrv::entity::Tag ScaledTag() {
  camdrv::entity::Tag t;
  t.ID = "temperature";
  t.TagValue = camdrv::entity::TagValue{0, 100, 4, 20};
  t.Fixed = 2;
  t.Mod = 0.1;
  return t;
}

// Float in, scaling + fixed + factor, float out.
void BM_ValueScaleFixedFactor(benchmark::State& state) {
  const camdrv::entity::Tag tag = ScaledTag();
  const std::vector<double> readings = Readings();
  size_t i = 0;
  for (auto _ : state) {
    const double in = readings[i++ & 1023];
    const Decimal d = camdrv::convert::Value(tag, *Decimal::FromDouble(in));
    benchmark::DoNotOptimize(d.ToDouble());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueScaleFixedFactor);

// Only the entry of the float as its shortest decimal.
void BM_DecimalFromDouble(benchmark::State& state) {
  const std::vector<double> readings = Readings();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Decimal::FromDouble(readings[i++ & 1023]));
}
BENCHMARK(BM_DecimalFromDouble);

camdrv::entity::Range RangeRule(int kind) {
  camdrv::entity::Range r;
  r.Active = "boundary";
  r.InvalidAction = "save";
  switch (kind) {
    case 0:  // limit mode
      r.MinValue = 5;
      r.MaxValue = 15;
      break;
    case 1:  // valid, number range
      r.Method = "valid";
      r.Conditions = std::vector<camdrv::entity::RangeCondition>{{"number", "range", 5, 15, std::nullopt, true, ""}};
      break;
    default:  // valid, rate range against the previous value
      r.Method = "valid";
      r.Conditions = std::vector<camdrv::entity::RangeCondition>{{"rate", "range", -1, 1, std::nullopt, true, ""}};
      break;
  }
  return r;
}

// One range evaluation with the previous value, as the writer calls it.
void BM_Range(benchmark::State& state) {
  const camdrv::entity::Range rule = RangeRule(static_cast<int>(state.range(0)));
  std::vector<Decimal> readings;
  for (double v : Readings()) readings.push_back(*Decimal::FromDouble(v));
  std::optional<Decimal> previous = Decimal::FromDouble(10.0);
  size_t i = 0;
  for (auto _ : state) {
    const camdrv::convert::RangeResult r = camdrv::convert::Range(rule, previous, readings[i++ & 1023]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Range)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"rule"});

}  // namespace

BENCHMARK_MAIN();
