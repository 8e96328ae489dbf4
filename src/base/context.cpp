#include "base/context.h"

#include "base/alarm.h"
#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace camdrv::base {
namespace ctxdetail {

// The cancellation signal shared by a cancel or deadline node and everyone waiting on it.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Subscription parent_sub;  // link to the parent's signal, dropped once this one ends
  // The deadline is this state's own (not only inherited from the parent, whose
  // signal already reaches it), and whether an alarm watches it.
  bool own_deadline = false;
  bool armed = false;
  uint64_t timer_id = 0;

  void Cancel(const Error& e);
  // With mu held, before a callback is added: from now on somebody waits for the
  // signal, so the deadline must fire on time. Until then nothing needs the
  // timer: Err, Done and Sleep read the deadline themselves.
  void ArmLocked();
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest signal: own or inherited
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

void ctxdetail::CancelState::Cancel(const Error& e) {
  std::map<uint64_t, std::function<void()>> cbs;
  bool was_armed = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (done) return;
    done = true;
    err = e;
    cbs.swap(callbacks);
    was_armed = armed;
  }
  if (was_armed) CancelAlarm(timer_id);
  cv.notify_all();
  for (auto& [id, f] : cbs) f();
  Subscription drop = std::move(parent_sub);  // NOLINT: unregister from the parent
}

void ctxdetail::CancelState::ArmLocked() {
  if (armed || done || !own_deadline || !deadline) return;
  armed = true;
  // The process's timing thread ends contexts with deadlines on time even
  // when nobody polls them.
  timer_id = SetAlarm(*deadline, [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
  });
}

namespace {

std::shared_ptr<CancelState> NewChildState(const std::shared_ptr<const Node>& parent) {
  auto s = std::make_shared<CancelState>();
  if (parent && parent->cancel) {
    s->deadline = parent->cancel->deadline;
    std::weak_ptr<CancelState> weak = s;
    std::shared_ptr<CancelState> ps = parent->cancel;
    Error parent_err;
    {
      std::lock_guard<std::mutex> l(ps->mu);
      if (ps->done) {
        parent_err = ps->err;
      } else {
        ps->ArmLocked();
        uint64_t id = ps->next_id++;
        // Runs from the parent's Cancel, which keeps the parent alive and has set err.
        CancelState* raw = ps.get();
        ps->callbacks.emplace(id, [weak, raw] {
          if (auto c = weak.lock()) c->Cancel(raw->err);
        });
        s->parent_sub = Subscription(ps, id);
      }
    }
    if (parent_err) s->Cancel(parent_err);
  }
  return s;
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void Subscription::Reset() {
  if (auto s = state_.lock()) {
    std::lock_guard<std::mutex> l(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
}

Context Context::Background() {
  // The root lives for the whole process, so its handles share no owner: copying
  // one touches no reference count, which every thread would otherwise update on
  // one cache line (each publish hangs its deadline below this root).
  static const Node* root = new Node();
  return Context(std::shared_ptr<const Node>(std::shared_ptr<const Node>(), root));
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!node_ || !node_->cancel) return {};
  auto& s = *node_->cancel;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.done) return s.err;
    if (!s.deadline || !Reached(*s.deadline)) return {};
  }
  // Past the deadline, but the timer has not fired yet: end it now.
  node_->cancel->Cancel(DeadlineExceeded());
  return node_->cancel->err;
}

bool Context::Sleep(Duration d) const {
  // max() when the pause reaches past the clock's end: then only the
  // context's end ends it.
  const TimePoint until = Later(SteadyNow(), d);
  if (!node_ || !node_->cancel) {
    SleepUntil(until);
    return true;
  }
  if (Err()) return false;
  auto& s = *node_->cancel;
  std::unique_lock<std::mutex> l(s.mu);
  while (!s.done) {
    auto now = SteadyNow();
    if (now >= until) return true;
    auto wake = until;
    if (s.deadline && *s.deadline < wake) wake = *s.deadline;
    if (s.deadline && now >= *s.deadline) {
      l.unlock();
      return !Err();
    }
    WaitUntil(s.cv, l, wake, [&s] { return s.done; });
  }
  return false;
}

void Context::Wait() const {
  if (!node_ || !node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (Sleep(kHour)) {
  }
}

Subscription Context::OnDone(std::function<void()> f) const {
  if (!node_ || !node_->cancel) return {};
  auto s = node_->cancel;
  if (Err()) {
    f();
    return {};
  }
  std::unique_lock<std::mutex> l(s->mu);
  if (s->done) {
    l.unlock();
    f();
    return {};
  }
  s->ArmLocked();
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(f));
  return Subscription(s, id);
}

const void* Context::Lookup(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = NewChildState(parent.node_);
  std::weak_ptr<CancelState> weak = n->cancel;
  return {Context(n), [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = NewChildState(parent.node_);
  if (deadline != TimePoint::max() && (!n->cancel->deadline || deadline < *n->cancel->deadline)) {
    // Armed with the timer only once somebody subscribes (ArmLocked): a context
    // that is only handed down and then cancelled - the usual life of a call's
    // deadline - never costs the timer anything.
    std::lock_guard<std::mutex> l(n->cancel->mu);
    n->cancel->deadline = deadline;
    n->cancel->own_deadline = true;
  }
  std::weak_ptr<CancelState> weak = n->cancel;
  return {Context(n), [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Later(SteadyNow(), timeout));
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = nullptr;  // entries only: no deadline, no signal
  return Context(n);
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = parent.node_ ? parent.node_->cancel : nullptr;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

}  // namespace camdrv::base
