#pragma once
// The data-point pipeline: what a hosted driver's data points, alarms, alarm
// recoveries and driver log records go through on their way to the message
// queue. The application record delegates its WritePoints, WriteWarning,
// WriteWarningRecovery and Log* operations here.
//
//   WritePoints           "data", project, table, device
//   WriteWarning          "warningStorage", project, table, device
//   WriteWarningRecovery  "warningUpdate", project, table, device
//   LogDebug ... LogError "logs", project, level, part1, part2
//   Log                   "logs", part
//
// Every operation may run on any number of threads at once. The only state of
// its own is the last-value cache of the range rules; the device-table caches
// and the group id belong to the session and are read under their cacheLock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/value.h"
#include "conn/mq/mq.h"
#include "driver/config/config.h"
#include "driver/device_tables.h"
#include "driver/entity/point.h"
#include "driver/entity/warn.h"
#include "driver/pipeline/value_cache.h"

namespace camdrv::driver {

class Pipeline {
 public:
  // cfg outlives the pipeline; its Project and MQ.Timeout are read as they are,
  // its GroupID under tables->cacheLock, which start requests hold while they
  // replace it.
  Pipeline(std::shared_ptr<mq::MQ> mq, Config* cfg, std::shared_ptr<DeviceTables> tables);

  // Resolves the point's table, checks and converts its fields by the tags'
  // rules and publishes one WritePoint record. The caller's context feeds only
  // the log records; the publish gets a context of its own, with mq.timeout.
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point);
  // The same, without waiting for the broker: done runs once with what
  // WritePoints would have answered, on the connector's thread when the
  // publish ends there, or on the calling thread when the point is refused
  // before it (see mq::MQ::PublishAsync). WritePoints is this, waited for.
  void WritePointsAsync(const base::Context& ctx, const entity::Point& point, mq::PublishDone done);
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn);
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery);

  // Driver log records: published with the local time, never logged; a message
  // without a JSON form and a failed publish are dropped silently.
  void LogDebug(const std::string& part1, const std::string& part2, const base::Value& message);
  void LogInfo(const std::string& part1, const std::string& part2, const base::Value& message);
  void LogWarn(const std::string& part1, const std::string& part2, const base::Value& message);
  void LogError(const std::string& part1, const std::string& part2, const base::Value& message);
  void Log(const std::string& part, const base::Value& message);

  // The last-value cache, for the application's own inspection.
  const ValueCache& cacheValue() const { return cacheValue_; }

 private:
  class LogScope;

  void writePoints(LogScope& log, const std::string& table, const entity::Point& point, mq::PublishDone done);
  void convertField(LogScope& log, const std::string& table, const entity::Point& point,
                    const entity::Field& field, entity::WritePoint& out);
  void driverLog(std::vector<std::string> topic, const base::Value& message);
  base::Error publishWithTimeout(const std::vector<std::string>& topic, std::string_view payload);
  void publishWithTimeout(const std::vector<std::string>& topic, std::string_view payload, mq::PublishDone done);

  std::shared_ptr<mq::MQ> mq_;
  Config* cfg_;
  std::shared_ptr<DeviceTables> tables_;
  ValueCache cacheValue_;
};

}  // namespace camdrv::driver
