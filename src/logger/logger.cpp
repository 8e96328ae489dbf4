#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <limits>

#include "base/process_exit.h"
#include "logger/fields.h"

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

// Until InitLogger: the platform's process default, an empty Syslog, and a
// level variable of its own that no handler reads.
std::atomic<std::shared_ptr<const Logger>>& holder() {
  static std::atomic<std::shared_ptr<const Logger>> h{std::make_shared<const Logger>(
      SlogDefault(), Syslog{}, std::make_shared<LevelVar>(Level::Info))};
  return h;
}

constexpr int64_t kMiB = 1 << 20;

}  // namespace

Logger Default() { return *holder().load(); }

std::shared_ptr<const Slog> newSlog(std::shared_ptr<LevelVar> levelVar, const Config& c,
                                    Handler::Clock clock) {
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
      std::make_shared<const Handler>(form, std::move(sink), std::move(levelVar), std::move(clock)));
}

void InitLogger(const Config& c) {
  auto levelVar = std::make_shared<LevelVar>(getLevel(c.Level));
  auto slog = newSlog(levelVar, c);
  SetSlogDefault(slog);
  holder().store(std::make_shared<const Logger>(std::move(slog), c.Syslog, std::move(levelVar)));
}

void SetLevel(LogLevel l) { Default().SetLevel(l); }

bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }

Logger WithContext(const base::Context& ctx) { return Default().WithContext(ctx); }

}  // namespace camdrv::logger
