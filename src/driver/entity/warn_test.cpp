/*
 * Checks the JSON written for WarnTag and the published alarm and recovery records against exact
 * text, pinning member order, null for absent values and escaping.
 */
#include "driver/entity/warn.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace camdrv::entity {
namespace {

// A marshal failure counts as a test failure, yet the text is still returned for the caller's
// comparison.
std::string JSON(const auto& v) {
  auto r = base::json::Marshal(v);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

TEST(WarnRecordsTest, WarnTagWritesTheTagMembersThenTheValue) {
  WarnTag t;
  t.ID = "temp";
  t.Name = "温度";
  t.Value = base::Value(21.5);
  // The tag's members come first in Tag's order, then value; absent optionals are null.
  EXPECT_EQ(JSON(t), R"({"id":"temp","name":"温度","tagValue":null,"fixed":null,"mod":null,"range":null,"value":21.5})");

  t.Fixed = 2;
  t.Mod = 0.1;
  t.TagValue = TagValue{0.0, 100.0, 4.0, 20.0};
  t.Value = base::Value("<on>");
  EXPECT_EQ(JSON(t),
            R"({"id":"temp","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":4,"maxRaw":20},)"
            R"("fixed":2,"mod":0.1,"range":null,"value":"\u003con\u003e"})");
}

TEST(WarnRecordsTest, SendRecordsKeepAbsentListsAsNull) {
  WarnSend s;
  s.ID = "w1";
  s.Table.ID = "T";
  s.TableData.ID = "D";
  s.Time = "2024-03-05T06:07:08Z";
  // Unset lists are null, and the nested TableData keeps its empty table and null data.
  EXPECT_EQ(JSON(s),
            R"({"id":"w1","table":{"id":"T"},"tableData":{"table":"","id":"D","data":null},"level":"","ruleid":"",)"
            R"("fields":null,"type":null,"processed":"","time":"2024-03-05T06:07:08Z","alert":false,"status":"",)"
            R"("handle":false,"desc":""})");

  s.Fields = std::vector<WarnTag>{};
  s.WarningType = std::vector<std::string>{"over", "limit"};
  std::string j = JSON(s);
  // Once set, an empty list is written as [], not null.
  EXPECT_NE(j.find(R"("fields":[],"type":["over","limit"])"), std::string::npos) << j;

  WarnRecoverySend r;
  r.ID = std::vector<std::string>{"a", "b"};
  r.Data.Time = "2024-03-05T14:07:08+08:00";
  // Time is written as the text given, zone offset included.
  EXPECT_EQ(JSON(r), R"({"id":["a","b"],"data":{"recoveryTime":"2024-03-05T14:07:08+08:00","recoveryFields":null}})");
}

}  // namespace
}  // namespace camdrv::entity
