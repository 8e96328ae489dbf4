#pragma once
// A process-wide value that is replaced rarely (once at start-up, a few times in tests) and read
// for every record. Readers take it with one acquire load of a plain pointer: no lock, and no
// counter on a shared cache line. Every value ever set stays alive to the end of the process, so
// a reader never holds one that is being released; that costs one small block per replacement.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 locks that with a bit inside the pointer, which
// ThreadSanitizer cannot see, so each replacement beside a read is reported as a race.
//
// Make it with new and never delete it: records may be written while static destructors run.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace camdrv::logger {

template <class T>
class KeptValue {
 public:
  explicit KeptValue(std::shared_ptr<T> first) { Set(std::move(first)); }
  KeptValue(const KeptValue&) = delete;
  KeptValue& operator=(const KeptValue&) = delete;

  // The value set last (by the time of the acquire load), valid to the end of the process.
  const std::shared_ptr<T>& Get() const { return *current_.load(std::memory_order_acquire); }

  void Set(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    kept_.push_back(std::make_unique<const std::shared_ptr<T>>(std::move(v)));
    current_.store(kept_.back().get(), std::memory_order_release);
  }

 private:
  std::mutex mu_;  // guards kept_
  std::vector<std::unique_ptr<const std::shared_ptr<T>>> kept_;
  std::atomic<const std::shared_ptr<T>*> current_{nullptr};
};

}  // namespace camdrv::logger
