#include "services/probe_schedule.h"

#include <algorithm>

namespace camdrv::services::probe {

namespace {

// Descriptors the rest of the process keeps for itself out of the open-file
// limit: the platform's channel, the broker's connections, log files, the
// profiling server and the libraries' own pipes and polls take a few dozen;
// a quarter of the limit, within these bounds, leaves them room to spare.
constexpr size_t kReservedLeast = 64;
constexpr size_t kReservedMost = 1024;

}  // namespace

size_t proberThreads(size_t configured, size_t cores) {
  if (configured > 0) return std::min<size_t>(configured, 16);
  // TLS handshakes and records are the CPU of a probe; one thread per four
  // cores lets them run side by side and leaves most cores to the pipeline,
  // the broker's client and the platform's session. Every thread costs its
  // own heap arena, handle pool and wake-ups, so past four each would serve
  // too few cameras to be worth it.
  return std::clamp<size_t>(std::max<size_t>(cores, 1) / 4, 2, 4);
}

rlim_t softOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 1024 * 1024;
  return l.rlim_cur;
}

size_t descriptorBudget(size_t configured, size_t softLimit) {
  if (configured > 0) return configured;
  size_t limit = std::min<size_t>(softLimit, size_t{1} << 30);
  size_t reserved = std::clamp(limit / 4, kReservedLeast, kReservedMost);
  return limit > reserved + 8 ? limit - reserved : 8;
}

Turns::Turns(size_t counted, std::chrono::milliseconds stall)
    : limit_(std::max<size_t>(counted, 1)), stall_(std::max(stall, std::chrono::milliseconds(0))) {}

void Turns::Add(std::unique_ptr<Transfer> t) {
  nextExpiry_ = std::min(nextExpiry_, t->deadline);
  waiting_.push_back(std::move(t));
}

void Turns::First(std::unique_ptr<Transfer> t) {
  nextExpiry_ = std::min(nextExpiry_, t->deadline);
  waiting_.push_front(std::move(t));
}

Transfer* Turns::Front(Clock::time_point now) {
  while (!counting_.empty() && std::chrono::floor<std::chrono::milliseconds>(now - counting_.front()) >= stall_) {
    counting_.pop_front();
  }
  if (now < descriptorWait_ || waiting_.empty()) return nullptr;
  // A next hop or a retry has its place already.
  if (!waiting_.front()->admittedYet && counting_.size() >= limit_) return nullptr;
  return waiting_.front().get();
}

std::unique_ptr<Transfer> Turns::Take(Clock::time_point now) {
  std::unique_ptr<Transfer> t = std::move(waiting_.front());
  waiting_.pop_front();
  if (!t->admittedYet) {
    t->admitted = now;
    t->admittedYet = true;
    counting_.push_back(now);
  }
  return t;
}

void Turns::Short(Transfer& front) {
  // Every descriptor of this thread is taken: the first in line waits for
  // one, and says so if its deadline passes first.
  front.outOfDescriptors = true;
}

std::vector<std::unique_ptr<Transfer>> Turns::Expired(Clock::time_point now) {
  std::vector<std::unique_ptr<Transfer>> out;
  if (waiting_.empty() || now < nextExpiry_) return out;
  nextExpiry_ = Clock::time_point::max();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if ((*it)->deadline > now) {
      nextExpiry_ = std::min(nextExpiry_, (*it)->deadline);
      ++it;
      continue;
    }
    out.push_back(std::move(*it));
    it = waiting_.erase(it);
  }
  return out;
}

void Turns::Release(Transfer& t) {
  // Probes given their turn at one moment are alike here, so any one of
  // their entries goes.
  if (!t.admittedYet) return;
  t.admittedYet = false;
  auto it = std::lower_bound(counting_.begin(), counting_.end(), t.admitted);
  if (it != counting_.end() && *it == t.admitted) counting_.erase(it);
}

std::chrono::milliseconds Turns::Wait(Clock::time_point now, std::chrono::milliseconds limit) const {
  using std::chrono::milliseconds;
  milliseconds wait = limit;
  auto waitAtMost = [&wait](milliseconds left) { wait = std::clamp(left, milliseconds(0), wait); };
  if (waiting_.empty()) return wait;
  // Those waiting get their turn when the oldest place stalls, if no probe
  // ends before. (The stall time less what has passed: no sum that a long
  // stall time could overflow.)
  if (!counting_.empty()) waitAtMost(stall_ - std::chrono::floor<milliseconds>(now - counting_.front()));
  if (now < descriptorWait_) waitAtMost(std::chrono::ceil<milliseconds>(descriptorWait_ - now));
  if (nextExpiry_ != Clock::time_point::max()) waitAtMost(std::chrono::ceil<milliseconds>(nextExpiry_ - now));
  return wait;
}

std::vector<std::unique_ptr<Transfer>> Turns::All() {
  std::vector<std::unique_ptr<Transfer>> out;
  for (auto& t : waiting_) out.push_back(std::move(t));
  waiting_.clear();
  return out;
}

}  // namespace camdrv::services::probe
