/*
 * Tests the UUID text built from fixed bytes, the format and uniqueness of NewUUID across threads,
 * and the variation of both random-byte sources.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"

namespace camdrv::base {
namespace {

// Canonical version-4 text: 8-4-4-4-12 lower-case hex, version 4, variant 10xx.
bool Canonical(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::strchr("0123456789abcdef", s[i]) == nullptr) return false;
  }
  // Character 14 is the high nibble of byte 6 (the version), and character 19 is the high nibble
  // of byte 8 (the variant).
  return s[14] == '4' && std::strchr("89ab", s[19]) != nullptr;
}

// Example from the third row: byte 6 = 0x06 becomes (0x06 & 0x0F) | 0x40 = 0x46, and byte 8 = 0x08
// becomes (0x08 & 0x3F) | 0x80 = 0x88, giving "4607-8809".
TEST(UUID, TextOfKnownBytes) {
  const struct {
    uint8_t bytes[16];
    const char* want;
  } cases[] = {
      {{0}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0x9a, 0x2b, 0xc3, 0xd4, 0xe5, 0xf6, 0x17, 0x28, 0x39, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f,
        0xa0},
       "9a2bc3d4-e5f6-4728-b94a-5b6c7d8e9fa0"},
  };
  for (const auto& c : cases) {
    const std::string s = UUIDFromRandom(c.bytes);
    EXPECT_EQ(s, c.want);
    EXPECT_TRUE(Canonical(s)) << s;
  }
}

TEST(UUID, NewIsCanonicalAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only made[t], so no lock is needed. Each thread also gets its own
    // thread_local generator inside NewUUID.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& v : made) {
    for (const auto& s : v) {
      EXPECT_TRUE(Canonical(s)) << s;
      seen.insert(s);
    }
  }
  // 8000 entries in the set means there was no duplicate anywhere.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(RandomBytes, EverySourceGivesDistinctDraws) {
  using Source = void (*)(void*, size_t);
  // Both sources are checked alike, each as a plain function pointer.
  const Source sources[] = {&RandomBytes, &detail::FallbackRandomBytes};
  for (const Source src : sources) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      std::string b(20, '\0');  // not a multiple of 8: the tail is filled too
      src(b.data(), b.size());
      EXPECT_NE(b.substr(12), std::string(8, '\0'));
      seen.insert(b);
    }
    // Every one of the 1000 draws must be distinct.
    EXPECT_EQ(seen.size(), 1000u);
  }
}

}  // namespace
}  // namespace camdrv::base
