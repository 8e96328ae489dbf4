/*
 * Each call hashes its key, picks one of 64 shards from the hash's bits above the lowest seven,
 * and locks only that shard. Size locks the shards one at a time, so under concurrent stores it is
 * not one snapshot.
 */
#include "driver/pipeline/value_cache.h"

#include <cmath>

namespace camdrv::driver {

std::optional<double> ValueCache::Load(std::string_view key) const {
  const size_t h = Hash{}(key);
  const Shard& s = ShardOf(h);
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

bool ValueCache::Store(std::string_view key, double v) {
  // A non-finite value is refused before any lock is taken, leaving an existing entry untouched.
  if (!std::isfinite(v)) return false;
  const size_t h = Hash{}(key);
  Shard& s = ShardOf(h);
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.values.find(key);
  if (it != s.values.end()) {
    it->second = v;
  } else {
    s.values.emplace(std::string(key), v);
  }
  return true;
}

size_t ValueCache::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> l(s.mu);
    n += s.values.size();
  }
  return n;
}

}  // namespace camdrv::driver
