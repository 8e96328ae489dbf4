/*
 * Checks that a Tag and its nested rules print in member order, and that a Range read from JSON
 * writes its Conditions list back as it came, absent apart from empty.
 */
#include "driver/entity/tag.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace camdrv::entity {
namespace {

TEST(Tag, PrintsItsFieldsInOrder) {
  Tag t;
  t.ID = "state";
  t.Name = "x";
  t.TagValue = TagValue{0, 100, 4, 20};
  t.Fixed = 2;
  t.Range = Range{};
  // The braced RangeCondition follows member order: mode, condition, min, max, value, default
  // flag, invalid type.
  t.Range->Conditions = std::vector<RangeCondition>{{"number", "range", 0, 100, std::nullopt, true, "high"}};
  EXPECT_EQ(base::Sprintf("%+v", t),
            "{ID:state Name:x TagValue:{MinValue:0 MaxValue:100 MinRaw:4 MaxRaw:20} Fixed:2 "
            "Mod:<nil> Range:{Enable:<nil> Method: MinValue:<nil> MaxValue:<nil> "
            "Conditions:[{Mode:number Condition:range MinValue:0 MaxValue:100 Value:<nil> "
            "DefaultCondition:true InvalidType:high}] Active: FixedValue:<nil> InvalidAction:}}");
  // Without names each empty string shows as nothing between spaces and each absent optional as
  // <nil>.
  EXPECT_EQ(base::Sprintf("%v", t),
            "{state x {0 100 4 20} 2 <nil> {<nil>  <nil> <nil> "
            "[{number range 0 100 <nil> true high}]  <nil> }}");
}

// A rule read from a configuration goes back out with its list as it came in: a key
// that is missing or null stays null, an empty list stays empty.
TEST(Tag, RangeConditionsKeepAbsentApartFromEmpty) {
  struct Case {
    const char* in;
    const char* conditions;  // as written back
    const char* printed;     // as "%v" prints the list
  };
  for (const Case& c : {
           Case{R"({"method":"valid"})", "null", "[]"},
           Case{R"({"method":"valid","conditions":null})", "null", "[]"},
           Case{R"({"method":"valid","conditions":[]})", "[]", "[]"},
           Case{R"({"method":"valid","conditions":[{"mode":"number"}]})",
                R"([{"mode":"number","condition":"","minValue":null,"maxValue":null,"value":null,)"
                R"("defaultCondition":false,"invalidType":""}])",
                "[{number  <nil> <nil> <nil> false }]"},
       }) {
    Range r;
    // A falsy error means the parse succeeded; a missing key and an explicit null both leave
    // Conditions absent.
    ASSERT_FALSE(base::json::Unmarshal(c.in, &r)) << c.in;
    auto out = base::json::Marshal(r);
    ASSERT_FALSE(out.err) << c.in;
    // Every member of Range is written, absent optionals as null, so only the conditions value
    // differs between cases.
    EXPECT_EQ(out.value, std::string(R"({"enable":null,"method":"valid","minValue":null,"maxValue":null,"conditions":)") +
                             c.conditions + R"(,"active":"","fixedValue":null,"invalidAction":""})")
        << c.in;
    // Printing loses the difference: absent and empty lists both show as [].
    EXPECT_EQ(base::Sprintf("%v", r.Conditions), c.printed) << c.in;
  }
}

}  // namespace
}  // namespace camdrv::entity
