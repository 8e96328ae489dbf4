#pragma once
// The operation context: an immutable value handed down through calls. It carries
// an optional deadline, a cancellation signal and typed entries. Copies are cheap
// (one shared pointer). Children add a cancel signal, a deadline or one entry;
// a child made WithoutCancel keeps only the entries. Entries stay readable after
// cancellation. Deadlines and pauses are on the process clock's steady time
// (base/clock.h), so that no step of the machine's clock moves them; a
// deadline or a pause beyond what that clock can hold is none: the context
// has no deadline of its own, the pause lasts until the context ends.
//
// Entry keys are types:  struct ModuleKey { using Type = std::string; };
//   auto c = WithValue<ModuleKey>(ctx, "driver");   c.Value<ModuleKey>() -> const std::string*
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context_detail.h"
#include "base/duration.h"
#include "base/error.h"

namespace camdrv::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;  // a SteadyTime of base/clock.h

// Removes an OnDone callback when destroyed (or on Reset). Movable, not copyable.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<ctxdetail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<ctxdetail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  static Context Background();

  std::optional<TimePoint> Deadline() const;
  // Cancelled, or past its deadline.
  bool Done() const;
  // Empty while not done; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  // Pauses for d. Returns false when the context ended first (at once when it already has).
  bool Sleep(Duration d) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;
  // Runs f once when the context ends: at once, on this thread, when it already has;
  // otherwise on the thread that ends it. Destroying the subscription unregisters f.
  [[nodiscard]] Subscription OnDone(std::function<void()> f) const;

  template <class Key>
  const typename Key::Type* Value() const;

 private:
  friend Context WithValueImpl(const Context&, const void*, std::shared_ptr<const void>);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  friend Context WithoutCancel(const Context&);
  const void* Lookup(const void* key) const;

  explicit Context(std::shared_ptr<const ctxdetail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const ctxdetail::Node> node_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// TimePoint::max() is no deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
// The deadline timeout from now; a timeout that reaches past the clock's end
// is none (the child then ends only with its parent or its cancel function).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithoutCancel(const Context& parent);

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class Key>
Context WithValue(const Context& parent, typename Key::Type value) {
  using T = typename Key::Type;
  return WithValueImpl(parent, &ctxdetail::key_tag<Key>, std::make_shared<const T>(std::move(value)));
}

template <class Key>
const typename Key::Type* Context::Value() const {
  return static_cast<const typename Key::Type*>(Lookup(&ctxdetail::key_tag<Key>));
}

}  // namespace camdrv::base
