#pragma once
// Data points: what a driver hands to WritePoints, and the record published for it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/value.h"
#include "driver/entity/tag.h"

namespace camdrv::entity {

// One data point: its definition and its reading.
struct Field {
  entity::Tag Tag;
  base::Value Value;  // the reading, of its exact kind

  static constexpr std::string_view kTypeName = "entity.Field";
  static constexpr auto fields =
      std::make_tuple(base::Field("Tag", &Field::Tag, "tag"), base::Field("Value", &Field::Value, "value"));
};

// The data points of one device.
struct Point {
  std::string Table;  // empty: looked up by the device
  std::string ID;     // the device; required
  std::string CID;    // passed through
  std::vector<entity::Field> Fields;
  int64_t UnixTime = 0;  // Unix milliseconds; 0: the time of the call
  std::optional<std::map<std::string, std::string>> FieldTypes;  // passed through; absent is null

  static constexpr std::string_view kTypeName = "entity.Point";
  static constexpr auto fields = std::make_tuple(
      base::Field("Table", &Point::Table, "table"), base::Field("ID", &Point::ID, "id"),
      base::Field("CID", &Point::CID, "cid"), base::Field("Fields", &Point::Fields, "fields"),
      base::Field("UnixTime", &Point::UnixTime, "time"), base::Field("FieldTypes", &Point::FieldTypes, "fieldTypes"));
};

// The published data-point record.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;  // always "device"
  std::map<std::string, base::Value> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;

  static constexpr std::string_view kTypeName = "entity.WritePoint";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &WritePoint::ID, "id"), base::Field("CID", &WritePoint::CID, "cid"),
      base::Field("Source", &WritePoint::Source, "source"), base::Field("Fields", &WritePoint::Fields, "fields"),
      base::Field("UnixTime", &WritePoint::UnixTime, "time"),
      base::Field("FieldTypes", &WritePoint::FieldTypes, "fieldTypes"));
};

}  // namespace camdrv::entity
