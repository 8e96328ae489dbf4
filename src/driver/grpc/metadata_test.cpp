/*
 * Tests HexText on empty, ASCII, multi-byte and control-byte input. Also checks that
 * GetGrpcContext leaves only its five entries, in order, on a context that already carried another
 * pair.
 */
#include "driver/grpc/metadata.h"

#include <gtest/gtest.h>

namespace camdrv::drivergrpc {
namespace {

TEST(HexTextTest, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"default", "64656661756c74"},
      {"\xe4\xb8\xad", "e4b8ad"},  // one Chinese character, three bytes
      {std::string("\x00\xff\x0a", 3), "00ff0a"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexText(c.in), c.want) << c.in;
}

TEST(GetGrpcContextTest, ExactlyTheFiveSessionEntriesReplacingEarlierOnes) {
  base::Context ctx = WithOutgoingMetadata(base::Context::Background(), {{"stale", "1"}});
  base::Context out = GetGrpcContext(ctx, "s1", "default", "d1", "中", "0123456789abcdef01234567");
  const Metadata* md = OutgoingMetadata(out);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(*md, (Metadata{{"serviceid", "7331"},
                           {"projectid", "64656661756c74"},
                           {"driverid", "6431"},
                           {"drivername", "e4b8ad"},
                           {"sessionid", "303132333435363738396162636465663031323334353637"}}));
  // A session id of twenty-four characters gives 48 hex digits.
  EXPECT_EQ(OutgoingMetadata(out)->at(4).second.size(), 48u);
}

}  // namespace
}  // namespace camdrv::drivergrpc
