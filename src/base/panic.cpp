/*
 * Raise throws a Panic whose stack leaves out Raise's own frame.
 */
#include "base/panic.h"

namespace camdrv::base {

void Raise(Value v) { throw Panic{std::move(v), Stack::Capture(1)}; }

}  // namespace camdrv::base
