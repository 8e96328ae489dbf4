#pragma once
// The camera driver: the hosted driver of the process.
//
// Every start request replaces its probe jobs: for each table with a non-zero
// interval and a tag whose id is "state", every device whose protocol is "hls"
// and whose HLS address is set gets a job on a new interval timer; each run
// requests the address (deadline 5 s) and, when the camera answers 200,
// writes the integer 1 to the device's "state" through App::WritePoints. No
// other value is ever written. Schema requests get the Chinese document for an
// empty locale or one beginning with "zh" in any letter case, the English one
// otherwise; Debug answers "implement me"; the other operations do nothing.
//
// A run has two steps - starting the probe, and handling its outcome - and
// then, for an answer of 200, waits for the point's publish
// (App::WritePointsAsync) without holding a thread: the run ends when the
// publish has its outcome, so a tick that comes before is handled as every
// tick during a run. The steps take turns on the timer's few tasks for
// asynchronous jobs (a write that blocks, with an App that cannot wait
// otherwise, gives its place within milliseconds, base::TaskLane); the
// records of failed runs take turns on one task of the start's, since they
// wait for the log output one by one. A job keeps of its device only the id
// and the address.
//
// Start runs under startLock, so two starts never interleave; the operations
// that do nothing and Schema touch no state and may run on any thread. Stop
// does nothing: the jobs run until the next start or the end of the process.
#include <memory>
#include <mutex>

#include "base/task_pool.h"
#include "driver/interfaces.h"
#include "services/http_probe.h"
#include "timer/timer.h"

namespace camdrv::services {

class CameraDriver final : public driver::Driver {
 public:
  // The probes go through prober; the jobs' ticks come from scheduler, and
  // their runs go to tasks of pool.
  explicit CameraDriver(std::shared_ptr<Prober> prober = DefaultProber(),
                        std::shared_ptr<timer::Scheduler> scheduler = timer::Scheduler::Default(),
                        base::TaskPool& pool = base::DefaultPool());

  base::Result<base::Value> BatchRun(const base::Context& ctx, driver::App& app,
                                     const entity::BatchCommand& cmd) override;
  base::Result<base::Value> Debug(const base::Context& ctx, driver::App& app, const base::Bytes& data) override;
  base::Result<base::Value> HttpProxy(const base::Context& ctx, driver::App& app, const std::string& type,
                                      const std::optional<driver::HttpHeader>& header,
                                      const base::Bytes& body) override;
  base::Result<base::Value> Run(const base::Context& ctx, driver::App& app, const entity::Command& cmd) override;
  base::Result<std::string> Schema(const base::Context& ctx, driver::App& app, const std::string& locale) override;
  // Raises the timer's failure when a table's interval is not 0 but its whole
  // seconds are not positive (every negative interval too); the jobs added
  // before it stay. Every interval of one second or more is scheduled; one
  // whose first tick the steady clock cannot reach gives jobs that never run.
  base::Error Start(const base::Context& ctx, driver::App& app, const base::Bytes& config) override;
  base::Error Stop(const base::Context& ctx, driver::App& app) override;
  base::Result<base::Value> WriteTag(const base::Context& ctx, driver::App& app, const entity::Command& cmd) override;

  // The timer of the current jobs (empty before the first start that decodes).
  std::shared_ptr<timer::Timer> C;

 private:
  const std::shared_ptr<Prober> prober_;
  const std::shared_ptr<timer::Scheduler> scheduler_;
  base::TaskPool& pool_;
  std::mutex startLock;
};

}  // namespace camdrv::services
