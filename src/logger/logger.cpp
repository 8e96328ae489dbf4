#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "base/process_exit.h"
#include "logger/fields.h"
#include "logger/kept_value.h"

namespace camdrv::logger {

Level getLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2:
      return Level::Error;
    case 3:
      return Level::Warn;
    case 5:
      return Level::Debug;
    default:
      return Level::Info;
  }
}

Logger::Logger(std::shared_ptr<const Slog> logger, logger::Syslog syslog,
               std::shared_ptr<LevelVar> levelVar)
    : s_(std::make_shared<const State>(
          State{std::move(logger), std::move(syslog), std::move(levelVar)})) {}

Logger Logger::WithField(const Attrs& attrs) const {
  return Logger(s_->logger->WithAttrs(attrs), s_->syslog, s_->levelVar);
}

Logger Logger::WithContext(const base::Context& ctx) const { return WithField(getFields(ctx)); }

void Logger::SetLevel(LogLevel l) const { s_->levelVar->Store(getLevel(l)); }

bool Logger::IsLevelEnabled(LogLevel l) const { return s_->logger->Enabled(getLevel(l)); }

void Logger::exitFatal() { base::Exit(1); }

namespace {

// The handle of the process-wide Logger as a plain pointer, for IsLevelEnabled:
// the level test runs for every data point, and copying the Logger out of its
// holder takes two counter updates on one shared cache line, which serialises
// the threads that ask. Every handle installed here stays alive to the end of
// the process (InitLogger runs once per process, a few times in tests), so the
// pointer never dangles. Null until holder() first runs.
std::atomic<const Slog*> current_slog{nullptr};

void Install(const std::shared_ptr<const Slog>& slog) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<const Slog>>();
  {
    std::lock_guard<std::mutex> l(mu);
    kept->push_back(slog);
  }
  current_slog.store(slog.get(), std::memory_order_release);
}

// Until InitLogger: the platform's process default, an empty Syslog, and a
// level variable of its own that no handler reads.
KeptValue<const Logger>& holder() {
  static auto* h = new KeptValue<const Logger>([] {
    std::shared_ptr<const Slog> slog = SlogDefault();
    Install(slog);
    return std::make_shared<const Logger>(slog, Syslog{}, std::make_shared<LevelVar>(Level::Info));
  }());
  return *h;
}

constexpr int64_t kMiB = 1 << 20;

}  // namespace

Logger Default() { return *holder().Get(); }

std::shared_ptr<const Slog> newSlog(std::shared_ptr<LevelVar> levelVar, const Config& c) {
  std::shared_ptr<Sink> sink;
  if (c.Output == "file" && !c.OutputFile.empty()) {
    RotatingFileOptions o;
    o.filename = c.OutputFile;
    // 0 stands for 100 MiB; so does a negative size, which would otherwise
    // refuse every record.
    if (c.RotationSize <= 0) {
      o.maxSizeBytes = 100 * kMiB;
    } else if (c.RotationSize > std::numeric_limits<int64_t>::max() / kMiB) {
      o.maxSizeBytes = std::numeric_limits<int64_t>::max();
    } else {
      o.maxSizeBytes = c.RotationSize * kMiB;
    }
    o.maxAgeDays = c.MaxAge;
    o.maxBackups = c.RotationCount;
    sink = NewRotatingFileSink(std::move(o));
  } else if (c.Output == "stderr") {
    sink = NewFdSink(STDERR_FILENO);
  } else {
    sink = NewFdSink(STDOUT_FILENO);
  }
  const Form form = c.Format == "json" ? Form::JSON : Form::Text;
  return std::make_shared<const Slog>(
      std::make_shared<const Handler>(form, std::move(sink), std::move(levelVar)));
}

void InitLogger(const Config& c) {
  auto levelVar = std::make_shared<LevelVar>(getLevel(c.Level));
  auto slog = newSlog(levelVar, c);
  SetSlogDefault(slog);
  holder().Set(std::make_shared<const Logger>(slog, c.Syslog, std::move(levelVar)));
  Install(slog);
}

void SetLevel(LogLevel l) { Default().SetLevel(l); }

bool IsLevelEnabled(LogLevel l) {
  const Slog* s = current_slog.load(std::memory_order_acquire);
  if (s == nullptr) {
    holder();  // installs the process default
    s = current_slog.load(std::memory_order_acquire);
  }
  return s->Enabled(getLevel(l));
}

Logger WithContext(const base::Context& ctx) { return Default().WithContext(ctx); }

}  // namespace camdrv::logger
