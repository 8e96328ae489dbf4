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
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The descriptors a hop may hold at once: one, its connection's, for an
// address that is an IP literal; two for a name (or a proxy's), which may
// resolve to IPv4 and IPv6 and then be tried on two sockets at once while the
// resolver's thread signals through a pair of its own.
size_t descriptorsFor(const Address& a, const std::string& proxy);
// A socket that could not be had: the probe tries again this much later,
// when others may have closed theirs.
constexpr std::chrono::milliseconds kDescriptorRetry{10};

// A probe of a camera that did not answer its last probe gives its descriptor
// to one of a camera that did, when no other is to be had, once it has been
// under way this long: well past the answering time of a camera that
// answers at all (tens of milliseconds), and short enough that a camera
// probed every second still is, each second.
constexpr std::chrono::milliseconds kYieldAfter{400};

// The probes of one thread that wait for their turn, and the turns of those
// that count against the limit. When descriptors are short, probes of cameras
// that answered their last probe go first: hops that have begun, then new
// probes of cameras that answered, then the others, each in the order they
// came.
class Turns {
 public:
  // counted: the probes that count at once; stall: how long one counts.
  Turns(size_t counted, std::chrono::milliseconds stall);

  // A new probe, last in line among those of cameras like it (answeredLast
  // is set from what Turns remembers of the camera).
  void Add(std::unique_ptr<Transfer> t, Clock::time_point now);
  // A next hop or a probe that waits for a descriptor again: first in line.
  void First(std::unique_ptr<Transfer> t);

  // The probe whose turn it is now, if the limit lets one start; it stays in
  // line until Take. Null when none may start.
  Transfer* Front(Clock::time_point now);
  // Takes the front probe out of line; it counts from now on (a next hop keeps
  // its place).
  std::unique_ptr<Transfer> Take(Clock::time_point now);
  // The front probe cannot start for want of a descriptor: every probe in
  // line now waits for one.
  void Short(Clock::time_point now) { short_ = now; }
  // Whether a probe that ends unstarted waited for a descriptor (or could
  // not open a socket), rather than for its turn.
  bool WantedDescriptor(const Transfer& t) const { return t.outOfDescriptors || t.queued <= short_; }
  // What came of a camera's probe: answered or not (a probe that never had
  // a descriptor says nothing of its camera).
  void Note(const std::string& origin, bool answered);
  // Forgets the cameras that are not in keep.
  void Keep(const std::unordered_set<std::string>& keep);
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

  bool empty() const { return begun_.empty() && answering_.empty() && others_.empty(); }

 private:
  std::deque<std::unique_ptr<Transfer>>* line();

  // Probes that wait for their turn, oldest first: hops that have begun
  // (next hops, probes that try again), then probes of cameras that answered
  // last, then the others.
  std::deque<std::unique_ptr<Transfer>> begun_, answering_, others_;
  // The cameras whose last probe got an answer, and those whose did not; at
  // most kRemembered, the cameras a start no longer probes forgotten.
  std::unordered_map<std::string, bool> answered_;
  Clock::time_point short_ = Clock::time_point::min();  // the last time a probe lacked a descriptor
  Clock::time_point nextExpiry_ = Clock::time_point::max();  // of those waiting, at the soonest
  Clock::time_point descriptorWait_;  // no probe starts before, since no socket could be had
  // When each probe that counts against the limit got its turn, oldest first.
  std::deque<Clock::time_point> counting_;
  const size_t limit_;  // this thread's share of the probes that count at once
  const std::chrono::milliseconds stall_;
};

}  // namespace camdrv::services::probe
