// The records that WritePoints writes to the process log: which, at which level,
// with which context fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "driver/pipeline/pipeline.h"
#include "logger/logger.h"
#include "support/pipeline_test_support.h"

namespace camdrv::driver {
namespace {

using base::Value;
using testsupport::RecordingMQ;

// The fixed clock instant in nanoseconds; divided by 10^6 it gives the 1709618828500 stamp the
// debug payload below expects, because a point with UnixTime 0 is stamped with the clock's now.
constexpr int64_t kNowNs = 1709618828500000000;

// Each test sends the process log, in JSON, to its own temporary file and reads it back one record
// per line, so assertions see only the records of that test.
class WritePointsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp makes the file and replaces the X's with a unique suffix; the descriptor is closed
    // at once because the logger opens the file by its path.
    char tmpl[] = "/tmp/pipeline_log.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    // Level 5 lets the debug record of a successful write through; the tests that call
    // InitLogger(4) leave it out, as their comments say.
    InitLogger(5);
    cfg_.Project = "proj";
    // A non-empty group id makes LogScope add a "group" field to every record of the call.
    cfg_.GroupID = "G";
    cfg_.MQ.Timeout = base::Duration(60 * base::kSecond.ns);
  }
  // Puts the logger back on a default configuration, then deletes the temporary file.
  void TearDown() override {
    logger::InitLogger(logger::Config{});
    std::remove(path_.c_str());
  }

  void InitLogger(logger::LogLevel level) {
    logger::Config c;
    c.Level = level;
    c.Format = "json";
    c.Output = "file";
    c.OutputFile = path_;
    logger::InitLogger(c);
  }

  std::vector<std::string> Records() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  // Encodes a message as a JSON string without HTML escaping, the form the "msg" and "detail"
  // checks below look for.
  static std::string Quoted(const std::string& s) { return base::json::MarshalNoHTMLEscape(s).value; }

  static entity::Field FieldOf(std::string id, Value v) {
    entity::Field f;
    f.Tag.ID = std::move(id);
    f.Value = std::move(v);
    return f;
  }

  // Table "T" and device "D" are fixed, so every expected message reads 设备表=T,设备=D.
  base::Error Write(std::vector<entity::Field> fields) {
    entity::Point p;
    p.Table = "T";
    p.ID = "D";
    p.Fields = std::move(fields);
    return pipeline_.WritePoints(base::Context::Background(), p);
  }

  std::string path_;
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  // Stamps and deadlines at a fixed time.
  base::FakeClock clock_{base::Time(kNowNs)};
  Config cfg_;
  std::shared_ptr<DeviceTables> tables_ = std::make_shared<DeviceTables>();
  Pipeline pipeline_{mq_, &cfg_, tables_};
};

// Each case pairs one field that convertField skips with a good field "ok". The write still
// succeeds, and the skipped field must leave exactly one record, with its level, its message and
// the table and group fields.
TEST_F(WritePointsLogTest, OneRecordPerSkippedField) {
  InitLogger(4);  // no debug record
  struct Case {
    entity::Field field;
    std::string level, msg, detail;
  };
  // The expected "detail" field: the error of the type conversion, attached through
  // NewErrorContext. Only the named-type case reaches it, through the default branch of
  // convertField.
  const std::string unrecognised =
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
  const std::vector<Case> cases = {
      {FieldOf("k", Value()), "WARN", "存数据点: 设备表=T,设备=D. 设备数据点值为空", ""},
      {FieldOf(" ", Value(1)), "ERROR", "存数据点: 设备表=T,设备=D. 设备数据点标识为空", ""},
      {FieldOf("k", Value(std::nan(""))), "ERROR", "存数据点: 设备表=T,设备=D,数据点=k,值=NaN. 设备数据点值不合法", ""},
      {FieldOf("k", Value(-std::numeric_limits<float>::infinity())), "ERROR",
       "存数据点: 设备表=T,设备=D,数据点=k,值=-Inf. 设备数据点值不合法", ""},
      {FieldOf("k", Value::Named("main.Level", Value(3))), "ERROR",
       "存数据点: 设备表=T,设备=D,数据点=k. 设备数据点转类型失败", unrecognised},
  };
  for (const auto& c : cases) {
    // Deleting the file and opening the logger on it again gives each case an empty log.
    std::remove(path_.c_str());
    InitLogger(4);
    EXPECT_EQ(Write({c.field, FieldOf("ok", Value(1))}).Message(), "");
    auto records = Records();
    ASSERT_EQ(records.size(), 1u) << c.msg;
    const std::string& r = records[0];
    EXPECT_NE(r.find(R"("level":")" + c.level + R"(")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("msg":)" + Quoted(c.msg)), std::string::npos) << r;
    EXPECT_NE(r.find(R"("table":"T")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("group":"G")"), std::string::npos) << r;
    // Skips for a null value, a blank id or a non-finite number log no error, so their records
    // have no "detail".
    if (c.detail.empty()) {
      EXPECT_EQ(r.find(R"("detail")"), std::string::npos) << r;
    } else {
      EXPECT_NE(r.find(R"("detail":)" + Quoted(c.detail)), std::string::npos) << r;
    }
  }
}

TEST_F(WritePointsLogTest, NoGroupFieldWithoutGroupId) {
  InitLogger(4);
  {
    // Cleared under the write lock on cacheLock, the lock LogScope holds shared when it reads the
    // group id.
    std::unique_lock<std::shared_mutex> l(tables_->cacheLock);
    cfg_.GroupID.clear();
  }
  // The null-valued field gives the one warning. With an empty group id, NewGroupContext is never
  // called, so the record has no "group" field.
  EXPECT_FALSE(Write({FieldOf("k", Value()), FieldOf("ok", Value(1))}));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].find(R"("group")"), std::string::npos) << records[0];
}

// The debug record is written before the publish, so it is there even though the publish fails and
// the write returns the connector's error.
TEST_F(WritePointsLogTest, SuccessRecordAtDebugEvenWhenThePublishFails) {
  mq_->FailWith(base::New("broker gone"));
  EXPECT_EQ(Write({FieldOf("state", Value(1))}).Message(), "broker gone");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string payload =
      R"({"id":"D","cid":"","source":"device","fields":{"state":1},"time":1709618828500,"fieldTypes":null})";
  EXPECT_NE(records[0].find(R"("level":"DEBUG")"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find(R"("msg":)" + Quoted("存数据点: 设备表=T,设备=D,数据=" + payload + ". 保存数据成功")),
            std::string::npos)
      << records[0];

  // At info level the record is not written, and the driver log operations never write one.
  std::remove(path_.c_str());
  InitLogger(4);
  // An empty error makes the recorder's publishes succeed again.
  mq_->FailWith(base::Error());
  EXPECT_FALSE(Write({FieldOf("state", Value(1))}));
  pipeline_.LogDebug("a", "b", Value("driver's own"));
  // Three publishes: the failed attempt above, the successful point and the driver log, which goes
  // out although the logger is at level 4.
  EXPECT_EQ(mq_->Count(), 3u) << "a debug driver log is published at info level too";
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace camdrv::driver
