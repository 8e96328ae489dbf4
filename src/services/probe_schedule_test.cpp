/*
 * Table-driven checks of the prober's thread count, its descriptor budget and the descriptors each
 * hop takes.
 */
#include "services/probe_schedule.h"

#include <gtest/gtest.h>

namespace camdrv::services::probe {
namespace {

TEST(ProbeScheduleTest, AThreadPerFourCoresTwoToFour) {
  struct Case {
    size_t configured, cores, threads;
  };
  // Examples: 0 cores becomes max(0,1)=1, and 1/4=0 is clamped to 2. 12 cores give 3. A configured
  // 100 is capped at 16.
  for (const Case& c : {Case{0, 0, 2}, Case{0, 1, 2}, Case{0, 4, 2}, Case{0, 8, 2}, Case{0, 12, 3}, Case{0, 16, 4},
                        Case{0, 64, 4}, Case{3, 8, 3}, Case{1, 64, 1}, Case{100, 8, 16}}) {
    EXPECT_EQ(proberThreads(c.configured, c.cores), c.threads) << c.configured << " configured, " << c.cores << " cores";
  }
}

TEST(ProbeScheduleTest, TheBudgetLeavesTheRestOfTheProcessAQuarter) {
  struct Case {
    size_t configured, limit, budget;
  };
  // Examples: 1024 reserves clamp(256,64,1024)=256, leaving 768. 100 reserves 64, leaving 36. 60
  // is not above 64+8, so the floor of 8 applies. 1<<20 reserves the 1024 maximum.
  for (const Case& c : {Case{0, 1024, 768}, Case{0, 100, 36}, Case{0, 60, 8}, Case{0, 1 << 20, (1 << 20) - 1024},
                        Case{5, 1024, 5}}) {
    EXPECT_EQ(descriptorBudget(c.configured, c.limit), c.budget) << c.configured << " configured, limit " << c.limit;
  }
}

TEST(ProbeScheduleTest, AnIpLiteralTakesOneDescriptorANameTwo) {
  struct Case {
    const char* url;
    std::string proxy;
    size_t descriptors;
  };
  // "localhost" is a name and takes two descriptors even though it is loopback. With a proxy, a
  // hop always takes two.
  for (const Case& c : {Case{"http://127.0.0.1:8080/x", "", 1}, Case{"http://[::1]/x", "", 1},
                        Case{"http://cam.example/x", "", 2}, Case{"http://localhost/x", "", 2},
                        Case{"http://10.0.0.9/x", "http://proxy:3128", 2}}) {
    base::Result<Address> a = parseAddress(c.url, "");
    ASSERT_FALSE(a.err) << c.url;
    EXPECT_EQ(descriptorsFor(a.value, c.proxy), c.descriptors) << c.url;
  }
}

}  // namespace
}  // namespace camdrv::services::probe
