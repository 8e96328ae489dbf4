/*
 * Checks how base::Sprintf prints entity records: %+v names each member, %v prints only values,
 * bytes print as their numbers and an absent optional as <nil>.
 */
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "driver/entity/command.h"
#include "driver/entity/instance.h"
#include "driver/entity/platform.h"
#include "driver/entity/point.h"

namespace camdrv::entity {
namespace {

TEST(Records, PrintWithFieldNames) {
  BatchCommand b{"T", {"d1", "d2"}, "s1", base::Bytes{'o', 'n'}};
  EXPECT_EQ(base::Sprintf("%+v", b.Ids), "[d1 d2]");
  EXPECT_EQ(base::Sprintf("%+v", b), "{Table:T Ids:[d1 d2] SerialNo:s1 Command:[111 110]}");
  GrpcResult r{200, "", base::Value("ok")};
  // The empty Error shows as nothing between two spaces.
  EXPECT_EQ(base::Sprintf("%v", r), "{200  ok}");
  Instance i;
  i.Tables.push_back(table{"t1", {Device{"a"}}});
  EXPECT_EQ(base::Sprintf("%+v", i), "{ID: Debug:<nil> GroupId: Tables:[{Id:t1 Devices:[{Id:a}]}]}");
}

}  // namespace
}  // namespace camdrv::entity
