#pragma once
// The camera driver's reading of a start configuration. The runtime reads the
// same document as its own Instance first (driver/entity/instance.h), so the
// keys both read (`id` of the document, of each table and of each device,
// `tables`, `devices`) have one type in both. Everything here is decoded with
// the base JSON reader; the driver uses the tables' interval and tags and the
// devices' protocol and HLS address, and nothing else.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/value.h"
#include "driver/entity/tag.h"

namespace camdrv::model {

// One entry of a command's form.
struct FormItem {
  std::string Name;
  std::string Type;

  static constexpr std::string_view kTypeName = "model.FormItem";
  static constexpr auto fields =
      std::make_tuple(base::Field("Name", &FormItem::Name, "name"), base::Field("Type", &FormItem::Type, "type"));
};

// One step of a command.
struct Op {
  std::string Action;
  std::string Param;
  int64_t Speed = 0;

  static constexpr std::string_view kTypeName = "model.Op";
  static constexpr auto fields = std::make_tuple(base::Field("Action", &Op::Action, "action"),
                                                 base::Field("Param", &Op::Param, "param"),
                                                 base::Field("Speed", &Op::Speed, "speed"));
};

// A command definition: decoded, not used.
struct RunCMD {
  std::string Name;
  std::vector<FormItem> Form;
  std::vector<Op> Ops;
  std::map<std::string, base::Value> Params;

  static constexpr std::string_view kTypeName = "model.RunCMD";
  static constexpr auto fields =
      std::make_tuple(base::Field("Name", &RunCMD::Name, "name"), base::Field("Form", &RunCMD::Form, "form"),
                      base::Field("Ops", &RunCMD::Ops, "ops"), base::Field("Params", &RunCMD::Params, "params"));
};

// The settings of a table: its collection period.
struct TableSettings {
  double Interval = 0;  // 采集周期*秒: seconds, may have a fraction; 0 or absent: not collected

  static constexpr std::string_view kTypeName = "model.TableSettings";
  static constexpr auto fields = std::make_tuple(base::Field("Interval", &TableSettings::Interval, "interval"));
};

// The `device` object of the document and of each table.
struct TableDriverInfo {
  std::string Driver;
  TableSettings Settings;
  std::vector<entity::Tag> Tags;
  std::vector<RunCMD> Commands;

  static constexpr std::string_view kTypeName = "model.TableDriverInfo";
  static constexpr auto fields = std::make_tuple(
      base::Field("Driver", &TableDriverInfo::Driver, "driver"),
      base::Field("Settings", &TableDriverInfo::Settings, "settings"),
      base::Field("Tags", &TableDriverInfo::Tags, "tags"),
      base::Field("Commands", &TableDriverInfo::Commands, "commands"));
};

// The stream settings of one camera.
struct DeviceSettings {
  std::string Protocol;    // "rtsp" or "hls"
  std::string RtspUrl;     // main stream
  std::string RtspUrlSub;  // sub stream
  std::string HlsUrl;      // what the probe requests

  static constexpr std::string_view kTypeName = "model.DeviceSettings";
  static constexpr auto fields = std::make_tuple(
      base::Field("Protocol", &DeviceSettings::Protocol, "protocol"),
      base::Field("RtspUrl", &DeviceSettings::RtspUrl, "rtspUrl"),
      base::Field("RtspUrlSub", &DeviceSettings::RtspUrlSub, "rtspUrlSub"),
      base::Field("HlsUrl", &DeviceSettings::HlsUrl, "hlsUrl"));
};

// The `device` object of one device.
struct Device {
  std::string Driver;
  DeviceSettings Settings;
  std::vector<entity::Tag> Tags;
  std::vector<RunCMD> Commands;

  static constexpr std::string_view kTypeName = "model.Device";
  static constexpr auto fields = std::make_tuple(
      base::Field("Driver", &Device::Driver, "driver"), base::Field("Settings", &Device::Settings, "settings"),
      base::Field("Tags", &Device::Tags, "tags"), base::Field("Commands", &Device::Commands, "commands"));
};

// One device of a table.
struct Devices {
  std::string ID;
  std::string Uid;
  std::string Name;
  camdrv::model::Device Device;

  static constexpr std::string_view kTypeName = "model.Devices";
  static constexpr auto fields =
      std::make_tuple(base::Field("ID", &Devices::ID, "id"), base::Field("Uid", &Devices::Uid, "uid"),
                      base::Field("Name", &Devices::Name, "name"), base::Field("Device", &Devices::Device, "device"));
};

// One table.
struct model {  // NOLINT: the record carries the package's name
  std::string ID;
  TableDriverInfo Device;
  std::vector<camdrv::model::Devices> Devices;

  static constexpr std::string_view kTypeName = "model.model";
  static constexpr auto fields =
      std::make_tuple(base::Field("ID", &model::ID, "id"), base::Field("Device", &model::Device, "device"),
                      base::Field("Devices", &model::Devices, "devices"));
};

// The whole document.
struct Config {
  std::string ID;
  std::string Name;
  std::string DriverType;
  TableDriverInfo Device;
  std::vector<model> Tables;

  static constexpr std::string_view kTypeName = "model.Config";
  static constexpr auto fields = std::make_tuple(
      base::Field("ID", &Config::ID, "id"), base::Field("Name", &Config::Name, "name"),
      base::Field("DriverType", &Config::DriverType, "driverType"), base::Field("Device", &Config::Device, "device"),
      base::Field("Tables", &Config::Tables, "tables"));
};

}  // namespace camdrv::model
