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
// Cameras whose last answer a thread remembers: far more than one thread
// serves, and a few MB at most when a start brings addresses that never
// come back.
constexpr size_t kRemembered = 1 << 16;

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

size_t descriptorsFor(const Address& a, const std::string& proxy) {
  if (!proxy.empty()) return 2;
  unsigned char bytes[16];
  return addressBytes(a.host, bytes) != 0 ? 1 : 2;
}

Turns::Turns(size_t counted, std::chrono::milliseconds stall)
    : limit_(std::max<size_t>(counted, 1)), stall_(std::max(stall, std::chrono::milliseconds(0))) {}

void Turns::Add(std::unique_ptr<Transfer> t, Clock::time_point now) {
  nextExpiry_ = std::min(nextExpiry_, t->deadline);
  t->queued = now;
  auto it = answered_.find(t->origin);
  t->answeredLast = it != answered_.end() && it->second;
  (t->answeredLast ? answering_ : others_).push_back(std::move(t));
}

void Turns::First(std::unique_ptr<Transfer> t) {
  nextExpiry_ = std::min(nextExpiry_, t->deadline);
  begun_.push_front(std::move(t));
}

void Turns::Note(const std::string& origin, bool answered) {
  auto it = answered_.find(origin);
  if (it != answered_.end()) {
    it->second = answered;
    return;
  }
  if (answered_.size() >= kRemembered) answered_.erase(answered_.begin());
  answered_.emplace(origin, answered);
}

void Turns::Keep(const std::unordered_set<std::string>& keep) {
  for (auto it = answered_.begin(); it != answered_.end();) {
    it = keep.count(it->first) != 0 ? std::next(it) : answered_.erase(it);
  }
}

std::deque<std::unique_ptr<Transfer>>* Turns::line() {
  for (auto* q : {&begun_, &answering_, &others_}) {
    if (!q->empty()) return q;
  }
  return nullptr;
}

Transfer* Turns::Front(Clock::time_point now) {
  while (!counting_.empty() && std::chrono::floor<std::chrono::milliseconds>(now - counting_.front()) >= stall_) {
    counting_.pop_front();
  }
  auto* q = line();
  if (now < descriptorWait_ || q == nullptr) return nullptr;
  // A next hop or a retry has its place already.
  if (!q->front()->admittedYet && counting_.size() >= limit_) return nullptr;
  return q->front().get();
}

std::unique_ptr<Transfer> Turns::Take(Clock::time_point now) {
  auto* q = line();
  std::unique_ptr<Transfer> t = std::move(q->front());
  q->pop_front();
  if (!t->admittedYet) {
    t->admitted = now;
    t->admittedYet = true;
    counting_.push_back(now);
  }
  return t;
}

std::vector<std::unique_ptr<Transfer>> Turns::Expired(Clock::time_point now) {
  std::vector<std::unique_ptr<Transfer>> out;
  if (empty() || now < nextExpiry_) return out;
  nextExpiry_ = Clock::time_point::max();
  for (auto* q : {&begun_, &answering_, &others_}) {
    for (auto it = q->begin(); it != q->end();) {
      if ((*it)->deadline > now) {
        nextExpiry_ = std::min(nextExpiry_, (*it)->deadline);
        ++it;
        continue;
      }
      out.push_back(std::move(*it));
      it = q->erase(it);
    }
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
  if (empty()) return wait;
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
  for (auto* q : {&begun_, &answering_, &others_}) {
    for (auto& t : *q) out.push_back(std::move(t));
    q->clear();
  }
  return out;
}

}  // namespace camdrv::services::probe
