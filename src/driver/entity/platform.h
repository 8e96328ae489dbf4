#pragma once
// Records that the unary platform calls carry as JSON.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/record.h"
#include "base/value.h"

namespace camdrv::entity {

struct Event {
  std::string Table;    // required
  std::string ID;       // required
  std::string EventID;  // required
  int64_t UnixTime = 0;
  base::Value Data;  // encoded unchanged; null when absent

  static constexpr std::string_view kTypeName = "entity.Event";
  static constexpr auto fields = std::make_tuple(
      base::Field("Table", &Event::Table, "table"), base::Field("ID", &Event::ID, "id"),
      base::Field("EventID", &Event::EventID, "eventId"), base::Field("UnixTime", &Event::UnixTime, "time"),
      base::Field("Data", &Event::Data, "data"));
};

// A command log entry.
struct Log {
  std::string SerialNo;  // required
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;

  static constexpr std::string_view kTypeName = "entity.Log";
  static constexpr auto fields = std::make_tuple(
      base::Field("SerialNo", &Log::SerialNo, "serialNo"), base::Field("Status", &Log::Status, "status"),
      base::Field("UnixTime", &Log::UnixTime, "time"), base::Field("Desc", &Log::Desc, "desc"));
};

using CommandStatus = std::string;

// A command status update; every empty member is left out.
struct DriverInstruct {
  std::string ID;
  CommandStatus Status;
  base::Value RunResult;

  static constexpr std::string_view kTypeName = "entity.DriverInstruct";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &DriverInstruct::ID, "id", base::kOmitEmpty),
      base::Field("Status", &DriverInstruct::Status, "status", base::kOmitEmpty),
      base::Field("RunResult", &DriverInstruct::RunResult, "runResult", base::kOmitEmpty));
};

// An update of one record of a table.
struct TableData {
  std::string TableID;  // required
  std::string ID;       // required
  std::optional<std::map<std::string, base::Value>> Data;  // absent is null

  static constexpr std::string_view kTypeName = "entity.TableData";
  static constexpr auto fields = std::make_tuple(base::Field("TableID", &TableData::TableID, "table"),
                                                 base::Field("ID", &TableData::ID, "id"),
                                                 base::Field("Data", &TableData::Data, "data"));
};

}  // namespace camdrv::entity
