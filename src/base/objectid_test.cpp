#include "base/objectid.h"

#include <gtest/gtest.h>
#include <time.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace camdrv::base {
namespace {

uint32_t Counter(const ObjectID& id) {
  const auto& b = id.Bytes();
  return uint32_t{b[9]} << 16 | uint32_t{b[10]} << 8 | b[11];
}

TEST(ObjectID, HexOfKnownBytes) {
  const ObjectID id({0x65, 0xa1, 0x0b, 0xc0, 0x00, 0x11, 0x22, 0xee, 0xff, 0x7f, 0x80, 0x09});
  EXPECT_EQ(id.Hex(), "65a10bc0001122eeff7f8009");
  EXPECT_EQ(id.Timestamp(), 0x65a10bc0u);
  EXPECT_EQ(ObjectID().Hex(), "000000000000000000000000");
}

TEST(ObjectID, LayoutOfTimeProcessAndCounter) {
  const ObjectID a = ObjectID::NewAt(0x01020304);
  const ObjectID b = ObjectID::NewAt(0xfffffffe);
  const auto& ab = a.Bytes();
  const auto& bb = b.Bytes();
  EXPECT_EQ(ab[0], 0x01);
  EXPECT_EQ(ab[1], 0x02);
  EXPECT_EQ(ab[2], 0x03);
  EXPECT_EQ(ab[3], 0x04);
  EXPECT_EQ(b.Timestamp(), 0xfffffffeu);
  // The process part is drawn once.
  EXPECT_TRUE(std::equal(ab.begin() + 4, ab.begin() + 9, bb.begin() + 4));
  // The counter grows by one, within 24 bits.
  EXPECT_EQ(Counter(b), (Counter(a) + 1) & 0xFFFFFF);
  const std::string hex = a.Hex();
  ASSERT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.substr(0, 8), "01020304");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ObjectID, NewCarriesTheCurrentTime) {
  const auto before = static_cast<uint32_t>(::time(nullptr));
  const ObjectID id = ObjectID::New();
  const auto after = static_cast<uint32_t>(::time(nullptr));
  EXPECT_GE(id.Timestamp(), before);
  EXPECT_LE(id.Timestamp(), after);
}

TEST(ObjectID, ConcurrentIdsAreDistinct) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<ObjectID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(ObjectID::NewAt(42));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& v : made) {
    for (const auto& id : v) seen.insert(id.Hex());
  }
  // Same second, same process: only the counter tells them apart.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace camdrv::base
