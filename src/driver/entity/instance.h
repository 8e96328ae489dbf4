#pragma once
// The runtime's reading of a start configuration: only the keys it needs itself.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace camdrv::entity {

struct Device {
  std::string Id;

  static constexpr std::string_view kTypeName = "entity.Device";
  static constexpr auto fields = std::make_tuple(base::Field("Id", &Device::Id, "id"));
};

struct table {  // NOLINT: the name is the platform's
  std::string Id;
  std::vector<Device> Devices;

  static constexpr std::string_view kTypeName = "entity.table";
  static constexpr auto fields =
      std::make_tuple(base::Field("Id", &table::Id, "id"), base::Field("Devices", &table::Devices, "devices"));
};

struct Instance {
  std::string ID;
  std::optional<bool> Debug;  // absent leaves the log level as it is
  std::string GroupId;        // replaces the group id when not empty
  std::vector<table> Tables;

  static constexpr std::string_view kTypeName = "entity.Instance";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &Instance::ID, "id"), base::Field("Debug", &Instance::Debug, "debug"),
      base::Field("GroupId", &Instance::GroupId, "groupId"), base::Field("Tables", &Instance::Tables, "tables"));
};

}  // namespace camdrv::entity
