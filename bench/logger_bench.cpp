// Cost of one log record: a JSON record through a Logger with six context
// attributes bound, written to /dev/null; and a record below the minimum
// level, which must cost no formatting at all. Also the process-wide logger's
// holder, which every package-level record reads: taking the Logger out of it,
// from one thread and from eight at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "logger/fields.h"
#include "logger/logger.h"

namespace camdrv::logger {
namespace {

Logger devNullLogger(LogLevel level) {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto lv = std::make_shared<LevelVar>(getLevel(level));
  return Logger(std::make_shared<const Slog>(
                    std::make_shared<const Handler>(Form::JSON, NewFdSink(fd), lv)),
                Syslog{"proj-svc-drv", "proj"}, lv);
}

// Six attributes: logType and service, module, projectId, table and tableData.
base::Context sixFieldContext() {
  auto ctx = NewTDMContext(base::Context::Background(), "table-1", "camera-17", "采集");
  ctx = NewServiceContext(ctx, "proj-svc-drv");
  return NewProjectContext(ctx, "proj");
}

void BM_JSONRecordWithSixContextAttributes(benchmark::State& state) {
  const Logger l = devNullLogger(4).WithContext(sixFieldContext());
  int64_t i = 0;
  for (auto _ : state) l.Infof("存数据点: 设备=%s, 序号=%d", "camera-17", ++i);
  state.SetItemsProcessed(state.iterations());
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JSONRecordWithSixContextAttributes);

void BM_RecordBelowTheMinimumLevel(benchmark::State& state) {
  const Logger l = devNullLogger(4).WithContext(sixFieldContext());
  int64_t i = 0;
  for (auto _ : state) {
    l.Debugf("存数据点: 设备=%s, 序号=%d", "camera-17", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordBelowTheMinimumLevel);

void BM_ProcessLoggerTakenFromItsHolder(benchmark::State& state) {
  for (auto _ : state) {
    Logger l = Default();
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessLoggerTakenFromItsHolder)->Threads(1)->Threads(8)->UseRealTime();

void BM_ProcessRecordBelowTheMinimumLevel(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    Debugf("存数据点: 设备=%s, 序号=%d", "camera-17", ++i);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessRecordBelowTheMinimumLevel)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace camdrv::logger

BENCHMARK_MAIN();
