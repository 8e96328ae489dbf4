#pragma once
// The last-value cache of the data-point pipeline: for every table, device and
// data point whose range rules saved a value, that value, which the rules read as
// the previous value of the next reading. Entries are added or replaced, never
// removed, and live in memory only.
//
// Many probe tasks write points at once, so the map is split into shards, each
// with its own lock: writers of different data points rarely meet on one lock.
// Each Load and each Store is atomic by itself; a Load followed by a Store is not
// (two writers of the same data point may both read the same previous value, and
// the later store stays).
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace camdrv::driver {

class ValueCache {
 public:
  std::optional<double> Load(std::string_view key) const;
  // Only finite values are kept: NaN and infinities have no decimal to compare
  // with, and a cached one would poison every later reading of the data point.
  // Returns whether the value was stored.
  bool Store(std::string_view key, double v);
  size_t Size() const;

 private:
  // Transparent hashing lets a look-up use the caller's text without copying it.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, double, Hash, std::equal_to<>> values;
  };
  static constexpr size_t kShards = 64;

  const Shard& ShardOf(size_t hash) const { return shards_[(hash >> 7) % kShards]; }
  Shard& ShardOf(size_t hash) { return shards_[(hash >> 7) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace camdrv::driver
