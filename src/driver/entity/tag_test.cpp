#include "driver/entity/tag.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace camdrv::entity {
namespace {

TEST(Tag, PrintsItsFieldsInOrder) {
  Tag t;
  t.ID = "state";
  t.Name = "x";
  t.TagValue = TagValue{0, 100, 4, 20};
  t.Fixed = 2;
  t.Range = Range{};
  t.Range->Conditions.push_back(RangeCondition{"number", "range", 0, 100, std::nullopt, true, "high"});
  EXPECT_EQ(base::Sprintf("%+v", t),
            "{ID:state Name:x TagValue:{MinValue:0 MaxValue:100 MinRaw:4 MaxRaw:20} Fixed:2 "
            "Mod:<nil> Range:{Enable:<nil> Method: MinValue:<nil> MaxValue:<nil> "
            "Conditions:[{Mode:number Condition:range MinValue:0 MaxValue:100 Value:<nil> "
            "DefaultCondition:true InvalidType:high}] Active: FixedValue:<nil> InvalidAction:}}");
  EXPECT_EQ(base::Sprintf("%v", t),
            "{state x {0 100 4 20} 2 <nil> {<nil>  <nil> <nil> "
            "[{number range 0 100 <nil> true high}]  <nil> }}");
}

}  // namespace
}  // namespace camdrv::entity
