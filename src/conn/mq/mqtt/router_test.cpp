#include "conn/mq/mqtt/router.h"

#include <gtest/gtest.h>

namespace camdrv::mq {
namespace {

std::vector<std::string> Filters(const std::vector<Router::Route>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.filter);
  return out;
}

using Names = std::vector<std::string>;

TEST(RouterTest, EveryMatchingFilterGetsTheMessage) {
  Router router;
  for (const char* f : {"a/#", "a/b", "a/+", "b/#", "#"}) router.Add(f, nullptr, -1);
  EXPECT_EQ(Filters(router.Match("a/b")), (Names{"a/#", "a/b", "a/+", "#"}));
  EXPECT_EQ(Filters(router.Match("a")), (Names{"a/#", "#"}));
  EXPECT_EQ(Filters(router.Match("c/d")), (Names{"#"}));
  EXPECT_EQ(Filters(router.Match("$SYS/x")), Names{});
}

TEST(RouterTest, SameFilterReplacesHandlerAndKeepsItsPlace) {
  Router router;
  int which = 0;
  router.Add("x/#", [&](auto&, auto&, auto) { which = 1; }, 0);
  router.Add("x/y", nullptr, 0);
  uint64_t id = router.Add("x/#", [&](auto&, auto&, auto) { which = 2; }, 3);
  EXPECT_EQ(router.size(), 2u);
  auto routes = router.Match("x/y");
  ASSERT_EQ(Filters(routes), (Names{"x/#", "x/y"}));
  EXPECT_EQ(routes[0].id, id);
  EXPECT_EQ(routes[0].splitN, 3);
  routes[0].handler("x/y", {}, "");
  EXPECT_EQ(which, 2);
}

TEST(RouterTest, RemoveByFilterTextOrIdAndClear) {
  Router router;
  uint64_t a = router.Add("a/+", nullptr, 0);
  router.Add("a/#", nullptr, 0);
  router.Add("a/b", nullptr, 0);
  // Only the exact filter text removes a route; a filter that merely matches does not.
  EXPECT_FALSE(router.Remove("a/x"));
  EXPECT_TRUE(router.Remove("a/#"));
  EXPECT_FALSE(router.Remove("a/#"));
  EXPECT_EQ(Filters(router.Match("a/b")), (Names{"a/+", "a/b"}));
  router.RemoveId(a);
  EXPECT_EQ(Filters(router.Match("a/b")), (Names{"a/b"}));
  // A stale id (its route was replaced since) removes nothing.
  uint64_t old = router.Add("a/b", nullptr, 0);
  router.Add("a/b", nullptr, 1);
  router.RemoveId(old);
  EXPECT_EQ(router.size(), 1u);
  router.Clear();
  EXPECT_EQ(router.size(), 0u);
  EXPECT_TRUE(router.Match("a/b").empty());
}

}  // namespace
}  // namespace camdrv::mq
