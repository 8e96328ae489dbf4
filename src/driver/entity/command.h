#pragma once
// Records that carry the platform's commands to the driver, and the envelope of
// every answer on the request streams.
#include <string>
#include <vector>

#include "base/record.h"
#include "base/value.h"

namespace camdrv::entity {

// One run or tag-write command, made anew for every request.
struct Command {
  std::string Table;     // the device table
  std::string Id;        // the device
  std::string SerialNo;  // the command's serial number
  base::Bytes Command;   // passed through unread

  static constexpr std::string_view kTypeName = "entity.Command";
  static constexpr auto fields = std::make_tuple(
      base::Field("Table", &Command::Table, "table"), base::Field("Id", &Command::Id, "id"),
      base::Field("SerialNo", &Command::SerialNo, "serialNo"),
      base::Field("Command", &Command::Command, "command"));
};

// One batch command, made anew for every request.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;  // the devices, in the order of the request
  std::string SerialNo;
  base::Bytes Command;

  static constexpr std::string_view kTypeName = "entity.BatchCommand";
  static constexpr auto fields = std::make_tuple(
      base::Field("Table", &BatchCommand::Table, "table"), base::Field("Ids", &BatchCommand::Ids, "ids"),
      base::Field("SerialNo", &BatchCommand::SerialNo, "serialNo"),
      base::Field("Command", &BatchCommand::Command, "command"));
};

// The JSON envelope of every answer: {"code":200,"error":"","result":...}.
struct GrpcResult {
  int64_t Code = 0;   // 200 on success, 400 on failure
  std::string Error;  // the failure text; empty on success
  base::Value Result;  // the driver's result; null on failure or when there is none

  static constexpr std::string_view kTypeName = "entity.GrpcResult";
  static constexpr auto fields = std::make_tuple(base::Field("Code", &GrpcResult::Code, "code"),
                                                 base::Field("Error", &GrpcResult::Error, "error"),
                                                 base::Field("Result", &GrpcResult::Result, "result"));
};

}  // namespace camdrv::entity
