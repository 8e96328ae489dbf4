/*
 * Each App operation is a no-op: calls that return base::Error give an empty one, the four Log
 * methods drop what they get, GetProjectId always names "default", and Start ends the process
 * instead of returning.
 */
#pragma once
// An App that does nothing and answers every call with success: for exercising
// the session with drivers that never reach back into the runtime.
#include <cstdlib>

#include "driver/entity/warn.h"
#include "driver/interfaces.h"

namespace camdrv::driver {

// Holds no state and ignores every argument, so no answer depends on what a driver passes in.
class NullApp : public App {
 public:
  base::Error FindDevice(const base::Context&, const std::string&, const std::string&,
                         const JSONDestination&) override {
    return {};
  }
  base::Error GetCommands(const base::Context&, const std::string&, const std::string&,
                          const JSONDestination&) override {
    return {};
  }
  // Matches the Project that TestConfig in the session test support sets, so the two agree on the
  // project name.
  std::string GetProjectId() override { return "default"; }
  void LogDebug(const std::string&, const std::string&, const base::Value&) override {}
  void LogError(const std::string&, const std::string&, const base::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const base::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const base::Value&) override {}
  base::Error RunLog(const base::Context&, const entity::Log&) override { return {}; }
  // Declared [[noreturn]], so it must not return; std::abort ends the test process at once if
  // anything asks this App to start a driver.
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  base::Error UpdateCommand(const base::Context&, const std::string&, const entity::DriverInstruct&) override {
    return {};
  }
  base::Error UpdateTableData(const base::Context&, const std::string&, const std::string&,
                              const std::map<std::string, base::Value>&) override {
    return {};
  }
  base::Error WriteEvent(const base::Context&, const entity::Event&) override { return {}; }
  base::Error WritePoints(const base::Context&, const entity::Point&) override { return {}; }
  base::Error WriteWarning(const base::Context&, const entity::Warn&) override { return {}; }
  base::Error WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return {};
  }
};

}  // namespace camdrv::driver
