/*
 * Checks what WritePoints publishes for given points: the four-part topic, the JSON payload, its
 * stamp and the publish deadline, plus the errors that stop a publish. The fixture links a
 * Pipeline to a RecordingMQ, a config, device tables and a fake clock. PublishedPayload clears the
 * recorder, writes one point and returns the single payload. RangeRulesTest adds tags with range
 * rules and reads the pipeline's last-value cache between writes, under keys of the form
 * table__device__id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "driver/pipeline/pipeline.h"
#include "support/pipeline_test_support.h"

namespace camdrv::driver {
namespace {

using base::Value;
using testsupport::Published;
using testsupport::RecordingMQ;

// 2024-03-05T06:07:08.5Z
constexpr int64_t kNowNs = 1709618828500000000;
// kNowNs divided by 10^6: the stamp a point with UnixTime 0 receives.
constexpr int64_t kNowMs = 1709618828500;

entity::Tag TagOf(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  return t;
}

entity::Point PointOf(std::string table, std::string device, std::vector<entity::Field> fields) {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(device);
  p.Fields = std::move(fields);
  return p;
}

// The payload of a point of device "D" at the fixed clock with these fields.
std::string Payload(const std::string& fields_json, int64_t ms = kNowMs) {
  // Fields of the record in the order the writer emits them; "cid" is empty and "fieldTypes" null
  // unless the point sets them.
  return R"({"id":"D","cid":"","source":"device","fields":)" + fields_json + R"(,"time":)" + std::to_string(ms) +
         R"(,"fieldTypes":null})";
}

class WritePointsTest : public ::testing::Test {
 protected:
  WritePointsTest() {
    // "proj" becomes the second topic element. No group id is set here.
    cfg_.Project = "proj";
    cfg_.MQ.Timeout = base::Duration(60 * base::kSecond.ns);
  }

  base::Error Write(const entity::Point& p) { return pipeline_.WritePoints(base::Context::Background(), p); }

  // Writes p and returns the one payload published.
  std::string PublishedPayload(const entity::Point& p) {
    mq_->Clear();
    base::Error e = Write(p);
    EXPECT_FALSE(e) << e.Message();
    auto all = mq_->All();
    // On a count other than one, a marker text is returned in place of a payload, so the failing
    // comparison shows how many publishes there were.
    if (all.size() != 1) return "<" + std::to_string(all.size()) + " publishes>";
    return all[0].payload;
  }

  // Lists a device under its tables: cacheConfig gets the first table, cacheConfigNum the set of
  // all of them. Resolve uses these when a point has no table id; a device in two distinct tables
  // is refused.
  void ListDevice(const std::string& device, std::vector<std::string> tables) {
    std::unique_lock<std::shared_mutex> l(tables_->cacheLock);
    tables_->cacheConfig[device] = tables.front();
    for (auto& t : tables) tables_->cacheConfigNum[device].insert(t);
  }

  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  // Stamps and deadlines at a fixed time.
  base::FakeClock clock_{base::Time(kNowNs)};
  Config cfg_;
  std::shared_ptr<DeviceTables> tables_ = std::make_shared<DeviceTables>();
  Pipeline pipeline_{mq_, &cfg_, tables_};
};

TEST_F(WritePointsTest, PublishesOneRecordOnTheDataTopic) {
  // The two steady-clock readings bracket the call, so the 60 s deadline can be checked without
  // exact timing.
  const auto before = base::SteadyNow();
  ASSERT_FALSE(Write(PointOf("T", "D", {{TagOf("state"), Value(1)}})));
  const auto after = base::SteadyNow();
  auto all = mq_->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"data", "proj", "T", "D"}));
  EXPECT_EQ(all[0].payload, Payload(R"({"state":1})"));
  // The publish carries the mq.timeout deadline, counted from the call.
  ASSERT_TRUE(all[0].deadline);
  EXPECT_GE(*all[0].deadline, before + std::chrono::seconds(60));
  EXPECT_LE(*all[0].deadline, after + std::chrono::seconds(60));
}

TEST_F(WritePointsTest, CallersDeadlineDoesNotReachThePublish) {
  // The caller's context is already cancelled, yet the write succeeds and the publish still gets
  // the full mq.timeout deadline, more than 50 s ahead.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration(1));
  cancel();
  ASSERT_FALSE(pipeline_.WritePoints(ctx, PointOf("T", "D", {{TagOf("state"), Value(1)}})));
  auto all = mq_->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_GT(*all[0].deadline, base::SteadyNow() + std::chrono::seconds(50));
}

// One field of each kind of reading, and the tag rules that apply to numbers only.
TEST_F(WritePointsTest, ConvertsEachKindOfReading) {
  entity::Tag scaled = TagOf("k");
  // Maps readings from 4..20 linearly onto 0..100, as the scaling cases show: 12 gives
  // (12−4)/16×100 = 50, 2 gives −12.5 and 24 gives 125.
  scaled.TagValue = entity::TagValue{0.0, 100.0, 4.0, 20.0};
  entity::Tag fixed2 = TagOf("k");
  fixed2.Fixed = 2;
  entity::Tag fixed0mod = TagOf("k");
  // Fixed 0 rounds first and the factor applies after: 12.34 rounds to 12, and 12×0.1 gives 1.2.
  fixed0mod.Fixed = 0;
  fixed0mod.Mod = 0.1;

  struct Case {
    std::string name;
    entity::Tag tag;
    Value value;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"int", TagOf("k"), Value(1), R"({"k":1})"},
      {"int8", TagOf("k"), Value(int8_t{-5}), R"({"k":-5})"},
      {"uint8", TagOf("k"), Value(uint8_t{200}), R"({"k":200})"},
      {"uint32", TagOf("k"), Value(4294967295u), R"({"k":4294967295})"},
      {"int64 2^53+1 becomes the nearest float", TagOf("k"), Value(9007199254740993LL), R"({"k":9007199254740992})"},
      {"uint64 max reads as signed", TagOf("k"), Value(std::numeric_limits<uint64_t>::max()), R"({"k":-1})"},
      {"uint 2^63", TagOf("k"), Value::Uint(uint64_t{1} << 63), R"({"k":-9223372036854776000})"},
      {"float32 0.1 stays 0.1", TagOf("k"), Value(0.1f), R"({"k":0.1})"},
      {"float64", TagOf("k"), Value(-2.5), R"({"k":-2.5})"},
      {"tiny float in exponent form", TagOf("k"), Value(1e-7), R"({"k":1e-7})"},
      {"bytes", TagOf("k"), Value(base::Bytes{0x01, 0xAB}), R"({"k":"hex__01ab"})"},
      {"empty bytes", TagOf("k"), Value(base::Bytes{}), R"({"k":"hex__"})"},
      {"bytes skip the rules", fixed2, Value(base::Bytes{0xff}), R"({"k":"hex__ff"})"},
      {"true", TagOf("k"), Value(true), R"({"k":1})"},
      {"false skips the rules", scaled, Value(false), R"({"k":0})"},
      {"text unchanged", TagOf("k"), Value("on <1>"), R"({"k":"on \u003c1\u003e"})"},
      {"text skips the rules", fixed2, Value("1.005"), R"({"k":"1.005"})"},
      {"pointer to int skips the rules", scaled, Value::PointerTo(Value(12)), R"({"k":12})"},
      {"scaling 4..20 onto 0..100", scaled, Value(12), R"({"k":50})"},
      {"scaling below the raw range", scaled, Value(2), R"({"k":-12.5})"},
      {"scaling above the raw range", scaled, Value(24.0f), R"({"k":125})"},
      {"fixed 2 rounds the decimal reading", fixed2, Value(1.005), R"({"k":1.01})"},
      {"fixed 2 negative", fixed2, Value(-1.005), R"({"k":-1.01})"},
      {"fixed 0 then factor", fixed0mod, Value(12.34), R"({"k":1.2})"},
      {"blanks around the id are kept", TagOf(" a "), Value(1), R"({" a ":1})"},
  };
  // Each case runs on the same table and device, but none of these tags has range rules, so the
  // cache plays no part.
  for (const auto& c : cases) {
    EXPECT_EQ(PublishedPayload(PointOf("T", "D", {{c.tag, c.value}})), Payload(c.fields)) << c.name;
  }
}

TEST_F(WritePointsTest, SkipsFieldsThatCannotBePublished) {
  // Every field but "ok" is dropped. NaN and infinity fail the finiteness check, and the null
  // value is skipped. The ideographic space counts as white space for IsBlank, and an empty id is
  // blank too. The named type, the null pointer and the list fail the type conversion.
  std::vector<entity::Field> fields = {
      {TagOf("nan"), Value(std::nan(""))},
      {TagOf("inf32"), Value(std::numeric_limits<float>::infinity())},
      {TagOf("none"), Value()},
      {TagOf(" \t\u3000"), Value(1)},  // white space only, ideographic space included
      {TagOf(""), Value(1)},
      {TagOf("named"), Value::Named("main.Celsius", Value(20))},
      {TagOf("nowhere"), Value::Pointer(nullptr)},
      {TagOf("list"), Value(base::List{Value(1)})},
      {TagOf("ok"), Value(7)},
  };
  EXPECT_EQ(PublishedPayload(PointOf("T", "D", fields)), Payload(R"({"ok":7})"));
}

TEST_F(WritePointsTest, LaterFieldWithTheSameIdReplacesTheEarlier) {
  // Fields land in a map keyed by id, so the later "a" overwrites the earlier one, and the payload
  // lists keys in sorted order.
  EXPECT_EQ(PublishedPayload(PointOf("T", "D", {{TagOf("a"), Value(1)}, {TagOf("b"), Value(2)}, {TagOf("a"), Value("x")}})),
            Payload(R"({"a":"x","b":2})"));
}

TEST_F(WritePointsTest, PassesCidAndFieldTypesThrough) {
  entity::Point p = PointOf("T", "D", {{TagOf("b"), Value(1)}, {TagOf("a"), Value(2)}});
  p.CID = "c-1";
  // FieldTypes is copied through as given: "z" names no field but is still published.
  p.FieldTypes = std::map<std::string, std::string>{{"z", "float"}, {"a", "integer"}};
  EXPECT_EQ(PublishedPayload(p),
            R"({"id":"D","cid":"c-1","source":"device","fields":{"a":2,"b":1},"time":1709618828500,)"
            R"("fieldTypes":{"a":"integer","z":"float"}})");
}

TEST_F(WritePointsTest, TimeMustHaveThirteenDigits) {
  struct Case {
    int64_t ms;
    bool ok;
  };
  // Both ends of the 13-digit range are accepted. Twelve or fourteen digits and negative times
  // give the time error. Zero is absent here because it means "stamp with now".
  const std::vector<Case> cases = {
      {1000000000000, true}, {9999999999999, true},   {1700000000123, true},
      {999999999999, false}, {10000000000000, false}, {-1, false}, {-1700000000000, false},
  };
  for (const auto& c : cases) {
    mq_->Clear();
    entity::Point p = PointOf("T", "D", {{TagOf("k"), Value(1)}});
    p.UnixTime = c.ms;
    base::Error e = Write(p);
    if (c.ok) {
      ASSERT_FALSE(e) << c.ms << ": " << e.Message();
      ASSERT_EQ(mq_->Count(), 1u);
      EXPECT_EQ(mq_->All()[0].payload, Payload(R"({"k":1})", c.ms));
    } else {
      EXPECT_EQ(e.Message(), "时间无效") << c.ms;
      EXPECT_EQ(mq_->Count(), 0u) << c.ms;
    }
  }
}

TEST_F(WritePointsTest, FailuresPublishNothing) {
  ListDevice("twice", {"T1", "T2"});
  entity::Tag discard = TagOf("k");
  discard.Range = entity::Range{};
  discard.Range->MinValue = 0.0;
  discard.Range->MaxValue = 10.0;
  discard.Range->Active = "discard";
  entity::Tag huge = TagOf("k");
  huge.Mod = 1e308;

  struct Case {
    std::string name;
    entity::Point point;
    std::string err;
  };
  // The table is resolved before the device id is checked, so a point with neither gets the
  // resolution error. "No fields" is refused before conversion. The next four cases all convert to
  // an empty field map. With no range rule, 1e10×1e308 overflows to +Inf, is stored as it is, and
  // fails only in the JSON writer, before any publish.
  const std::vector<Case> cases = {
      {"unknown device without table", PointOf("", "X", {{TagOf("k"), Value(1)}}), "传入表id为空且未在配置中找到"},
      {"neither table nor device", PointOf("", "", {{TagOf("k"), Value(1)}}), "传入表id为空且未在配置中找到"},
      {"device in two tables", PointOf("", "twice", {{TagOf("k"), Value(1)}}), "传入表id为空且在配置中找到多个表id"},
      {"no device", PointOf("T", "", {{TagOf("k"), Value(1)}}), "设备id为空"},
      {"no fields", PointOf("T", "D", {}), "采集数据有空值"},
      {"only a NaN", PointOf("T", "D", {{TagOf("k"), Value(std::nan(""))}}), "数据点为空值"},
      {"only a named number", PointOf("T", "D", {{TagOf("k"), Value::Named("main.Level", Value(1))}}),
       "数据点为空值"},
      {"only a blank id", PointOf("T", "D", {{TagOf("  "), Value(1)}}), "数据点为空值"},
      {"rules discard the only value", PointOf("T", "D", {{discard, Value(11)}}), "数据点为空值"},
      {"scaled beyond the float range", PointOf("T", "D", {{huge, Value(1e10)}}), "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    mq_->Clear();
    base::Error e = Write(c.point);
    EXPECT_EQ(e.Message(), c.err) << c.name;
    EXPECT_EQ(mq_->Count(), 0u) << c.name;
  }
}

TEST_F(WritePointsTest, ResolvesTheTableByTheDevice) {
  ListDevice("D", {"T9"});
  // Listed twice in one table still resolves to that single table.
  ListDevice("dup", {"T9", "T9"});  // listed twice in one table
  ASSERT_FALSE(Write(PointOf("", "D", {{TagOf("k"), Value(1)}})));
  ASSERT_FALSE(Write(PointOf("", "dup", {{TagOf("k"), Value(1)}})));
  // A table id that no configuration lists is used as given, and the caches are
  // not consulted for it.
  ASSERT_FALSE(Write(PointOf("elsewhere", "D", {{TagOf("k"), Value(1)}})));
  auto all = mq_->All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"data", "proj", "T9", "D"}));
  EXPECT_EQ(all[1].topic, (std::vector<std::string>{"data", "proj", "T9", "dup"}));
  EXPECT_EQ(all[2].topic, (std::vector<std::string>{"data", "proj", "elsewhere", "D"}));
}

// The connector's error comes back through the completion, and the failed attempt is still
// recorded.
TEST_F(WritePointsTest, PublishErrorIsReturned) {
  mq_->FailWith(base::New("broker gone"));
  EXPECT_EQ(Write(PointOf("T", "D", {{TagOf("k"), Value(1)}})).Message(), "broker gone");
  EXPECT_EQ(mq_->Count(), 1u);
}

// A connector that writes a point of its own while it publishes one: both records
// come out whole, each on its own topic.
TEST_F(WritePointsTest, PublishThatWritesAPointItself) {
  class Reentrant : public RecordingMQ {
   public:
    base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) override {
      // Only the "outer" publish triggers the nested write, and the pointer is cleared first so
      // that the inner publish does not nest again.
      if (pipeline && topic[3] == "outer") {
        Pipeline* p = pipeline;
        pipeline = nullptr;
        EXPECT_FALSE(p->WritePoints(ctx, PointOf("T", "inner", {{TagOf("k"), Value(2)}})));
      }
      // The inner point is recorded first, because its whole write finishes before this call
      // records the outer one. The outer payload still arrives intact because the nested call
      // worked in fresh buffers.
      return RecordingMQ::Publish(ctx, topic, payload);
    }
    Pipeline* pipeline = nullptr;
  };
  auto mq = std::make_shared<Reentrant>();
  Pipeline p(mq, &cfg_, tables_);
  mq->pipeline = &p;
  ASSERT_FALSE(p.WritePoints(base::Context::Background(), PointOf("T", "outer", {{TagOf("k"), Value(1)}})));
  auto all = mq->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"data", "proj", "T", "inner"}));
  EXPECT_EQ(all[0].payload,
            R"({"id":"inner","cid":"","source":"device","fields":{"k":2},"time":1709618828500,"fieldTypes":null})");
  EXPECT_EQ(all[1].topic, (std::vector<std::string>{"data", "proj", "T", "outer"}));
  EXPECT_EQ(all[1].payload,
            R"({"id":"outer","cid":"","source":"device","fields":{"k":1},"time":1709618828500,"fieldTypes":null})");
}

// Tags whose range rules are on: what is published, and what the last-value
// cache keeps between readings.
class RangeRulesTest : public WritePointsTest {
 protected:
  // A "valid" condition on the change from the previous value: a change within −5..5 is kept, and
  // a larger one is held at the boundary, previous ±5.
  static entity::Tag DeltaBoundary() {
    entity::Tag t = TagOf("k");
    entity::Range r;
    r.Method = "valid";
    r.Active = "boundary";
    entity::RangeCondition c;
    c.Mode = "delta";
    c.Condition = "range";
    c.MinValue = -5.0;
    c.MaxValue = 5.0;
    c.DefaultCondition = true;
    r.Conditions = std::vector<entity::RangeCondition>{c};
    t.Range = r;
    return t;
  }

  std::string WriteOne(const std::string& table, const entity::Tag& tag, Value v) {
    return PublishedPayload(PointOf(table, "D", {{tag, std::move(v)}}));
  }
};

TEST_F(RangeRulesTest, PreviousValueComesFromTheCache) {
  const entity::Tag t = DeltaBoundary();
  struct Step {
    Value reading;
    std::string fields;
    double cached;
  };
  // Each step depends on the one before through the cache. The last reading, 40.5, is 13.5 above
  // the cached 27, so it is held at 27+5 = 32.
  const std::vector<Step> steps = {
      {Value(30), R"({"k":30})", 30},  // nothing before: published as it is, and kept
      {Value(12), R"({"k":25})", 25},  // a drop of 18: held at 30 - 5
      {Value(27), R"({"k":27})", 27},  // a rise of 2: valid
      {Value(40.5), R"({"k":32})", 32},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(WriteOne("T", t, s.reading), Payload(s.fields));
    EXPECT_EQ(pipeline_.cacheValue().Load("T__D__k"), s.cached);
  }
}

TEST_F(RangeRulesTest, SameDataPointUnderTwoTablesKeepsTwoEntries) {
  const entity::Tag t = DeltaBoundary();
  WriteOne("T1", t, Value(10));
  WriteOne("T2", t, Value(100));
  EXPECT_EQ(pipeline_.cacheValue().Load("T1__D__k"), 10);
  EXPECT_EQ(pipeline_.cacheValue().Load("T2__D__k"), 100);
  // The cached 10 for T1 is the previous value: 100 is a rise of 90, held at 10+5 = 15.
  EXPECT_EQ(WriteOne("T1", t, Value(100)), Payload(R"({"k":15})"));
}

TEST_F(RangeRulesTest, DisabledRulesPublishTheScaledValueAndLeaveTheCache) {
  entity::Tag t = DeltaBoundary();
  WriteOne("T", t, Value(10));
  // With Enable false, the scaled value is published as it is (99.6 with Fixed 0 gives 100), and
  // the cache keeps its 10.
  t.Range->Enable = false;
  t.Fixed = 0;
  EXPECT_EQ(WriteOne("T", t, Value(99.6)), Payload(R"({"k":100})"));
  EXPECT_EQ(pipeline_.cacheValue().Load("T__D__k"), 10);
  t.Range->Enable = true;
  // With the rules back on, the rounded 100 is judged against the cached 10 and held at 15.
  EXPECT_EQ(WriteOne("T", t, Value(99.6)), Payload(R"({"k":15})"));
}

// With "invalid", the conditions describe bad readings: 150 > 100 is bad, discarded, and saved
// only as the raw value with its type. With "valid", 150 is outside the band, so it is held at the
// boundary 100 and the raw 150 is kept as well. The bare limits clamp −3 to 0 and add nothing
// else.
TEST_F(RangeRulesTest, RejectedReadingsAndInvalidTypes) {
  entity::Tag invalid = TagOf("k");
  invalid.Range = entity::Range{};
  invalid.Range->Method = "invalid";
  invalid.Range->Active = "discard";
  invalid.Range->InvalidAction = "save";
  entity::RangeCondition high;
  high.Mode = "number";
  high.Condition = "greater";
  high.Value = 100.0;
  high.InvalidType = "high";
  invalid.Range->Conditions = std::vector<entity::RangeCondition>{high};

  entity::Tag valid = TagOf("k");
  valid.Range = entity::Range{};
  valid.Range->Method = "valid";
  valid.Range->Active = "boundary";
  valid.Range->InvalidAction = "save";
  entity::RangeCondition band;
  band.Mode = "number";
  band.Condition = "range";
  band.MinValue = 0.0;
  band.MaxValue = 100.0;
  band.DefaultCondition = true;
  valid.Range->Conditions = std::vector<entity::RangeCondition>{band};

  entity::Tag limits = TagOf("k");
  limits.Range = entity::Range{};
  limits.Range->MinValue = 0.0;
  limits.Range->MaxValue = 100.0;
  limits.Range->Active = "boundary";

  struct Case {
    std::string name;
    entity::Tag tag;
    Value reading;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"invalid: only the raw value and its type", invalid, Value(150), R"({"k__invalid":150,"k__invalid__type":"high"})"},
      {"invalid: a good reading", invalid, Value(80), R"({"k":80})"},
      {"valid: boundary and raw value", valid, Value(150), R"({"k":100,"k__invalid":150})"},
      {"valid: a good reading", valid, Value(50), R"({"k":50})"},
      {"limits: boundary, nothing else", limits, Value(-3), R"({"k":0})"},
      {"limits: inside", limits, Value(100), R"({"k":100})"},
  };
  for (const auto& c : cases) {
    // Each case gets its own table, so no cache entry of one case serves as the previous value of
    // another.
    EXPECT_EQ(WriteOne("T-" + c.name, c.tag, c.reading), Payload(c.fields)) << c.name;
  }
  // The limit mode never saves; the methods save every published value.
  EXPECT_FALSE(pipeline_.cacheValue().Load("T-limits: inside__D__k"));
  EXPECT_EQ(pipeline_.cacheValue().Load("T-valid: boundary and raw value__D__k"), 100);
  EXPECT_FALSE(pipeline_.cacheValue().Load("T-invalid: only the raw value and its type__D__k"));
}

// A value beyond the float range cannot be published, and must not become the
// previous value of the next reading either.
TEST_F(RangeRulesTest, NonFiniteValuesNeverEnterTheCache) {
  entity::Tag t = TagOf("k");
  // Scaling by 1e308 pushes 1e10 past the double range. The test expects the failed write to leave
  // the cache empty and a later finite value to be cached normally (1e-300×1e308 = 1e8).
  t.Mod = 1e308;
  t.Range = entity::Range{};
  t.Range->Method = "valid";  // no conditions: every value is valid and saved
  EXPECT_EQ(Write(PointOf("T", "D", {{t, Value(1e10)}})).Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(pipeline_.cacheValue().Size(), 0u);
  EXPECT_EQ(WriteOne("T", t, Value(1e-300)), Payload(R"({"k":100000000})"));
  EXPECT_EQ(pipeline_.cacheValue().Load("T__D__k"), 1e8);
}

TEST_F(RangeRulesTest, ConcurrentWritersOfManyDataPoints) {
  const entity::Tag base_tag = DeltaBoundary();
  // Eight writers, each on its own table, cycle through ten ids; each id gets 20 readings, so the
  // cache ends with 8×10 entries.
  constexpr int kThreads = 8, kPoints = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPoints; ++n) {
        entity::Tag t = base_tag;
        t.ID = "k" + std::to_string(n % 10);
        EXPECT_FALSE(Write(PointOf("T" + std::to_string(i), "D", {{t, Value(n)}})));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mq_->Count(), static_cast<size_t>(kThreads * kPoints));
  EXPECT_EQ(pipeline_.cacheValue().Size(), static_cast<size_t>(kThreads * 10));
  // Each writer's own data points moved by at most 5 per reading from where they began.
  for (int i = 0; i < kThreads; ++i) {
    // Id k9 of a writer reads 9, 19, …, 199. Each rise of 10 is held to +5, so after 20 readings
    // the value is 9+5×19 = 104. This holds only if each key's readings are applied in order
    // without interference from other threads.
    auto v = pipeline_.cacheValue().Load("T" + std::to_string(i) + "__D__k9");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 9 + 5.0 * (kPoints / 10 - 1)) << i;
  }
}

}  // namespace
}  // namespace camdrv::driver
