#pragma once
// The structured logger of the process.
//
// InitLogger builds one handler from the `log` configuration section and makes
// it the process default; from then on the package-level functions, every
// Logger derived from Default(), the plain line logger (PlainPrint) and
// whatever logs through SlogDefault() write through that handler, one line
// per record. The minimum level lives in one shared variable, so SetLevel
// through any of them changes it for all of them at once.
//
// A Logger is immutable: WithField, NewData and WithContext return new ones,
// and any Logger may be used from any number of threads.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/fmt.h"
#include "base/record.h"
#include "logger/handler.h"

namespace camdrv::logger {

// A level as configured: 0, 1 and 2 are error, 3 warn, 4 info, 5 debug, any
// other value info.
using LogLevel = uint32_t;
inline constexpr LogLevel kDebugLevel = 5;
Level getLevel(LogLevel l);

// The values that records fall back to for their service and project id when
// the context holds none.
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;

  static constexpr auto fields =
      std::make_tuple(base::Field("ServiceName", &Syslog::ServiceName, "serviceName"),
                      base::Field("ProjectId", &Syslog::ProjectId, "projectId"));
  static constexpr std::string_view kTypeName = "logger.Syslog";
};

// The `log` section of the configuration. Its keys are the field names,
// matched without regard to letter case.
struct Config {
  LogLevel Level = 4;
  std::string Format = "json";   // "json", or anything else for the text form
  std::string Output = "stdout";  // "stderr", "file", or anything else for standard output
  std::string OutputFile;        // the log file when Output is "file"
  int64_t MaxAge = 0;            // days backups are kept; 0: whatever their age
  int64_t RotationTime = 0;      // accepted and never read
  int64_t RotationSize = 0;      // MiB; 0 (or less) stands for 100
  uint64_t RotationCount = 0;    // backups kept; 0: all
  logger::Syslog Syslog;

  static constexpr auto fields = std::make_tuple(
      base::Field("Level", &Config::Level), base::Field("Format", &Config::Format),
      base::Field("Output", &Config::Output), base::Field("OutputFile", &Config::OutputFile),
      base::Field("MaxAge", &Config::MaxAge), base::Field("RotationTime", &Config::RotationTime),
      base::Field("RotationSize", &Config::RotationSize),
      base::Field("RotationCount", &Config::RotationCount), base::Field("Syslog", &Config::Syslog));
  static constexpr std::string_view kTypeName = "logger.Config";
};

class Logger {
 public:
  Logger(std::shared_ptr<const Slog> logger, logger::Syslog syslog,
         std::shared_ptr<LevelVar> levelVar);

  // printf-style records.
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const { logf(Level::Debug, format, args...); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const { logf(Level::Info, format, args...); }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const { logf(Level::Warn, format, args...); }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const { logf(Level::Error, format, args...); }
  template <class... A>
  void Printf(std::string_view format, const A&... args) const { logf(Level::Info, format, args...); }

  // Every argument in its default form, one blank between every two.
  template <class... A>
  void Debugln(const A&... args) const { logln(Level::Debug, args...); }
  template <class... A>
  void Infoln(const A&... args) const { logln(Level::Info, args...); }
  template <class... A>
  void Warnln(const A&... args) const { logln(Level::Warn, args...); }
  template <class... A>
  void Errorln(const A&... args) const { logln(Level::Error, args...); }
  template <class... A>
  void Println(const A&... args) const { logln(Level::Info, args...); }

  // An error record, then the process ends at once with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    logf(Level::Error, format, args...);
    exitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... args) const {
    logln(Level::Error, args...);
    exitFatal();
  }

  // The f-form record through WithContext(ctx) of this Logger.
  template <class... A>
  void DebugContext(const base::Context& ctx, std::string_view format, const A&... args) const {
    logContext(Level::Debug, ctx, format, args...);
  }
  template <class... A>
  void InfoContext(const base::Context& ctx, std::string_view format, const A&... args) const {
    logContext(Level::Info, ctx, format, args...);
  }
  template <class... A>
  void WarnContext(const base::Context& ctx, std::string_view format, const A&... args) const {
    logContext(Level::Warn, ctx, format, args...);
  }
  template <class... A>
  void ErrorContext(const base::Context& ctx, std::string_view format, const A&... args) const {
    logContext(Level::Error, ctx, format, args...);
  }

  // A copy whose records also carry these attributes: key, value, key, value...
  template <class... KV>
  Logger WithField(const KV&... kv) const {
    return Logger(s_->logger->With(kv...), s_->syslog, s_->levelVar);
  }
  Logger WithField(const Attrs& attrs) const;
  // WithField("data", v).
  template <class T>
  Logger NewData(const T& v) const {
    return WithField("data", v);
  }
  // WithField with the context's log fields (getFields).
  Logger WithContext(const base::Context& ctx) const;

  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const;

  const std::shared_ptr<const Slog>& logger() const { return s_->logger; }
  const logger::Syslog& syslog() const { return s_->syslog; }
  const std::shared_ptr<LevelVar>& levelVar() const { return s_->levelVar; }

 private:
  struct State {
    std::shared_ptr<const Slog> logger;
    logger::Syslog syslog;
    std::shared_ptr<LevelVar> levelVar;
  };
  template <class... A>
  void logf(Level l, std::string_view format, const A&... args) const {
    const Slog& s = *s_->logger;
    if (!s.Enabled(l)) return;  // below the minimum: no formatting at all
    s.Write(l, base::Sprintf(format, args...));
  }
  template <class... A>
  void logln(Level l, const A&... args) const {
    const Slog& s = *s_->logger;
    if (!s.Enabled(l)) return;
    s.Write(l, base::Sprintln(args...));
  }
  template <class... A>
  void logContext(Level l, const base::Context& ctx, std::string_view format,
                  const A&... args) const {
    if (!s_->logger->Enabled(l)) return;
    WithContext(ctx).logf(l, format, args...);
  }
  [[noreturn]] static void exitFatal();

  // One pointer, so that the process-wide holder can swap a whole Logger atomically.
  std::shared_ptr<const State> s_;
};

// Builds the level variable, the output and the handler from c, makes them
// the process default (the plain line logger included) and replaces the
// process-wide Logger.
void InitLogger(const Config& c);
// The process-wide Logger at this moment.
Logger Default();

// The handle that InitLogger makes: the output chosen by c.Output, the form by
// c.Format.
std::shared_ptr<const Slog> newSlog(std::shared_ptr<LevelVar> levelVar, const Config& c);

void SetLevel(LogLevel l);
bool IsLevelEnabled(LogLevel l);

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  Default().Debugf(format, args...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  Default().Infof(format, args...);
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  Default().Warnf(format, args...);
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  Default().Errorf(format, args...);
}
template <class... A>
void Errorln(const A&... args) {
  Default().Errorln(args...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Default().Fatalf(format, args...);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... args) {
  Default().Fatalln(args...);
}
Logger WithContext(const base::Context& ctx);

}  // namespace camdrv::logger
