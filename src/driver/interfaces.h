#pragma once
// The two interfaces between the runtime and the hosted driver:
//   Driver - what a hosted driver implements; the runtime calls it for the
//            platform's requests, each call with a context whose deadline is
//            driverGrpc.timeout from then, and waits for it however long it takes.
//   App    - what the runtime offers the driver: data points, warnings, driver
//            logs and the unary platform calls.
//   TopicLog - the one further operation of the runtime's App, reached by a cast.
// Every Driver operation may be called from many threads at once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "driver/entity/command.h"
#include "driver/entity/platform.h"
#include "driver/entity/point.h"

namespace camdrv::entity {
struct Warn;
struct WarnRecovery;
}  // namespace camdrv::entity

namespace camdrv::driver {

class App;

// HTTP-proxy request headers: header name -> its values. Absent when the
// request carried none.
using HttpHeader = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<base::Value> BatchRun(const base::Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  virtual base::Result<base::Value> Debug(const base::Context& ctx, App& app, const base::Bytes& data) = 0;
  virtual base::Result<base::Value> HttpProxy(const base::Context& ctx, App& app, const std::string& type,
                                              const std::optional<HttpHeader>& header, const base::Bytes& body) = 0;
  virtual base::Result<base::Value> Run(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
  virtual base::Result<std::string> Schema(const base::Context& ctx, App& app, const std::string& locale) = 0;
  virtual base::Error Start(const base::Context& ctx, App& app, const base::Bytes& config) = 0;
  virtual base::Error Stop(const base::Context& ctx, App& app) = 0;
  virtual base::Result<base::Value> WriteTag(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
};

// Where a platform answer's JSON result is decoded to: the caller's own reader,
// usually base::json::Unmarshal into a record of its choice.
using JSONDestination = std::function<base::Error(std::string_view json)>;

class App {
 public:
  virtual ~App() = default;
  virtual base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                 const JSONDestination& result) = 0;
  virtual base::Error GetCommands(const base::Context& ctx, const std::string& table, const std::string& id,
                                  const JSONDestination& result) = 0;
  virtual std::string GetProjectId() = 0;
  virtual void LogDebug(const std::string& part1, const std::string& part2, const base::Value& message) = 0;
  virtual void LogError(const std::string& part1, const std::string& part2, const base::Value& message) = 0;
  virtual void LogInfo(const std::string& part1, const std::string& part2, const base::Value& message) = 0;
  virtual void LogWarn(const std::string& part1, const std::string& part2, const base::Value& message) = 0;
  virtual base::Error RunLog(const base::Context& ctx, const entity::Log& log) = 0;
  // Runs the session with the driver until a stop signal, then ends the process.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  virtual base::Error UpdateCommand(const base::Context& ctx, const std::string& id,
                                    const entity::DriverInstruct& instruct) = 0;
  virtual base::Error UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                      const std::map<std::string, base::Value>& data) = 0;
  virtual base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) = 0;
  virtual base::Error WritePoints(const base::Context& ctx, const entity::Point& point) = 0;
  // WritePoints without waiting for the broker: done runs once with what
  // WritePoints would have answered, when the publish has its outcome (on a
  // thread of the connector, or on the calling thread when the point is refused
  // at once). done must return quickly. A caller that waits for many points at
  // once (a thousand cameras) holds no thread for them. The default is
  // WritePoints, then done, on the calling thread.
  virtual void WritePointsAsync(const base::Context& ctx, const entity::Point& point,
                                std::function<void(base::Error)> done) {
    done(WritePoints(ctx, point));
  }
  virtual base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) = 0;
  virtual base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                           const entity::WarnRecovery& recovery) = 0;
};

// The fifth driver-log operation of the application object: one record on "logs" and
// the given part, without project and level. It stays out of App so that a driver
// written against App alone never depends on it; a driver that wants it asks the App it
// holds for it:
//
//   if (auto* topic_log = dynamic_cast<driver::TopicLog*>(&app)) topic_log->Log("x", message);
class TopicLog {
 public:
  virtual ~TopicLog() = default;
  virtual void Log(const std::string& part, const base::Value& message) = 0;
};

}  // namespace camdrv::driver
