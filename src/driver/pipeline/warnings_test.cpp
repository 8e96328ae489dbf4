/*
 * Drives the pipeline's alarm, alarm-recovery and driver-log operations against a recording queue,
 * under a fixed clock and the Asia/Shanghai zone. The tests check topics, exact JSON payloads,
 * deadlines and the order in which bad input is refused. The fixture builds a fresh pipeline for
 * each test. ListDevice fills the session's device-table caches, from which an alarm without a
 * table id is resolved, and FailWith makes later publishes fail with the given error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/zoned_time.h"
#include "driver/pipeline/pipeline.h"
#include "support/pipeline_test_support.h"
#include "support/scoped_tz.h"

namespace camdrv::driver {
namespace {

using ::camdrv::testsupport::ScopedTZ;

using base::Value;
using testsupport::RecordingMQ;

// 2024-03-05T06:07:08.5Z
constexpr int64_t kNowNs = 1709618828500000000;

class WarningsTest : public ::testing::Test {
 protected:
  WarningsTest() {
    cfg_.Project = "proj";
    cfg_.MQ.Timeout = base::Duration(60 * base::kSecond.ns);
  }

  // Maps the device to its first table and records every listed table, under the write lock;
  // tables must not be empty, and a device with two tables makes resolution ambiguous.
  void ListDevice(const std::string& device, std::vector<std::string> tables) {
    std::unique_lock<std::shared_mutex> l(tables_->cacheLock);
    tables_->cacheConfig[device] = tables.front();
    for (auto& t : tables) tables_->cacheConfigNum[device].insert(t);
  }

  static entity::Warn WarnOf(std::string table, std::string device) {
    entity::Warn w;
    w.ID = "w1";
    w.TableId = std::move(table);
    w.TableDataId = std::move(device);
    return w;
  }

  // Local stamps in this zone carry +08:00, eight hours ahead of the clock's UTC instant.
  ScopedTZ tz_{"Asia/Shanghai"};
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  // Stamps and deadlines at a fixed time.
  base::FakeClock clock_{base::Time(kNowNs)};
  Config cfg_;
  std::shared_ptr<DeviceTables> tables_ = std::make_shared<DeviceTables>();
  // Declared last so that the queue, config and tables it points at exist before it is built.
  Pipeline pipeline_{mq_, &cfg_, tables_};
};

TEST_F(WarningsTest, PublishesTheAlarmUnderItsResolvedTable) {
  ListDevice("D", {"T"});
  entity::Warn w = WarnOf("", "D");
  w.Level = "high";
  w.Ruleid = "r7";
  entity::WarnTag tag;
  tag.ID = "temp";
  tag.Name = "温度";
  tag.Value = Value(81.5);
  w.Fields = std::vector<entity::WarnTag>{tag};
  w.WarningType = std::vector<std::string>{"over"};
  w.Processed = "no";
  w.Alert = true;
  w.Status = "open";
  w.Desc = "too hot & rising";
  // The steady time sampled before the call bounds the publish deadline from below.
  const auto before = base::SteadyNow();
  ASSERT_FALSE(pipeline_.WriteWarning(base::Context::Background(), w));
  auto all = mq_->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"warningStorage", "proj", "T", "D"}));
  // The table comes from the device cache and the time is the fixed clock in the local zone.
  // tableData.table is always empty, handle left unset encodes as false, and & is escaped.
  EXPECT_EQ(all[0].payload,
            R"({"id":"w1","table":{"id":"T"},"tableData":{"table":"","id":"D","data":null},"level":"high",)"
            R"("ruleid":"r7","fields":[{"id":"temp","name":"温度","tagValue":null,"fixed":null,"mod":null,)"
            R"("range":null,"value":81.5}],"type":["over"],"processed":"no","time":"2024-03-05T14:07:08+08:00",)"
            R"("alert":true,"status":"open","handle":false,"desc":"too hot \u0026 rising"})");
  ASSERT_TRUE(all[0].deadline);
  // The deadline is at least mq.timeout past the earlier sample, showing that the publish got a
  // deadline of its own.
  EXPECT_GE(*all[0].deadline, before + std::chrono::seconds(60));
}

TEST_F(WarningsTest, TimeTextKeepsTheGivenZone) {
  struct Case {
    std::optional<base::ZonedTime> time;
    std::string want;
  };
  // Without a time, the call's own time is used in the process zone. A given time keeps its zone,
  // and fractions of a second are dropped, so 8.5 s plus 0.999999999 s shows as second 09 and
  // -03:30 moves 06:07 UTC to 02:37.
  const std::vector<Case> cases = {
      {std::nullopt, "2024-03-05T14:07:08+08:00"},  // the call's time, in the process zone
      {base::ZonedTime::UTC(base::Time(kNowNs)), "2024-03-05T06:07:08Z"},
      {base::ZonedTime::At(base::Time(kNowNs + 999999999), -(3 * 3600 + 30 * 60)), "2024-03-05T02:37:09-03:30"},
  };
  for (const auto& c : cases) {
    mq_->Clear();
    entity::Warn w = WarnOf("T", "D");
    w.Time = c.time;
    ASSERT_FALSE(pipeline_.WriteWarning(base::Context::Background(), w));
    ASSERT_EQ(mq_->Count(), 1u);
    const std::string p = mq_->All()[0].payload;
    EXPECT_NE(p.find(R"("time":")" + c.want + R"(")"), std::string::npos) << p;

    mq_->Clear();
    entity::WarnRecovery r;
    r.ID = std::vector<std::string>{"w1"};
    r.Data.Time = c.time;
    // A recovery is stamped by the same rule and must give the same text.
    ASSERT_FALSE(pipeline_.WriteWarningRecovery(base::Context::Background(), "T", "D", r));
    ASSERT_EQ(mq_->Count(), 1u);
    EXPECT_EQ(mq_->All()[0].payload, R"({"id":["w1"],"data":{"recoveryTime":")" + c.want + R"(","recoveryFields":null}})");
  }
}

TEST_F(WarningsTest, AlarmFailures) {
  ListDevice("twice", {"T1", "T2"});
  ListDevice("blank", {""});
  struct Case {
    std::string name;
    entity::Warn warn;
    std::string err;
  };
  // An empty or unknown device fails resolution before the device-id check is reached. A given
  // table skips resolution, so there the device check is what fails. A cached empty table id
  // passes resolution and fails at the last check.
  const std::vector<Case> cases = {
      {"neither table nor device", WarnOf("", ""), "传入表id为空且未在配置中找到"},
      {"unknown device", WarnOf("", "X"), "传入表id为空且未在配置中找到"},
      {"device in two tables", WarnOf("", "twice"), "传入表id为空且在配置中找到多个表id"},
      {"table without device", WarnOf("T", ""), "设备id为空"},
      {"cache holds an empty table id", WarnOf("", "blank"), "表id为空"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline_.WriteWarning(base::Context::Background(), c.warn).Message(), c.err) << c.name;
  }
  // None of the refused alarms reached the queue.
  EXPECT_EQ(mq_->Count(), 0u);

  mq_->FailWith(base::New("broker gone"));
  // A publish error is returned unchanged.
  EXPECT_EQ(pipeline_.WriteWarning(base::Context::Background(), WarnOf("T", "D")).Message(), "broker gone");
}

TEST_F(WarningsTest, RecoveryFailuresInTheirOrder) {
  entity::WarnRecovery none;
  entity::WarnRecovery empty;
  empty.ID = std::vector<std::string>{};
  entity::WarnRecovery one;
  one.ID = std::vector<std::string>{"w1"};
  ListDevice("D", {"T"});  // never consulted by a recovery
  struct Case {
    std::string name, table, device;
    entity::WarnRecovery r;
    std::string err;
  };
  // Checks run table, then device, then alarm ids, so a valid id list does not hide a missing
  // table, and an empty list fails just like an absent one.
  const std::vector<Case> cases = {
      {"all empty", "", "", none, "表id为空"},
      {"no table", "", "D", one, "表id为空"},
      {"no device", "T", "", none, "设备id为空"},
      {"absent ids", "T", "D", none, "报警id为空"},
      {"empty ids", "T", "D", empty, "报警id为空"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline_.WriteWarningRecovery(base::Context::Background(), c.table, c.device, c.r).Message(), c.err)
        << c.name;
  }
  EXPECT_EQ(mq_->Count(), 0u);
}

TEST_F(WarningsTest, PublishesTheRecovery) {
  entity::WarnRecovery r;
  r.ID = std::vector<std::string>{"w1", "w2"};
  entity::WarnTag tag;
  tag.ID = "temp";
  tag.Range = entity::Range{};
  tag.Range->Method = "valid";
  tag.Value = Value("normal");
  r.Data.Fields = std::vector<entity::WarnTag>{tag};
  ASSERT_FALSE(pipeline_.WriteWarningRecovery(base::Context::Background(), "T", "D", r));
  auto all = mq_->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"warningUpdate", "proj", "T", "D"}));
  // No time is given, so the fixed clock in local time is used; range members left unset encode as
  // null or empty text.
  EXPECT_EQ(all[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-03-05T14:07:08+08:00","recoveryFields":[{"id":"temp",)"
            R"("name":"","tagValue":null,"fixed":null,"mod":null,"range":{"enable":null,"method":"valid",)"
            R"("minValue":null,"maxValue":null,"conditions":null,"active":"","fixedValue":null,"invalidAction":""},)"
            R"("value":"normal"}]}})");
  ASSERT_TRUE(all[0].deadline);

  // A configured empty list stays an empty list on the wire.
  (*r.Data.Fields)[0].Range->Conditions = std::vector<entity::RangeCondition>{};
  ASSERT_FALSE(pipeline_.WriteWarningRecovery(base::Context::Background(), "T", "D", r));
  ASSERT_EQ(mq_->All().size(), 2u);
  EXPECT_NE(mq_->All()[1].payload.find(R"("conditions":[],"active")"), std::string::npos) << mq_->All()[1].payload;

  mq_->FailWith(base::New("broker gone"));
  EXPECT_EQ(pipeline_.WriteWarningRecovery(base::Context::Background(), "T", "D", r).Message(), "broker gone");
}

TEST_F(WarningsTest, ValuesWithoutJSONFormFailTheEncoding) {
  entity::Warn w = WarnOf("T", "D");
  entity::WarnTag tag;
  tag.ID = "k";
  // Infinity has no JSON form, so the encoder's error is returned and nothing is published.
  tag.Value = Value(std::numeric_limits<double>::infinity());
  w.Fields = std::vector<entity::WarnTag>{tag};
  EXPECT_EQ(pipeline_.WriteWarning(base::Context::Background(), w).Message(), "json: unsupported value: +Inf");
  entity::WarnRecovery r;
  r.ID = std::vector<std::string>{"w1"};
  r.Data.Fields = w.Fields;
  EXPECT_EQ(pipeline_.WriteWarningRecovery(base::Context::Background(), "T", "D", r).Message(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(mq_->Count(), 0u);
}

// Driver log records.
TEST_F(WarningsTest, DriverLogsPublishOnTheirLevelTopics) {
  struct Case {
    // Pointers to the four level operations, which all share one signature.
    void (Pipeline::*op)(const std::string&, const std::string&, const Value&);
    std::string level;
  };
  const std::vector<Case> cases = {
      {&Pipeline::LogDebug, "debug"},
      {&Pipeline::LogInfo, "info"},
      {&Pipeline::LogWarn, "warn"},
      {&Pipeline::LogError, "error"},
  };
  for (const auto& c : cases) {
    mq_->Clear();
    (pipeline_.*c.op)("a", "b", Value("hello"));
    auto all = mq_->All();
    ASSERT_EQ(all.size(), 1u) << c.level;
    EXPECT_EQ(all[0].topic, (std::vector<std::string>{"logs", "proj", c.level, "a", "b"}));
    // The driver-log time is local clock text with no zone offset.
    EXPECT_EQ(all[0].payload, R"({"message":"hello","time":"2024-03-05 14:07:08"})");
    EXPECT_FALSE(all[0].deadline) << "driver logs wait for the connector without deadline";
  }
}

TEST_F(WarningsTest, DriverLogEdges) {
  // Log puts no project or level in its topic, and <b> is escaped inside the nested map.
  pipeline_.Log("x", Value(base::Map{{"n", Value(1)}, {"s", Value("<b>")}}));
  pipeline_.LogInfo("", "", Value());
  pipeline_.LogWarn("a", "b", Value(std::nan("")));  // no JSON form: dropped
  auto all = mq_->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"logs", "x"}));
  EXPECT_EQ(all[0].payload, R"({"message":{"n":1,"s":"\u003cb\u003e"},"time":"2024-03-05 14:07:08"})");
  // Empty parts stay as empty topic levels, and an empty value encodes as null.
  EXPECT_EQ(all[1].topic, (std::vector<std::string>{"logs", "proj", "info", "", ""}));
  EXPECT_EQ(all[1].payload, R"({"message":null,"time":"2024-03-05 14:07:08"})");

  // A failed publish is not the driver's concern.
  mq_->FailWith(base::New("broker gone"));
  pipeline_.LogError("a", "b", Value("lost"));
  // The count of three shows that the failed publish was still attempted; its error goes to no
  // one.
  EXPECT_EQ(mq_->Count(), 3u);
}

}  // namespace
}  // namespace camdrv::driver
