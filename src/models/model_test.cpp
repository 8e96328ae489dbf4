/*
 * Decodes one sample start document both as model::Config and as entity::Instance, checking that
 * both readings accept it and what each extracts. Further cases cover missing, null and
 * differently cased keys, and values of the wrong type. base::json::Unmarshal returns an error
 * that tests false on success, so the tests assert on it directly and search its message for the
 * key that failed. The last test checks that a type error does not stop the rest of the document
 * from being read.
 */
#include "models/model.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "driver/entity/instance.h"

namespace camdrv::model {
namespace {

// A start configuration as the platform sends it: the schema's sections, with
// keys no record of ours has (network, debug, groupId, extra tag members).
const char* kDocument = R"({
  "id": "inst1", "name": "cams", "driverType": "camera", "debug": true, "groupId": "g1",
  "device": {"driver": "camera", "settings": {}, "tags": [], "commands": [{"name": "reboot",
    "form": [{"name": "delay", "type": "number", "format": "", "required": true}],
    "ops": [{"action": "restart", "param": "now", "speed": 3}], "params": {"a": [1, "x"], "b": null}}]},
  "tables": [
    {"id": "T1",
     "device": {"settings": {"interval": 60, "network": {"timeout": 200}},
                "tags": [{"id": "state", "name": "在线", "tagValue": {"minValue": 0, "maxValue": 100,
                          "minRaw": 0, "maxRaw": 1}, "fixed": 2, "mod": 1, "unknownMember": 5}]},
     "devices": [
       {"id": "D1", "uid": "u1", "name": "gate",
        "device": {"settings": {"protocol": "hls", "rtspUrl": "rtsp://a/1", "rtspUrlSub": "rtsp://a/2",
                                "hlsUrl": "http://cam1/live.m3u8"}}},
       {"id": "D2", "device": {"Settings": {"PROTOCOL": "rtsp", "HLSURL": "http://cam2/live.m3u8"}}}
     ]}
  ]
})";

// Keys no record has (debug, network, format, unknownMember) are skipped without error, and the
// second device's "Settings", "PROTOCOL" and "HLSURL" test matching in another letter case.
TEST(ModelTest, OneDocumentSatisfiesBothReadings) {
  Config c;
  ASSERT_FALSE(base::json::Unmarshal(kDocument, &c));
  ASSERT_EQ(c.Tables.size(), 1u);
  const model& t = c.Tables[0];
  EXPECT_EQ(t.ID, "T1");
  EXPECT_EQ(t.Device.Settings.Interval, 60);
  ASSERT_EQ(t.Device.Tags.size(), 1u);
  EXPECT_EQ(t.Device.Tags[0].ID, "state");
  EXPECT_EQ(t.Device.Tags[0].Fixed, 2);
  // tagValue is optional in entity::Tag, so its presence is asserted before MaxRaw is read.
  ASSERT_TRUE(t.Device.Tags[0].TagValue.has_value());
  EXPECT_EQ(t.Device.Tags[0].TagValue->MaxRaw, 1);
  ASSERT_EQ(t.Devices.size(), 2u);
  EXPECT_EQ(t.Devices[0].ID, "D1");
  EXPECT_EQ(t.Devices[0].Device.Settings.Protocol, "hls");
  EXPECT_EQ(t.Devices[0].Device.Settings.HlsUrl, "http://cam1/live.m3u8");
  EXPECT_EQ(t.Devices[0].Device.Settings.RtspUrlSub, "rtsp://a/2");
  // Keys in another letter case match.
  EXPECT_EQ(t.Devices[1].Device.Settings.Protocol, "rtsp");
  EXPECT_EQ(t.Devices[1].Device.Settings.HlsUrl, "http://cam2/live.m3u8");
  ASSERT_EQ(c.Device.Commands.size(), 1u);
  EXPECT_EQ(c.Device.Commands[0].Ops[0].Speed, 3);
  EXPECT_EQ(c.Device.Commands[0].Form[0].Type, "number");
  // The null value of "b" still counts as an entry of Params.
  EXPECT_EQ(c.Device.Commands[0].Params.size(), 2u);

  // The same text read as Instance, which keeps groupId and reads each device's id into Id.
  entity::Instance inst;
  ASSERT_FALSE(base::json::Unmarshal(kDocument, &inst));
  EXPECT_EQ(inst.ID, "inst1");
  EXPECT_EQ(inst.GroupId, "g1");
  ASSERT_EQ(inst.Tables.size(), 1u);
  ASSERT_EQ(inst.Tables[0].Devices.size(), 2u);
  EXPECT_EQ(inst.Tables[0].Devices[1].Id, "D2");
}

TEST(ModelTest, MissingAndNullValuesLeaveZeroes) {
  struct Case {
    const char* doc;
    double interval;
    size_t tables;
  };
  // A document of null, null sections and missing keys all decode without error and leave zeroes;
  // the last case checks a fractional interval under a capitalised key.
  for (const Case& k : {
           Case{"null", 0, 0},
           Case{"{}", 0, 0},
           Case{R"({"tables":null})", 0, 0},
           Case{R"({"tables":[{"id":"T"}]})", 0, 1},
           Case{R"({"tables":[{"device":{"settings":{"interval":null}}}]})", 0, 1},
           Case{R"({"tables":[{"device":{"settings":null}}]})", 0, 1},
           Case{R"({"tables":[{"device":{"settings":{"Interval":59.9}}}]})", 59.9, 1},
       }) {
    Config c;
    EXPECT_FALSE(base::json::Unmarshal(k.doc, &c)) << k.doc;
    ASSERT_EQ(c.Tables.size(), k.tables) << k.doc;
    // Only checked when a table was decoded.
    if (k.tables) {
      EXPECT_EQ(c.Tables[0].Device.Settings.Interval, k.interval) << k.doc;
    }
    entity::Instance inst;
    EXPECT_FALSE(base::json::Unmarshal(k.doc, &inst)) << k.doc;
  }
}

// Documents the runtime accepts and the camera driver does not: the start is
// answered with the camera driver's decoding error.
TEST(ModelTest, WrongTypesFailTheCameraReadingOnly) {
  struct Case {
    const char* doc;
    const char* mentions;
  };
  // Each document is accepted by Instance but rejected by Config, whose error message names the
  // offending key: a string interval, a fractional speed, a fixed too large or fractional, a
  // numeric hlsUrl.
  for (const Case& k : {
           Case{R"({"tables":[{"device":{"settings":{"interval":"60"}}}]})", "interval"},
           Case{R"({"device":{"commands":[{"ops":[{"speed":1.5}]}]}})", "speed"},
           Case{R"({"tables":[{"device":{"tags":[{"id":"state","fixed":2147483648}]}}]})", "fixed"},
           Case{R"({"tables":[{"device":{"tags":[{"id":"state","fixed":0.5}]}}]})", "fixed"},
           Case{R"({"tables":[{"devices":[{"id":"D","device":{"settings":{"hlsUrl":7}}}]}]})", "hlsUrl"},
       }) {
    entity::Instance inst;
    EXPECT_FALSE(base::json::Unmarshal(k.doc, &inst)) << k.doc;
    Config c;
    base::Error e = base::json::Unmarshal(k.doc, &c);
    ASSERT_TRUE(e) << k.doc;
    EXPECT_NE(e.Message().find(k.mentions), std::string::npos) << e.Message();
  }
  // Keys both read must be of one type: these fail both readings.
  for (const char* doc : {R"({"id":1})", R"({"tables":[{"id":2}]})", R"({"tables":[{"devices":[{"id":3}]}]})",
                          R"({"tables":{}})", "[]", "{"}) {
    entity::Instance inst;
    EXPECT_TRUE(base::json::Unmarshal(doc, &inst)) << doc;
    Config c;
    EXPECT_TRUE(base::json::Unmarshal(doc, &c)) << doc;
  }
}

TEST(ModelTest, AWrongTypeStillReadsTheRestOfTheDocument) {
  Config c;
  base::Error e = base::json::Unmarshal(
      R"({"tables":[{"id":"T","device":{"settings":{"interval":"x"}},"devices":[{"id":"D"}]}]})", &c);
  ASSERT_TRUE(e);
  ASSERT_EQ(c.Tables.size(), 1u);
  EXPECT_EQ(c.Tables[0].ID, "T");
  ASSERT_EQ(c.Tables[0].Devices.size(), 1u);
}

}  // namespace
}  // namespace camdrv::model
