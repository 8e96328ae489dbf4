#pragma once
// Alarms and alarm recoveries: what a driver passes to WriteWarning and
// WriteWarningRecovery, and the records published for them. Lists and times a
// driver leaves out stay absent (null in the published JSON), so that an absent
// list and an empty one remain different on the wire.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/value.h"
#include "base/zoned_time.h"
#include "driver/entity/platform.h"
#include "driver/entity/tag.h"

namespace camdrv::entity {

using WarnProcessed = std::string;
using WarnStatus = std::string;

// One data point of an alarm or a recovery: the whole tag, its members written
// directly in the object, followed by the reading.
struct WarnTag : entity::Tag {
  base::Value Value;

  static constexpr std::string_view kTypeName = "entity.WarnTag";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &Tag::ID, "id"), base::Field("Name", &Tag::Name, "name"),
      base::Field("TagValue", &Tag::TagValue, "tagValue"), base::Field("Fixed", &Tag::Fixed, "fixed"),
      base::Field("Mod", &Tag::Mod, "mod"), base::Field("Range", &Tag::Range, "range"),
      base::Field("Value", &WarnTag::Value, "value"));
};

// The alarm a driver passes.
struct Warn {
  std::string ID;
  std::string TableId;      // empty: looked up by the device
  std::string TableDataId;  // the device; required
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::optional<base::ZonedTime> Time;  // absent: the time of the call
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;

  static constexpr std::string_view kTypeName = "entity.Warn";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &Warn::ID, "id"), base::Field("TableId", &Warn::TableId, "tableId"),
      base::Field("TableDataId", &Warn::TableDataId, "tableDataId"), base::Field("Level", &Warn::Level, "level"),
      base::Field("Ruleid", &Warn::Ruleid, "ruleid"), base::Field("Fields", &Warn::Fields, "fields"),
      base::Field("WarningType", &Warn::WarningType, "type"), base::Field("Processed", &Warn::Processed, "processed"),
      base::Field("Time", &Warn::Time, "time"), base::Field("Alert", &Warn::Alert, "alert"),
      base::Field("Status", &Warn::Status, "status"), base::Field("Handle", &Warn::Handle, "handle"),
      base::Field("Desc", &Warn::Desc, "desc"));
};

struct WarnRecoveryData {
  std::optional<base::ZonedTime> Time;  // absent: the time of the call
  std::optional<std::vector<WarnTag>> Fields;

  static constexpr std::string_view kTypeName = "entity.WarnRecoveryData";
  static constexpr auto fields =
      std::make_tuple(base::Field("Time", &WarnRecoveryData::Time, "recoveryTime"),
                      base::Field("Fields", &WarnRecoveryData::Fields, "recoveryFields"));
};

// The end of one or more alarms.
struct WarnRecovery {
  std::optional<std::vector<std::string>> ID;  // the alarms that ended; at least one
  WarnRecoveryData Data;

  static constexpr std::string_view kTypeName = "entity.WarnRecovery";
  static constexpr auto fields =
      std::make_tuple(base::Field("ID", &WarnRecovery::ID, "id"), base::Field("Data", &WarnRecovery::Data, "data"));
};

// The table an alarm belongs to. Its document-database key is "_id"; nothing here
// uses that form.
struct Table {
  std::string ID;

  static constexpr std::string_view kTypeName = "entity.Table";
  static constexpr auto fields = std::make_tuple(base::Field("ID", &Table::ID, "id"));
};

// The published alarm; its time is RFC 3339 text in the zone it was given in.
struct WarnSend {
  std::string ID;
  entity::Table Table;
  entity::TableData TableData;  // table "", the device id, data null
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::string Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;

  static constexpr std::string_view kTypeName = "entity.WarnSend";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &WarnSend::ID, "id"), base::Field("Table", &WarnSend::Table, "table"),
      base::Field("TableData", &WarnSend::TableData, "tableData"), base::Field("Level", &WarnSend::Level, "level"),
      base::Field("Ruleid", &WarnSend::Ruleid, "ruleid"), base::Field("Fields", &WarnSend::Fields, "fields"),
      base::Field("WarningType", &WarnSend::WarningType, "type"),
      base::Field("Processed", &WarnSend::Processed, "processed"), base::Field("Time", &WarnSend::Time, "time"),
      base::Field("Alert", &WarnSend::Alert, "alert"), base::Field("Status", &WarnSend::Status, "status"),
      base::Field("Handle", &WarnSend::Handle, "handle"), base::Field("Desc", &WarnSend::Desc, "desc"));
};

struct WarnRecoveryDataSend {
  std::string Time;
  std::optional<std::vector<WarnTag>> Fields;

  static constexpr std::string_view kTypeName = "entity.WarnRecoveryDataSend";
  static constexpr auto fields =
      std::make_tuple(base::Field("Time", &WarnRecoveryDataSend::Time, "recoveryTime"),
                      base::Field("Fields", &WarnRecoveryDataSend::Fields, "recoveryFields"));
};

// The published recovery.
struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;
  WarnRecoveryDataSend Data;

  static constexpr std::string_view kTypeName = "entity.WarnRecoverySend";
  static constexpr auto fields = std::make_tuple(base::Field("ID", &WarnRecoverySend::ID, "id"),
                                                 base::Field("Data", &WarnRecoverySend::Data, "data"));
};

}  // namespace camdrv::entity
