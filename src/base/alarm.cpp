#include "base/alarm.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace camdrv::base {
namespace {

// How long the thread waits at most while a wall-clock alarm is queued.
constexpr Duration kWallLook = kSecond;

class Alarms {
 public:
  static Alarms& Get() {
    static Alarms* a = new Alarms();  // lives for the whole process
    return *a;
  }

  template <class T>
  AlarmId Set(T at, std::function<void()> f) {
    std::lock_guard<std::mutex> l(mu_);
    const AlarmId id = ++next_id_;
    auto& q = queue<T>();
    const bool earliest = q.empty() || std::make_pair(at, id) < q.begin()->first;
    q.emplace(std::make_pair(at, id), std::move(f));
    where_.emplace(id, Where{std::is_same_v<T, WallTime>, at.time_since_epoch()});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread waits for the earliest of either clock; only a new earliest
    // one of its clock can change that.
    if (earliest) wake();
    return id;
  }

  void Cancel(AlarmId id) {
    std::function<void()> drop;  // ends outside the lock: it may hold the last reference to its owner
    std::lock_guard<std::mutex> l(mu_);
    auto it = where_.find(id);
    if (it == where_.end()) return;
    const std::chrono::nanoseconds since = it->second.since_epoch;
    bool head = false;
    if (it->second.wall) {
      drop = take(wall_, std::make_pair(WallTime(std::chrono::duration_cast<WallTime::duration>(since)), id), head);
    } else {
      drop = take(steady_, std::make_pair(SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(since)), id),
                  head);
    }
    where_.erase(it);
    // The thread may be waiting for this one: it looks again and waits for
    // the new head instead of a time that no longer matters.
    if (head) wake();
  }

 private:
  template <class T>
  using Queue = std::map<std::pair<T, AlarmId>, std::function<void()>>;
  // Where an alarm is queued: its clock and its time there.
  struct Where {
    bool wall;
    std::chrono::nanoseconds since_epoch;
  };

  // With mu_ held: the thread looks at the queues again.
  void wake() {
    ++changes_;
    cv_.notify_one();
  }

  template <class T>
  Queue<T>& queue() {
    if constexpr (std::is_same_v<T, WallTime>) {
      return wall_;
    } else {
      return steady_;
    }
  }

  template <class K, class Q>
  static std::function<void()> take(Q& q, const K& key, bool& head) {
    auto it = q.find(key);
    if (it == q.end()) return {};
    head = it == q.begin();
    std::function<void()> f = std::move(it->second);
    q.erase(it);
    return f;
  }

  // Runs the earliest alarm of q when it is due; false when none is.
  template <class Q>
  bool FireDue(Q& q, std::unique_lock<std::mutex>& l) {
    if (q.empty() || !Reached(q.begin()->first.first)) return false;
    auto node = q.extract(q.begin());
    where_.erase(node.key().second);
    l.unlock();
    node.mapped()();
    node = {};
    l.lock();
    return true;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "camdrv-timer");
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (wall_.empty() && steady_.empty()) {
        cv_.wait(l, [this] { return !wall_.empty() || !steady_.empty(); });
        continue;
      }
      // The nearer of the two heads goes first, also when both are due (a
      // thread that fell behind still runs them in time order). Steady time
      // is read first: should the time move between the two readings, the
      // wall alarm's wait below ends early, never late.
      const SteadyTime steadyNow = SteadyNow();
      const WallTime wallNow = WallNow();
      const Duration wallLeft = wall_.empty() ? Duration::Max() : Between(wallNow, wall_.begin()->first.first);
      const Duration steadyLeft =
          steady_.empty() ? Duration::Max() : Between(steadyNow, steady_.begin()->first.first);
      const bool wallFirst = !wall_.empty() && (steady_.empty() || wallLeft <= steadyLeft);
      if (wallFirst ? FireDue(wall_, l) : FireDue(steady_, l)) continue;
      // Nothing is due: wait on the steady clock alone, which no step of the
      // machine's clock moves, so that no steady alarm is ever slept past.
      // A wall alarm is looked at again at least once a second: a step of the
      // wall clock, back or forward, moves its time, and a wait cannot see it.
      SteadyTime wake = steady_.empty() ? SteadyTime::max() : steady_.begin()->first.first;
      if (!wall_.empty()) wake = std::min(wake, Later(steadyNow, std::min(wallLeft, kWallLook)));
      const uint64_t seen = changes_;
      WaitUntil(cv_, l, wake, [this, seen] { return changes_ != seen; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue<WallTime> wall_;
  Queue<SteadyTime> steady_;
  std::unordered_map<AlarmId, Where> where_;
  AlarmId next_id_ = 0;
  uint64_t changes_ = 0;  // counts the wakes of wake()
  bool started_ = false;
};

}  // namespace

AlarmId SetAlarm(WallTime at, std::function<void()> f) { return Alarms::Get().Set(at, std::move(f)); }
AlarmId SetAlarm(SteadyTime at, std::function<void()> f) { return Alarms::Get().Set(at, std::move(f)); }
void CancelAlarm(AlarmId id) { Alarms::Get().Cancel(id); }

}  // namespace camdrv::base
