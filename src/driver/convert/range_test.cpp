/*
 * Checks Range against tables of named cases: small builders assemble conditions and rules, Dec
 * turns the doubles of a case into Decimals, and RunCases compares the whole RangeResult, so every
 * row also pins RawValue, InvalidType and Save. The groups follow the order Range tries its forms:
 * limit mode when both limits are set, then the methods "valid" and "invalid", then any other
 * method. The last tests cover an absent reading and the rule that computed values come from exact
 * decimal arithmetic while configured numbers come back unchanged.
 */
#include "driver/convert/range.h"

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace camdrv::convert {

// GoogleTest calls this overload to print a RangeResult when an expectation fails; std::to_string
// keeps six decimals, so 0.3 and 0.30000000000000004 both print as 0.300000 even though EXPECT_EQ
// tells them apart.
void PrintTo(const RangeResult& r, std::ostream* os) {
  auto num = [](const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("none");
  };
  *os << "{value " << num(r.Value) << ", raw " << num(r.RawValue) << ", type \"" << r.InvalidType
      << "\", save " << (r.Save ? "true" : "false") << "}";
}

namespace {

using std::nullopt;
using Opt = std::optional<double>;

// MinValue and MaxValue are read only by the condition "range", and Value only by "greater" and
// "less"; the invalid type is reported only by the method "invalid". By default a condition is not
// the default condition and has an empty type.
entity::RangeCondition Cond(std::string mode, std::string condition, Opt min, Opt max,
                            Opt value = nullopt, bool is_default = false,
                            std::string invalid_type = "") {
  entity::RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(condition);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  c.DefaultCondition = is_default;
  c.InvalidType = std::move(invalid_type);
  return c;
}

// Sets only the limits, the replacement and the fixed value; the method and the conditions keep
// whatever the entity starts with. Range uses the limit mode only when both limits are set.
entity::Range Limits(Opt min, Opt max, std::string active, Opt fixed = nullopt) {
  entity::Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = std::move(active);
  r.FixedValue = fixed;
  return r;
}

// The list of conditions is always present here, even when it is empty; use Absent for a missing
// list. The limits are not set, so tests that need one set it afterwards.
entity::Range Method(std::string method, std::vector<entity::RangeCondition> conditions,
                     std::string active, std::string invalid_action = "", Opt fixed = nullopt) {
  entity::Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conditions);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalid_action);
  r.FixedValue = fixed;
  return r;
}

// The same rule with its list of conditions absent, as a configuration without the key gives.
entity::Range Absent(entity::Range r) {
  // Range then treats the rule as if it had an empty list, through ConditionsOf, so both forms
  // must give the same result.
  r.Conditions.reset();
  return r;
}

struct Case {
  const char* name;
  entity::Range rule;
  Opt previous;  // the previous published value, as the writer's cache holds it
  double reading;
  RangeResult want;
};

// An absent value stays absent. Since reading is a plain double, every case passes Range a
// reading; only the previous value can be missing.
std::optional<Decimal> Dec(Opt v) {
  if (!v) return nullopt;
  return Decimal::FromDouble(*v);
}

// EXPECT_EQ, unlike ASSERT_EQ, lets the remaining rows run after a failure, and the streamed name
// shows which row failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Range(c.rule, Dec(c.previous), Dec(c.reading)), c.want) << c.name;
  }
}

// This equals a default-constructed RangeResult, which is what Range returns for an absent
// reading. The limit mode gives the same result for "discard" and for "latest" without a previous
// value.
const RangeResult kOut = {nullopt, nullopt, "", false};

TEST(RangeLimitMode, KeepsOrReplacesAndNeverSaves) {
  // With both limits set, this rule's method would match 50 (greater than 10) and save the raw
  // value, but the limit mode decides first, so 50 is published unchanged and not saved.
  entity::Range ignored_method =
      Method("invalid", {Cond("number", "greater", nullopt, nullopt, 10, false, "high")}, "discard",
             "save");
  ignored_method.MinValue = 0;
  ignored_method.MaxValue = 100;
  // In the swapped row, lo = 10 and hi = 0, so 10 ≤ 5 ≤ 0 fails; 5 < 10 is checked first, and the
  // result is MinValue 10. In the last row, the reading's decimal is just above 0.3, so it falls
  // outside the limits and is discarded.
  RunCases({
      {"lower limit is inside", Limits(0, 100, "boundary"), nullopt, 0, {0, nullopt, "", false}},
      {"upper limit is inside", Limits(0, 100, "boundary"), nullopt, 100, {100, nullopt, "", false}},
      {"boundary above", Limits(0, 100, "boundary"), nullopt, 100.5, {100, nullopt, "", false}},
      {"boundary below", Limits(0, 100, "boundary"), nullopt, -3, {0, nullopt, "", false}},
      {"boundary with limits swapped takes the lower first", Limits(10, 0, "boundary"), nullopt, 5,
       {10, nullopt, "", false}},
      {"fixed", Limits(0, 100, "fixed", 7), nullopt, 100.5, {7, nullopt, "", false}},
      {"fixed without value keeps the reading", Limits(0, 100, "fixed"), nullopt, 100.5,
       {100.5, nullopt, "", false}},
      {"empty active keeps the reading", Limits(0, 100, ""), nullopt, 100.5,
       {100.5, nullopt, "", false}},
      {"unlisted active keeps the reading", Limits(0, 100, "Boundary"), nullopt, 100.5,
       {100.5, nullopt, "", false}},
      {"latest without previous leaves out", Limits(0, 100, "latest"), nullopt, 100.5, kOut},
      {"latest with previous", Limits(0, 100, "latest"), 42.5, 100.5, {42.5, nullopt, "", false}},
      {"discard", Limits(0, 100, "discard"), 42, 100.5, kOut},
      {"method, conditions and save are not consulted", ignored_method, nullopt, 50,
       {50, nullopt, "", false}},
      {"limits compare exact decimals", Limits(0, 0.3, "discard"), nullopt, 0.30000000000000004,
       kOut},
  });
}

TEST(RangeLimitMode, OneLimitLeavesItToTheMethod) {
  // Only the lower limit is set and no method is set here, so Range falls through to the last
  // return: the reading is published as it is, with Save false.
  entity::Range only_min = Limits(0, nullopt, "boundary");
  entity::Range only_max_valid = Method("valid", {}, "discard");
  // Only one limit is set, so the limit mode is skipped, and "valid" with an empty list accepts
  // 150 and saves it.
  only_max_valid.MaxValue = 100;
  RunCases({
      {"no method: unchanged, not saved", only_min, nullopt, -50, {-50, nullopt, "", false}},
      {"method valid decides and saves", only_max_valid, nullopt, 150, {150, nullopt, "", true}},
      {"a limit that is not finite counts as absent", Limits(0, HUGE_VAL, "boundary"), nullopt, -5,
       {-5, nullopt, "", false}},
  });
}

TEST(RangeValid, BoundaryFromTheDefaultCondition) {
  // The lambda lets rows compare the same rule with and without the default flag; "save" is set so
  // that a rejected reading also appears as RawValue.
  const auto number_range = [](bool is_default) {
    return Method("valid", {Cond("number", "range", 0, 100, nullopt, is_default)}, "boundary",
                  "save");
  };
  // Both conditions are marked default, and the last one marked (0..50) supplies the boundary. A
  // reading of 75 still meets the first condition and is kept; no raw value appears because the
  // invalid action is empty.
  const entity::Range two_defaults = Method(
      "valid",
      {Cond("number", "range", 0, 100, nullopt, true), Cond("number", "range", 0, 50, nullopt, true)},
      "boundary");
  // With previous 20, a reading of 30 gives a delta of 10, which is above 5, so the boundary is 20
  // + 5 = 25. A reading of 12 gives -8, which is below -5, so the boundary is 15.
  const entity::Range delta = Method("valid", {Cond("delta", "range", -5, 5, nullopt, true)}, "boundary");
  // With previous 200, a reading of 250 is a change of 25%, above 10, so the boundary is 200 × 1.1
  // = 220. A reading of 150 is a change of -25%, so the boundary is 200 × 0.9 = 180.
  const entity::Range rate = Method("valid", {Cond("rate", "range", -10, 10, nullopt, true)}, "boundary");
  // Without a previous value, or with a previous value of 0 for a rate, the condition cannot
  // match, and BoundaryOf returns the reading itself. In the last row, 0.1 to 1 is a change of
  // 900%, so the boundary is 0.1 × 1.1 = 0.11, computed in decimals.
  RunCases({
      {"number range above: upper bound and raw", number_range(true), nullopt, 150,
       {100, 150, "", true}},
      {"number range below: lower bound and raw", number_range(true), nullopt, -5, {0, -5, "", true}},
      {"number range inside", number_range(true), nullopt, 50, {50, nullopt, "", true}},
      {"no default condition: left out, raw kept", number_range(false), nullopt, 150,
       {nullopt, 150, "", true}},
      {"two defaults: the later supplies the boundary", two_defaults, nullopt, 150,
       {50, nullopt, "", true}},
      {"two defaults: the earlier still accepts", two_defaults, nullopt, 75, {75, nullopt, "", true}},
      {"delta above", delta, 20, 30, {25, nullopt, "", true}},
      {"delta below", delta, 20, 12, {15, nullopt, "", true}},
      {"delta inside", delta, 20, 22, {22, nullopt, "", true}},
      {"delta without previous: the reading, saved", delta, nullopt, 30, {30, nullopt, "", true}},
      {"rate above", rate, 200, 250, {220, nullopt, "", true}},
      {"rate below", rate, 200, 150, {180, nullopt, "", true}},
      {"rate inside", rate, 200, 210, {210, nullopt, "", true}},
      {"rate with previous 0: the reading", rate, 0, 250, {250, nullopt, "", true}},
      {"rate without previous: the reading", rate, nullopt, 250, {250, nullopt, "", true}},
      {"rate boundary is exact decimal arithmetic", rate, 0.1, 1, {0.11, nullopt, "", true}},
  });
}

TEST(RangeValid, BoundaryOfThresholdsAndUnusableDefaults) {
  // The helper marks its single condition as the default, so every row takes its boundary, if any,
  // from that condition.
  const auto one = [](entity::RangeCondition c) {
    c.DefaultCondition = true;
    return Method("valid", {c}, "boundary");
  };
  // A threshold default returns its threshold, or the previous value plus it, without checking
  // which way the reading went. An unusable default, such as one with a missing threshold, a
  // one-sided range or an unknown condition or mode, leaves the value out. A delta or rate that
  // cannot be computed returns the reading before its condition is even looked at.
  RunCases({
      {"number greater: its threshold", one(Cond("number", "greater", nullopt, nullopt, 100)), nullopt,
       50, {100, nullopt, "", true}},
      {"number less: its threshold", one(Cond("number", "less", nullopt, nullopt, 10)), nullopt, 50,
       {10, nullopt, "", true}},
      {"a reading that meets the default condition is valid",
       Method("valid",
              {Cond("number", "greater", nullopt, nullopt, 1000),
               Cond("number", "range", 0, 100, nullopt, true)},
              "boundary"),
       nullopt, 50, {50, nullopt, "", true}},
      {"skipped and failing conditions before the default one",
       Method("valid",
              {Cond("number", "greater", nullopt, nullopt, 1000),
               Cond("delta", "range", 0, 100, nullopt, false),
               Cond("number", "range", 0, 100, nullopt, true)},
              "boundary"),
       nullopt, 100.25, {100, nullopt, "", true}},
      {"delta greater: previous plus threshold", one(Cond("delta", "greater", nullopt, nullopt, 5)), 20,
       22, {25, nullopt, "", true}},
      {"delta less: previous plus threshold", one(Cond("delta", "less", nullopt, nullopt, -5)), 20, 22,
       {15, nullopt, "", true}},
      {"rate greater", one(Cond("rate", "greater", nullopt, nullopt, 10)), 200, 205,
       {220, nullopt, "", true}},
      {"rate less", one(Cond("rate", "less", nullopt, nullopt, -10)), 200, 205,
       {180, nullopt, "", true}},
      {"threshold absent", one(Cond("number", "greater", nullopt, nullopt, nullopt)), nullopt, 50,
       {nullopt, nullopt, "", true}},
      {"delta threshold absent", one(Cond("delta", "less", nullopt, nullopt, nullopt)), 20, 50,
       {nullopt, nullopt, "", true}},
      {"range with one bound", one(Cond("number", "range", 0, nullopt)), nullopt, 50,
       {nullopt, nullopt, "", true}},
      {"delta range with one bound, previous known", one(Cond("delta", "range", nullopt, 5)), 20, 50,
       {nullopt, nullopt, "", true}},
      {"delta with any condition and no previous: the reading",
       one(Cond("delta", "between", nullopt, nullopt)), nullopt, 50, {50, nullopt, "", true}},
      {"rate with any condition and previous 0: the reading",
       one(Cond("rate", "between", nullopt, nullopt)), 0, 50, {50, nullopt, "", true}},
      {"unknown condition", one(Cond("number", "between", 0, 100)), nullopt, 150,
       {nullopt, nullopt, "", true}},
      {"unknown mode", one(Cond("Number", "range", 0, 100)), nullopt, 150,
       {nullopt, nullopt, "", true}},
  });
}

TEST(RangeValid, OtherReplacements) {
  // This condition is not marked default, so "boundary" never applies in this test; only the other
  // replacements are exercised.
  const std::vector<entity::RangeCondition> good = {Cond("number", "range", 0, 100)};
  const std::vector<entity::RangeCondition> delta_only = {Cond("delta", "range", -5, 5)};
  // Unlike the limit mode, "fixed" without a value and any unlisted replacement leave the value
  // out here. A reading of 0 with a previous value of 0 is still left out, because the rate
  // condition is skipped rather than passed.
  RunCases({
      {"latest with previous", Method("valid", good, "latest"), 7, 150, {7, nullopt, "", true}},
      {"latest without previous: the reading", Method("valid", good, "latest"), nullopt, 150,
       {150, nullopt, "", true}},
      {"fixed", Method("valid", good, "fixed", "", 9), nullopt, 150, {9, nullopt, "", true}},
      {"fixed without value", Method("valid", good, "fixed"), nullopt, 150,
       {nullopt, nullopt, "", true}},
      {"discard keeps the raw value when saving", Method("valid", good, "discard", "save"), nullopt, 150,
       {nullopt, 150, "", true}},
      {"unlisted active", Method("valid", good, "drop"), nullopt, 150, {nullopt, nullopt, "", true}},
      {"invalid action compared exactly", Method("valid", good, "discard", "Save"), nullopt, 150,
       {nullopt, nullopt, "", true}},
      {"empty list accepts everything", Method("valid", {}, "discard", "save"), nullopt, 1e9,
       {1e9, nullopt, "", true}},
      {"absent list accepts everything", Absent(Method("valid", {}, "discard", "save")), nullopt, 1e9,
       {1e9, nullopt, "", true}},
      {"any matching condition accepts",
       Method("valid", {Cond("number", "less", nullopt, nullopt, 0), Cond("number", "greater", nullopt, nullopt, 100)},
              "discard"),
       nullopt, 150, {150, nullopt, "", true}},
      {"delta only, discard, first reading is left out", Method("valid", delta_only, "discard"),
       nullopt, 3, {nullopt, nullopt, "", true}},
      {"delta skipped without previous never matches", Method("valid", delta_only, "latest"), nullopt,
       3, {3, nullopt, "", true}},
      {"rate skipped with previous 0", Method("valid", {Cond("rate", "range", -10, 10)}, "discard"), 0, 0,
       {nullopt, nullopt, "", true}},
      {"a range with one bound never matches", Method("valid", {Cond("number", "range", 0, nullopt)}, "discard"),
       nullopt, 50, {nullopt, nullopt, "", true}},
      {"a mode in other letter case is skipped", Method("valid", {Cond("Number", "range", 0, 100)}, "discard"),
       nullopt, 50, {nullopt, nullopt, "", true}},
  });
}

TEST(RangeInvalid, MarksAndReplaces) {
  // A rule with a single bad-value condition: any reading above 100 is marked "high".
  const std::vector<entity::RangeCondition> high = {
      Cond("number", "greater", nullopt, nullopt, 100, false, "high")};
  // Conditions are tried in order and the first match decides. A reading of 150 meets both and is
  // marked "high"; a reading of 75 meets only the second and is marked "above50".
  const std::vector<entity::RangeCondition> two = {
      Cond("number", "greater", nullopt, nullopt, 100, false, "high"),
      Cond("number", "greater", nullopt, nullopt, 50, false, "above50")};
  // With previous 10, a reading of 20 gives a delta of 10, above 5, and is marked "jump"; a
  // reading of 15 gives 5, which is not strictly above 5, so it passes.
  const std::vector<entity::RangeCondition> jump = {
      Cond("delta", "greater", nullopt, nullopt, 5, false, "jump")};
  // With previous 100, a reading of 150 is a change of 50% and a reading of 110 is exactly 10%;
  // both lie within the inclusive range 10..1000, so both are marked "surge".
  const std::vector<entity::RangeCondition> surge = {
      Cond("rate", "range", 10, 1000, nullopt, false, "surge")};
  // Whatever the replacement, a match always reports the condition's type and Save true.
  // "boundary" and unlisted replacements publish nothing, because this method has no default
  // condition.
  RunCases({
      {"match: left out, raw and type", Method("invalid", high, "discard", "save"), nullopt, 150,
       {nullopt, 150, "high", true}},
      {"no match: published and saved", Method("invalid", high, "discard", "save"), nullopt, 80,
       {80, nullopt, "", true}},
      {"no raw without save", Method("invalid", high, "discard"), nullopt, 150,
       {nullopt, nullopt, "high", true}},
      {"boundary gives no value", Method("invalid", high, "boundary", "save"), nullopt, 150,
       {nullopt, 150, "high", true}},
      {"default condition plays no part",
       Method("invalid", {Cond("number", "greater", nullopt, nullopt, 100, true, "high")}, "boundary"),
       nullopt, 150, {nullopt, nullopt, "high", true}},
      {"fixed", Method("invalid", high, "fixed", "", 0), nullopt, 150, {0, nullopt, "high", true}},
      {"fixed without value", Method("invalid", high, "fixed"), nullopt, 150,
       {nullopt, nullopt, "high", true}},
      {"latest with previous", Method("invalid", high, "latest"), 7, 150, {7, nullopt, "high", true}},
      {"latest without previous: the reading", Method("invalid", high, "latest"), nullopt, 150,
       {150, nullopt, "high", true}},
      {"unlisted active", Method("invalid", high, "other"), nullopt, 150,
       {nullopt, nullopt, "high", true}},
      {"first match wins", Method("invalid", two, "discard"), nullopt, 150,
       {nullopt, nullopt, "high", true}},
      {"second condition", Method("invalid", two, "discard"), nullopt, 75,
       {nullopt, nullopt, "above50", true}},
      {"empty type is reported as empty",
       Method("invalid", {Cond("number", "less", nullopt, nullopt, 0)}, "discard"), nullopt, -1,
       {nullopt, nullopt, "", true}},
      {"empty list", Method("invalid", {}, "discard"), nullopt, 150, {150, nullopt, "", true}},
      {"absent list", Absent(Method("invalid", {}, "discard")), nullopt, 150, {150, nullopt, "", true}},
      {"delta skipped without previous", Method("invalid", jump, "discard"), nullopt, 150,
       {150, nullopt, "", true}},
      {"delta with previous", Method("invalid", jump, "discard"), 10, 20, {nullopt, nullopt, "jump", true}},
      {"delta within the threshold", Method("invalid", jump, "discard"), 10, 15, {15, nullopt, "", true}},
      {"rate with previous", Method("invalid", surge, "discard"), 100, 150,
       {nullopt, nullopt, "surge", true}},
      {"rate bound is inclusive", Method("invalid", surge, "discard"), 100, 110,
       {nullopt, nullopt, "surge", true}},
      {"rate skipped with previous 0", Method("invalid", surge, "discard"), 0, 150,
       {150, nullopt, "", true}},
      {"range with one bound never matches",
       Method("invalid", {Cond("number", "range", nullopt, 100, nullopt, false, "x")}, "discard"),
       nullopt, 50, {50, nullopt, "", true}},
      {"mode in other letter case is skipped",
       Method("invalid", {Cond("Number", "greater", nullopt, nullopt, 100, false, "high")}, "discard"),
       nullopt, 150, {150, nullopt, "", true}},
  });
}

TEST(RangeMethod, OtherMethodsPublishUnchangedWithoutSaving) {
  const std::vector<entity::RangeCondition> high = {
      Cond("number", "greater", nullopt, nullopt, 100, false, "high")};
  // The method comparison is exact, so "" and "Invalid" both reach the last return of Range: the
  // reading is published and not saved, and the previous value and "save" have no effect.
  RunCases({
      {"empty method", Method("", high, "discard", "save"), 7, 150, {150, nullopt, "", false}},
      {"method in other letter case", Method("Invalid", high, "discard", "save"), 7, 150,
       {150, nullopt, "", false}},
  });
}

TEST(Range, AbsentReadingGivesTheEmptyResult) {
  // The three forms are the limit mode, "valid" and "invalid", each with a replacement that would
  // otherwise produce a value.
  for (const entity::Range& r :
       {Limits(0, 100, "fixed", 1), Method("valid", {}, "latest"), Method("invalid", {}, "latest")}) {
    // Even with a previous value of 1 and a configured fixed value, an absent reading gives the
    // empty result.
    EXPECT_EQ(Range(r, Decimal::FromInt64(1), nullopt), kOut);
  }
}

TEST(Range, ComputedValuesAreTheNearestFloatOfTheExactResult) {
  // In floats 0.1 + 0.2 would be 0.30000000000000004; the rules compute in decimals.
  const entity::Range delta =
      Method("valid", {Cond("delta", "range", 0.2, 0.5, nullopt, true)}, "boundary");
  // With previous 0.1 and a reading of 0.15, the delta is 0.05, below 0.2, so the boundary is 0.1
  // + 0.2. It is computed as an exact decimal and converted once, which gives exactly the double
  // 0.3.
  EXPECT_EQ(Range(delta, Decimal::FromDouble(0.1), Decimal::FromDouble(0.15)).Value, 0.3);
  // Configured numbers come back exactly as configured.
  const entity::Range limits = Limits(0.1, 0.7, "boundary");
  // A reading of 1 is above 0.7, so the boundary is MaxValue, returned as configured rather than
  // through a decimal round trip.
  EXPECT_EQ(Range(limits, nullopt, Decimal::FromDouble(1)).Value, 0.7);
}

}  // namespace
}  // namespace camdrv::convert
