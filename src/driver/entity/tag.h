#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace camdrv::entity {

// Text types of the range rules. They are compared exactly, letter case included; an
// unknown text is not an error, it takes the "anything else" branch of the rules.
using RangeMethod = std::string;    // "valid", "invalid"
using ConditionMode = std::string;  // "number", "delta", "rate"
using Condition = std::string;      // "range", "greater", "less"
using Active = std::string;         // "fixed", "latest", "discard", "boundary"
using InvalidAction = std::string;  // "save"

// Raw range and engineering range of the linear scaling of a tag.
struct TagValue {
  std::optional<double> MinValue;  // engineering value at MinRaw
  std::optional<double> MaxValue;  // engineering value at MaxRaw
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;

  static constexpr auto fields = std::make_tuple(
      base::Field("MinValue", &TagValue::MinValue, "minValue"),
      base::Field("MaxValue", &TagValue::MaxValue, "maxValue"),
      base::Field("MinRaw", &TagValue::MinRaw, "minRaw"),
      base::Field("MaxRaw", &TagValue::MaxRaw, "maxRaw"));
};

// One condition of the methods "valid" and "invalid".
struct RangeCondition {
  entity::ConditionMode Mode;       // the quantity tested
  entity::Condition Condition;      // the test
  std::optional<double> MinValue;   // lower bound of "range"
  std::optional<double> MaxValue;   // upper bound of "range"
  std::optional<double> Value;      // threshold of "greater" and "less"
  bool DefaultCondition = false;    // supplies the bounds of the "boundary" replacement
  std::string InvalidType;          // reported when this condition marks a value invalid

  static constexpr auto fields = std::make_tuple(
      base::Field("Mode", &RangeCondition::Mode, "mode"),
      base::Field("Condition", &RangeCondition::Condition, "condition"),
      base::Field("MinValue", &RangeCondition::MinValue, "minValue"),
      base::Field("MaxValue", &RangeCondition::MaxValue, "maxValue"),
      base::Field("Value", &RangeCondition::Value, "value"),
      base::Field("DefaultCondition", &RangeCondition::DefaultCondition, "defaultCondition"),
      base::Field("InvalidType", &RangeCondition::InvalidType, "invalidType"));
};

// The range and condition rules of a tag.
struct Range {
  std::optional<bool> Enable;       // absent counts as on
  entity::RangeMethod Method;       // read only outside the limit mode
  std::optional<double> MinValue;   // lower limit of the limit mode
  std::optional<double> MaxValue;   // upper limit of the limit mode
  // Absent and empty rule alike, but an absent list is written as null and an empty
  // one as [], so that a rule passes through a warning as it was configured.
  std::optional<std::vector<RangeCondition>> Conditions;
  entity::Active Active;            // what replaces a value that fails
  std::optional<double> FixedValue; // the replacement of "fixed"
  entity::InvalidAction InvalidAction;  // "save": publish the rejected raw value too

  static constexpr auto fields = std::make_tuple(
      base::Field("Enable", &Range::Enable, "enable"),
      base::Field("Method", &Range::Method, "method"),
      base::Field("MinValue", &Range::MinValue, "minValue"),
      base::Field("MaxValue", &Range::MaxValue, "maxValue"),
      base::Field("Conditions", &Range::Conditions, "conditions"),
      base::Field("Active", &Range::Active, "active"),
      base::Field("FixedValue", &Range::FixedValue, "fixedValue"),
      base::Field("InvalidAction", &Range::InvalidAction, "invalidAction"));
};

// The definition of one data point. Read from the driver's configuration and never
// changed afterwards, so one Tag may be shared by any number of threads.
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;  // decimal places to round to
  std::optional<double> Mod;     // factor applied last
  std::optional<entity::Range> Range;

  // ID keys the point's value in the published record; Name is the name a user gives the
  // point (shown to people as "自定义名称", its custom name) and is only passed through.
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &Tag::ID, "id"),
      base::Field("Name", &Tag::Name, "name"),
      base::Field("TagValue", &Tag::TagValue, "tagValue"),
      base::Field("Fixed", &Tag::Fixed, "fixed"),
      base::Field("Mod", &Tag::Mod, "mod"),
      base::Field("Range", &Tag::Range, "range"));
};

}  // namespace camdrv::entity
