/*
 * Tests GetGrpcContext on a table of token and project presence and emptiness, each starting from
 * one "x-request-project" entry, and checks that the child's metadata replaces any earlier
 * outgoing metadata while keeping the parent's other values, such as its cancellation.
 */
#include "apicontext/apicontext.h"

#include <gtest/gtest.h>

namespace camdrv::apicontext {
namespace {

using protocol::Metadata;

TEST(GetGrpcContextTest, TokenWinsOverProjectAndProjectIsASecondValue) {
  struct Case {
    const char* name;
    // nullptr leaves the key out of the context, while "" puts in an empty value; the two rows
    // show both are treated alike.
    const char* token;  // nullptr: not in the context
    const char* project;
    Metadata want;
  } cases[] = {
      {"neither", nullptr, nullptr, {{"x-request-project", "p1"}}},
      {"empty token and project", "", "", {{"x-request-project", "p1"}}},
      {"token", "Bearer t", nullptr, {{"x-request-project", "p1"}, {"authorization", "Bearer t"}}},
      {"token and project", "t", "p2", {{"x-request-project", "p1"}, {"authorization", "t"}}},
      {"empty token, project", "", "p2", {{"x-request-project", "p1"}, {"x-request-project", "p2"}}},
      {"project", nullptr, "p2", {{"x-request-project", "p1"}, {"x-request-project", "p2"}}},
  };
  for (const auto& c : cases) {
    base::Context ctx = base::Context::Background();
    if (c.token) ctx = WithToken(ctx, c.token);
    if (c.project) ctx = WithProject(ctx, c.project);
    // The given "p1" entry always comes first; in the last two rows "p2" is appended as a second
    // value rather than replacing it.
    base::Context out = GetGrpcContext(ctx, {{"x-request-project", "p1"}});
    const Metadata* md = protocol::OutgoingMetadata(out);
    ASSERT_NE(md, nullptr) << c.name;
    EXPECT_EQ(*md, c.want) << c.name;
  }
}

TEST(GetGrpcContextTest, ReplacesEarlierOutgoingMetadataAndKeepsOtherValues) {
  auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
  // The parent already carries outgoing metadata and a token, to show the given md replaces
  // {"old","x"} instead of being appended to it.
  base::Context ctx = protocol::WithOutgoingMetadata(WithToken(base_ctx, "t"), {{"old", "x"}});
  base::Context out = GetGrpcContext(ctx, {{"x-request-project", "p"}});
  EXPECT_EQ(*protocol::OutgoingMetadata(out), (Metadata{{"x-request-project", "p"}, {"authorization", "t"}}));
  // The given context is left as it was, and the child still ends with it.
  EXPECT_EQ(*protocol::OutgoingMetadata(ctx), (Metadata{{"old", "x"}}));
  // Cancelling the parent must end the child, which proves the child was derived from ctx and kept
  // its cancellation.
  cancel();
  EXPECT_TRUE(out.Done());
}

}  // namespace
}  // namespace camdrv::apicontext
