// Driver log records: a driver's own messages for the platform, published on
// "logs" topics. They are no part of the process's log: its level does not
// filter them and they never appear in its output.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"
#include "driver/pipeline/pipeline.h"

namespace camdrv::driver {

void Pipeline::driverLog(std::vector<std::string> topic, const base::Value& message) {
  std::map<std::string, base::Value> record{
      {"message", message},
      {"time", base::Value(base::FormatDateTime(base::Time::Now()))},
  };
  auto payload = base::json::Marshal(record);
  if (payload.err) return;  // no JSON form: nothing to send, nobody to tell
  // No deadline: a driver log waits for the connector however long it takes. The operation
  // returns nothing, so a failed publish has nobody to go to.
  (void)mq_->Publish(base::Context::Background(), topic, payload.value);
}

void Pipeline::LogDebug(const std::string& part1, const std::string& part2, const base::Value& message) {
  driverLog({"logs", cfg_->Project, "debug", part1, part2}, message);
}

void Pipeline::LogInfo(const std::string& part1, const std::string& part2, const base::Value& message) {
  driverLog({"logs", cfg_->Project, "info", part1, part2}, message);
}

void Pipeline::LogWarn(const std::string& part1, const std::string& part2, const base::Value& message) {
  driverLog({"logs", cfg_->Project, "warn", part1, part2}, message);
}

void Pipeline::LogError(const std::string& part1, const std::string& part2, const base::Value& message) {
  driverLog({"logs", cfg_->Project, "error", part1, part2}, message);
}

void Pipeline::Log(const std::string& part, const base::Value& message) { driverLog({"logs", part}, message); }

}  // namespace camdrv::driver
