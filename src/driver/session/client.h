#pragma once
// The session client: keeps the process connected to the platform's driver
// service for the life of the process.
//
// Start runs the reconnect loop on a task of its own. Each pass of the loop
// opens a channel, makes a new session id, starts the seven stream keepers
// (Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy) and runs the
// health check until it gives up; then it closes the channel and, after
// driverGrpc.waitTime, begins the next pass. Requests received on the
// streams are handed to the hosted Driver; the unary calls below let the
// driver reach the platform on the current pass's channel.
//
// The client keeps its tasks' state alive by itself: a request task still in a
// driver call may outlive Stop and even the Client object. The Config, the App
// and the Driver must outlive every task (Wait tells when they have ended).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_pool.h"
#include "base/value.h"
#include "driver/config/config.h"
#include "driver/device_tables.h"
#include "driver/entity/platform.h"
#include "driver/interfaces.h"

namespace camdrv::driver {

class Client {
 public:
  // cfg: the process configuration (its GroupID is read and written under
  // tables->cacheLock); tables: the device-table caches, shared with the
  // data-point pipeline; pool: where the client's tasks run (the loop, the
  // keepers, the request tasks), which must outlive them.
  Client(Config* cfg, std::shared_ptr<DeviceTables> tables, base::TaskPool& pool = base::DefaultPool());
  // Stops the client and waits a little for its tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // streamCount 0, the session root context, the reconnect loop on a task of
  // its own; returns at once.
  void Start(App* app, std::shared_ptr<Driver> driver);
  // Cancels the reconnect loop and closes the channel. Requests already in a
  // driver call run on; their answers can no longer be sent. A second Stop
  // does nothing.
  void Stop();

  // The unary platform calls. Each checks its arguments first, uses ctx as
  // given (its deadline and cancellation bound the call) and returns the
  // call's error, the platform's refusal (its info text) or none.
  base::Error WriteEvent(const base::Context& ctx, const entity::Event& event);
  base::Error RunLog(const base::Context& ctx, const entity::Log& log);
  base::Error UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                              const std::map<std::string, base::Value>& data, const JSONDestination& result);
  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         const JSONDestination& result);
  base::Error GetCommands(const base::Context& ctx, const std::string& table, const std::string& id,
                          const JSONDestination& result);
  base::Error UpdateCommand(const base::Context& ctx, const std::string& id, const entity::DriverInstruct& instruct);

  // Request streams open at this moment, over all passes.
  int32_t StreamCount() const;
  // Waits until every task that the client started (the loop, the keepers,
  // the request tasks) has ended; false when timeout passed first.
  bool Wait(base::Duration timeout) const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace camdrv::driver
