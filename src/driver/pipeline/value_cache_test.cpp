/*
 * Tests that the cache keeps only finite values and leaves an entry as it was after a refused
 * store. Also tests that eight threads storing distinct keys at once lose none of them and keep
 * each key's last write.
 */
#include "driver/pipeline/value_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace camdrv::driver {
namespace {

TEST(ValueCacheTest, KeepsOnlyFiniteValues) {
  ValueCache c;
  EXPECT_FALSE(c.Load("T__D__k"));
  struct Case {
    double v;
    bool stored;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {1.5, true}, {std::nan(""), false}, {inf, false}, {-inf, false}, {-0.0, true}, {1e308, true},
  };
  for (const auto& cs : cases) {
    const double before = c.Load("T__D__k").value_or(0.0);
    EXPECT_EQ(c.Store("T__D__k", cs.v), cs.stored) << cs.v;
    if (cs.stored) {
      EXPECT_EQ(c.Load("T__D__k"), cs.v);
    } else {
      EXPECT_EQ(c.Load("T__D__k").value_or(0.0), before) << "a rejected value leaves the entry as it was";
    }
  }
  // Six stores to the same key leave a single entry.
  EXPECT_EQ(c.Size(), 1u);
  c.Store("T__D__j", 2);
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Load("T__D__j"), 2);
}

TEST(ValueCacheTest, ConcurrentWritersOfDistinctKeys) {
  ValueCache c;
  constexpr int kThreads = 8, kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kKeys; ++k) c.Store(std::to_string(t) + "__" + std::to_string(k), t * 10000 + k + round);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Size(), static_cast<size_t>(kThreads * kKeys));
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes key k three times, and the last round adds 2, so key 499 of thread 3
    // holds 30501.
    EXPECT_EQ(c.Load(std::to_string(t) + "__" + std::to_string(kKeys - 1)), t * 10000 + kKeys - 1 + 2);
  }
}

}  // namespace
}  // namespace camdrv::driver
