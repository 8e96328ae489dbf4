#pragma once
// The application object: what the runtime offers the hosted driver (App), and
// the process's start-up and stop.
//
//   NewApp  - loads the configuration, checks the identity of the process,
//             starts the logger, the message-queue connector and, when enabled,
//             the profiling server. Ends the process with status 2 on failure.
//   Start   - runs the platform session with the driver until SIGTERM or SIGINT,
//             then the stop sequence, and ends the process with status 0.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conn/mq/mq.h"
#include "driver/config/config.h"
#include "driver/device_tables.h"
#include "driver/interfaces.h"
#include "driver/pipeline/pipeline.h"
#include "driver/session/client.h"

namespace camdrv::driver {

class app final : public App, public TopicLog {
 public:
  app(std::shared_ptr<mq::MQ> mq, std::function<void()> clean);

  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         const JSONDestination& result) override;
  base::Error GetCommands(const base::Context& ctx, const std::string& table, const std::string& id,
                          const JSONDestination& result) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& part1, const std::string& part2, const base::Value& message) override;
  void LogError(const std::string& part1, const std::string& part2, const base::Value& message) override;
  void LogInfo(const std::string& part1, const std::string& part2, const base::Value& message) override;
  void LogWarn(const std::string& part1, const std::string& part2, const base::Value& message) override;
  void Log(const std::string& part, const base::Value& message) override;
  base::Error RunLog(const base::Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  base::Error UpdateCommand(const base::Context& ctx, const std::string& id,
                            const entity::DriverInstruct& instruct) override;
  base::Error UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                              const std::map<std::string, base::Value>& data) override;
  base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) override;
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point) override;
  void WritePointsAsync(const base::Context& ctx, const entity::Point& point,
                        std::function<void(base::Error)> done) override;
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) override;
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery) override;

 private:
  std::shared_ptr<mq::MQ> mq_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<DeviceTables> tables_;  // the session client's caches, shared with the pipeline
  std::shared_ptr<Client> cli_;           // set by Start, before the session begins
  std::function<void()> clean_;
  Pipeline pipeline_;  // the data-point writers and their last-value cache
};

// Start-up; never returns on failure (status 2, the message on standard error).
std::shared_ptr<App> NewApp(int argc, const char* const* argv);

}  // namespace camdrv::driver
