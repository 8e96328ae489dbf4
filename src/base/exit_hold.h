#pragma once
// Work that a stop must see to its end before the process leaves. The
// connector's clean-up fails every publish it could not deliver, and the
// failure records of those publishes are written afterwards, on tasks: Exit
// would end them unwritten, and a stop during a broker incident would lose
// points without a word. A step of that kind holds an ExitHold from the
// moment it is handed over until it has ended; the stop sequence, once the
// clean-up has returned, waits for every hold within its time.
//
//   lane.Spawn([hold = base::HoldExit(), ...] { log.Errorln(...); });
//   ...
//   clean();                                 // fails what it cannot deliver
//   base::AwaitExitHolds(base::kSecond);     // their records are written
//
// A hold is released when its last copy is destroyed, so a task that never
// runs (refused by its pool) releases it too. Any thread may hold, release or
// wait.
#include <cstddef>
#include <memory>

#include "base/duration.h"

namespace camdrv::base {

using ExitHold = std::shared_ptr<const void>;

// A new hold; the process's count of holds drops when its last copy goes.
ExitHold HoldExit();

// Holds alive now.
size_t ExitHolds();

// Waits until no hold is alive or `within` has passed (on the steady clock);
// the holds still alive then.
size_t AwaitExitHolds(Duration within);

}  // namespace camdrv::base
