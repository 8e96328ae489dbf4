#pragma once
// Runs a function when a scope ends, however it ends: by return or by a
// failure unwinding it. For steps that must never be skipped.
//
//   base::ScopeExit next([&] { stream->Next(); });
#include <utility>

namespace camdrv::base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace camdrv::base
