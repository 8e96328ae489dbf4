#include "base/duration.h"

namespace camdrv::base {

std::string FormatDuration(Duration d) {
  // Filled in with the duration parser.
  return std::to_string(d.ns) + "ns";
}

}  // namespace camdrv::base
