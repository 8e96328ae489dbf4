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
  uint64_t id = router.Add("x/#", [&](auto&, auto&, auto) { which = 2; }, 3).id;
  EXPECT_EQ(router.size(), 2u);
  auto routes = router.Match("x/y");
  ASSERT_EQ(Filters(routes), (Names{"x/#", "x/y"}));
  EXPECT_EQ(routes[0].id, id);
  EXPECT_EQ(routes[0].splitN, 3);
  routes[0].handler("x/y", {}, "");
  EXPECT_EQ(which, 2);
}

TEST(RouterTest, RemoveByFilterTextAndClear) {
  Router router;
  router.Add("a/+", nullptr, 0);
  router.Add("a/#", nullptr, 0);
  router.Add("a/b", nullptr, 0);
  // Only the exact filter text removes a route; a filter that merely matches does not.
  EXPECT_FALSE(router.Remove("a/x"));
  EXPECT_TRUE(router.Remove("a/#"));
  EXPECT_FALSE(router.Remove("a/#"));
  EXPECT_EQ(Filters(router.Match("a/b")), (Names{"a/+", "a/b"}));
  router.Clear();
  EXPECT_EQ(router.size(), 0u);
  EXPECT_TRUE(router.Match("a/b").empty());
}

// A refused subscription is taken back: a new filter's route goes, and a replaced route comes
// back with its own handler, split and place, so the subscription that works keeps working.
TEST(RouterTest, UndoTakesBackOnlyWhatItsAddDid) {
  Router router;
  int which = 0;
  Router::Added first = router.Add("x/#", [&](auto&, auto&, auto) { which = 1; }, 2);
  router.Add("x/y", nullptr, 0);
  Router::Added again = router.Add("x/#", [&](auto&, auto&, auto) { which = 2; }, 5);
  router.Undo(again);
  auto routes = router.Match("x/y");
  ASSERT_EQ(Filters(routes), (Names{"x/#", "x/y"}));
  EXPECT_EQ(routes[0].id, first.id);
  EXPECT_EQ(routes[0].splitN, 2);
  routes[0].handler("x/y", {}, "");
  EXPECT_EQ(which, 1);

  Router::Added fresh = router.Add("z", nullptr, 0);
  router.Undo(fresh);
  EXPECT_EQ(Filters(router.Match("z")), Names{});

  // Stale: the route was replaced or removed since, and the undo leaves the table alone.
  Router::Added stale = router.Add("x/y", nullptr, 1);
  router.Add("x/y", nullptr, 7);
  router.Undo(stale);
  ASSERT_EQ(router.Match("x/y").size(), 2u);
  EXPECT_EQ(router.Match("x/y")[1].splitN, 7);
  Router::Added gone = router.Add("w", nullptr, 0);
  router.Remove("w");
  router.Add("w", nullptr, 3);
  router.Undo(gone);
  ASSERT_EQ(router.Match("w").size(), 1u);
  EXPECT_EQ(router.Match("w")[0].splitN, 3);
}

}  // namespace
}  // namespace camdrv::mq
