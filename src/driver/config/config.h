#pragma once
// The process configuration: one `Config` record, read once at start-up from
// the flags, the configuration file, the environment and the built-in defaults
// (config_loader.h), and read-only afterwards except its group id.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/record.h"
#include "conn/mq/config.h"
#include "driver/config/config_loader.h"
#include "driver/config/flags.h"
#include "logger/logger.h"

namespace camdrv::driver {

// The hosted driver's identity; both are required by NewApp.
struct DriverInfo {
  std::string ID;
  std::string Name;

  static constexpr auto fields =
      std::make_tuple(base::Field("ID", &DriverInfo::ID, "id"), base::Field("Name", &DriverInfo::Name, "name"));
};

struct GrpcHealth {
  base::Duration RequestTime;  // deadline of one health request
  int64_t Retry = 0;           // attempts after a failed one; factor of the stream-count period

  static constexpr auto fields = std::make_tuple(base::Field("RequestTime", &GrpcHealth::RequestTime, "requestTime"),
                                                 base::Field("Retry", &GrpcHealth::Retry, "retry"));
};

struct GrpcStream {
  base::Duration Heartbeat;  // accepted and not used

  static constexpr auto fields = std::make_tuple(base::Field("Heartbeat", &GrpcStream::Heartbeat, "heartbeat"));
};

// The `driverGrpc` section: the connection to the platform's driver service.
struct GrpcConfig {
  std::string Host;
  int64_t Port = 0;
  GrpcHealth Health;
  GrpcStream Stream;
  base::Duration WaitTime;  // pause of the reconnect loop, the stream keepers and the health check
  base::Duration Timeout;   // deadline of every driver call made for a platform request
  int64_t Limit = 0;        // largest gRPC message sent or received, in MiB

  static constexpr auto fields = std::make_tuple(
      base::Field("Host", &GrpcConfig::Host, "host"), base::Field("Port", &GrpcConfig::Port, "port"),
      base::Field("Health", &GrpcConfig::Health, "health"), base::Field("Stream", &GrpcConfig::Stream, "stream"),
      base::Field("WaitTime", &GrpcConfig::WaitTime, "waitTime"),
      base::Field("Timeout", &GrpcConfig::Timeout, "timeout"), base::Field("Limit", &GrpcConfig::Limit, "limit"));
};

// The `pprof` section: the profiling HTTP server, started only when enabled.
struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;  // text, so that "6060" and 6060 both work

  static constexpr auto fields = std::make_tuple(base::Field("Enable", &PprofConfig::Enable, "enable"),
                                                 base::Field("Host", &PprofConfig::Host, "host"),
                                                 base::Field("Port", &PprofConfig::Port, "port"));
};

// The `etcd` section: accepted and not used.
struct EtcdConfig {
  std::vector<std::string> Endpoints;
  int64_t DialTimeout = 0;
  std::string Username;
  std::string Password;
  base::Duration AutoSyncInterval;

  static constexpr auto fields = std::make_tuple(
      base::Field("Endpoints", &EtcdConfig::Endpoints, "endpoints"),
      base::Field("DialTimeout", &EtcdConfig::DialTimeout, "dialTimeout"),
      base::Field("Username", &EtcdConfig::Username, "username"),
      base::Field("Password", &EtcdConfig::Password, "password", base::kSecret),
      base::Field("AutoSyncInterval", &EtcdConfig::AutoSyncInterval, "autoSyncInterval"));
};

struct Config {
  std::string ServiceID;
  std::string GroupID;
  std::string Project;
  DriverInfo Driver;
  GrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  std::string EtcdConfig;  // accepted and not used
  driver::EtcdConfig Etcd;

  static constexpr auto fields = std::make_tuple(
      base::Field("ServiceID", &Config::ServiceID, "serviceId"), base::Field("GroupID", &Config::GroupID, "groupId"),
      base::Field("Project", &Config::Project, "project"), base::Field("Driver", &Config::Driver, "driver"),
      base::Field("DriverGrpc", &Config::DriverGrpc, "driverGrpc"), base::Field("Log", &Config::Log, "log"),
      base::Field("MQ", &Config::MQ, "mq"),
      base::Field("Pprof", &Config::Pprof, "pprof"), base::Field("EtcdConfig", &Config::EtcdConfig, "etcdConfig"),
      base::Field("Etcd", &Config::Etcd, "etcd"));
};

// The names under which the deployment reaches its services.
inline constexpr std::string_view kDefaultDriverServiceHost = "driver-service";
inline constexpr std::string_view kDefaultMqttHost = "mqtt-broker";
inline constexpr std::string_view kDefaultAmqpHost = "amqp-broker";
inline constexpr std::string_view kDefaultKafkaBroker = "kafka-broker:9092";

// The built-in defaults: 25 keys, integers as numbers, durations as duration
// text, the brokers as a one-item list.
ConfigValue ConfigDefaults();

// What loading produced. When the flags did not parse (or help was asked for)
// `flags.ok()` is false and FlagFailure() tells what to print; otherwise `err`
// is empty on success, or "读取配置错误: ..." / "配置解析错误: ...".
struct ConfigLoad {
  Config config;
  FlagParse flags;
  base::Error err;
};

// Reads the configuration: args are the process arguments after the program
// name; env is consulted for every known key; cwd resolves a relative folder.
ConfigLoad LoadConfig(const std::vector<std::string>& args, const EnvLookup& env, std::string_view cwd);

// LoadConfig with what the process has: its arguments (argv[0] is the program),
// its environment and its working directory. Init reads it so, and so does the
// run script's helper, which must read exactly what the process reads.
ConfigLoad LoadProcessConfig(int argc, const char* const* argv);

// The one process-wide configuration: empty until Init fills it, read-only
// afterwards except its group id (replaced by start requests) and the two
// log.syslog fields that NewApp sets.
extern Config processConfig;

// Loads the configuration from the process arguments (argv[0] is the program)
// and the environment into processConfig, once, before anything else runs.
// A flag failure or help request writes the parser's texts (usage on standard
// error, the error or help-request text once more on standard output); any
// other failure writes its message on standard error; both end the process
// with status 2.
void Init(int argc, const char* const* argv);

// Ends start-up: writes "panic: " and message on standard error and leaves
// with status 2.
[[noreturn]] void FailStartup(std::string_view message);

}  // namespace camdrv::driver
