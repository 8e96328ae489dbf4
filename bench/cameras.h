#pragma once
// The cameras of the benchmarks: a fleet of camera worker processes (fakes/camera_fleet.h),
// forked while the benchmark has no thread yet, serving n cameras on two loopback ports and
// counting, in memory shared with the benchmark, the requests of every camera and the
// connections taken. Cameras made with Start(n) answer every request with an empty 200 (the
// connection stays open) on the answering port, and nothing ever on the silent one; Start with
// options gives them a body, a delay or https. The cameras' CPU and memory are their own
// processes', never counted with what is measured.
#include <string>

#include "fakes/camera_fleet.h"

namespace camdrv::benchsupport {

class Cameras : public fakes::CameraFleet {
 public:
  // Forks the cameras' processes; false when they cannot be had.
  bool Start(int n) {
    fakes::FleetOptions o;
    o.cameras = n;
    return Start(o);
  }
  bool Start(const fakes::FleetOptions& o) { return CameraFleet::Start(o).empty(); }
};

}  // namespace camdrv::benchsupport
