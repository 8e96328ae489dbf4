#include "conn/mq/gate.h"

namespace camdrv::mq {

thread_local std::map<const Gate*, int> Gate::depth_;

Gate::Scope::Scope(Gate& g, bool entered) : gate_(g), entered_(entered) {
  if (entered_) ++depth_[&gate_];
}

Gate::Scope::~Scope() {
  if (!entered_) return;
  // Erased at zero, so that a pool thread does not keep an entry for every backend it served.
  if (auto it = depth_.find(&gate_); it != depth_.end() && --it->second == 0) depth_.erase(it);
  gate_.Leave();
}

bool Gate::Admit() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

void Gate::Close() {
  auto own_it = depth_.find(this);
  int own = own_it == depth_.end() ? 0 : own_it->second;
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [&] { return inside_ <= own; });
}

}  // namespace camdrv::mq
