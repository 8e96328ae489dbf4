#pragma once
// The scheduling of a prober thread's probes: how many threads and descriptors the prober takes,
// and the turns of the probes that wait: which may start now, within the limit of probes that
// count at once, and which have waited past their deadline. Internal to the prober; a Turns
// belongs to one prober thread.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "services/probe_transfer.h"

namespace camdrv::services::probe {

// Threads that drive the probes: configured (at most 16), or from the cores.
size_t proberThreads(size_t configured, size_t cores);
// The process's soft open-file limit (a large figure when there is none).
rlim_t softOpenFileLimit();
// Descriptors the prober may hold: configured, or the soft limit less what
// the rest of the process keeps.
size_t descriptorBudget(size_t configured, size_t softLimit);

// A transfer under way may hold more descriptors than its one connection for
// a moment: a name that resolves to IPv4 and IPv6 is tried on two sockets at
// once, and the resolver's thread signals through a pair of its own. So a
// prober thread lets as many transfers run as a share of its descriptors.
constexpr size_t kDescriptorsPerTransfer = 2;
// A socket that could not be had: the probe tries again this much later,
// when others may have closed theirs.
constexpr std::chrono::milliseconds kDescriptorRetry{10};

// The probes of one thread that wait for their turn, and the turns of those
// that count against the limit.
class Turns {
 public:
  // counted: the probes that count at once; stall: how long one counts.
  Turns(size_t counted, std::chrono::milliseconds stall);

  // A new probe, last in line.
  void Add(std::unique_ptr<Transfer> t);
  // A next hop or a probe that waits for a descriptor again: first in line.
  void First(std::unique_ptr<Transfer> t);

  // The probe whose turn it is now, if the limit lets one start; it stays in
  // line until Take. Null when none may start.
  Transfer* Front(Clock::time_point now);
  // Takes the front probe out of line; it counts from now on (a next hop keeps
  // its place).
  std::unique_ptr<Transfer> Take(Clock::time_point now);
  // The front probe cannot start for want of a descriptor.
  void Short(Transfer& front);
  // No probe starts before at: no socket could be had.
  void RetryAt(Clock::time_point at) { descriptorWait_ = at; }

  // The probes that waited past their deadline, out of line.
  std::vector<std::unique_ptr<Transfer>> Expired(Clock::time_point now);
  // The place of an ending probe, when it still counts.
  void Release(Transfer& t);
  // How long the loop may sleep before a turn may change, at most limit.
  std::chrono::milliseconds Wait(Clock::time_point now, std::chrono::milliseconds limit) const;
  // Every probe still in line (the prober closes).
  std::vector<std::unique_ptr<Transfer>> All();

  bool empty() const { return waiting_.empty(); }

 private:
  // Probes that wait for their turn, oldest first.
  std::deque<std::unique_ptr<Transfer>> waiting_;
  Clock::time_point nextExpiry_ = Clock::time_point::max();  // of those waiting, at the soonest
  Clock::time_point descriptorWait_;  // no probe starts before, since no socket could be had
  // When each probe that counts against the limit got its turn, oldest first.
  std::deque<Clock::time_point> counting_;
  const size_t limit_;  // this thread's share of the probes that count at once
  const std::chrono::milliseconds stall_;
};

}  // namespace camdrv::services::probe
