/*
 * Tests LoadConfig end to end: flags, the environment, the file found under the working folder's
 * etc/ and the defaults are merged and decoded into the typed Config. Failures return as errors in
 * ConfigLoad instead of ending the process. Workdir gives each case a fresh folder with an empty
 * etc/ and an in-memory environment, and passes the folder as cwd, so the default config folder
 * "./etc/" finds the file written there. The tables carry each field kind (text, number, duration,
 * list, true/false, optional) through each level of precedence. Later tests cover section
 * variables, error texts, the config flag, the search order, flag failures and password masking in
 * printed output. The final tests run Init, which ends the process on failure, inside death tests,
 * and check that a successful Init fills processConfig.
 */
#include "driver/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/fmt.h"
#include "support/temp_dir.h"

namespace camdrv::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing name reads as unset. A name mapped to "" is kept as an empty string, which the loader
// treats as unset.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A working folder with an etc/ below it, removed afterwards.
class Workdir {
 public:
  // etc/ is created up front, so "not found" cases search a folder that exists but is empty.
  Workdir() : dir_("camdrv-load-") { fs::create_directory(dir_.path() + "/etc"); }
  const std::string& path() const { return dir_.path(); }
  void Write(const std::string& rel, const std::string& text) const { dir_.Write(rel, text); }
  // The temporary folder is passed as cwd, so relative folder text from the config flag resolves
  // below it.
  ConfigLoad Load(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) const {
    return LoadConfig(args, EnvOf(std::move(env)), dir_.path());
  }

 private:
  ::camdrv::testsupport::TempDir dir_;
};

// Gives values that no default supplies: serviceId and the driver's id and name.
const char* kIdentity = "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n";

// The file holds only the identity keys, so every other expected value below comes from the
// defaults or from Config's own initial values.
TEST(LoadConfig, DefaultsFillEverySection) {
  Workdir w;
  w.Write("etc/config.yaml", kIdentity);
  ConfigLoad r = w.Load();
  ASSERT_TRUE(r.flags.ok());
  ASSERT_FALSE(r.err) << r.err.Message();
  const Config& c = r.config;
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.GroupID, "");
  EXPECT_EQ(c.Driver.ID, "d1");
  EXPECT_EQ(c.Driver.Name, "camera");
  EXPECT_EQ(c.DriverGrpc.Host, kDefaultDriverServiceHost);
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  // Durations from the defaults are text such as "10s" and are parsed into base::Duration during
  // decoding.
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, base::Duration(10s));
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.Stream.Heartbeat, base::Duration(30s));
  EXPECT_EQ(c.DriverGrpc.WaitTime, base::Duration(5s));
  EXPECT_EQ(c.DriverGrpc.Timeout, base::Duration(600s));
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, base::Duration(60s));
  EXPECT_EQ(c.MQ.MQTT.Host, kDefaultMqttHost);
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, kDefaultAmqpHost);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(c.MQ.Rabbit.Password, "");
  EXPECT_EQ(c.MQ.Rabbit.VHost, "");
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{std::string(kDefaultKafkaBroker)});
  // No source defines the Kafka partition or autoCommit, so both optionals stay empty instead of
  // becoming 0 or false.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  // pprof has no defaults, so Enable is false and Port is empty unless the file sets them.
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_EQ(c.Pprof.Port, "");
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.Log.OutputFile, "");
  EXPECT_EQ(c.Log.RotationCount, 0u);
}

// One key at each level of precedence, through the whole load.
TEST(LoadConfig, PrecedenceOfEverySource) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;
    std::map<std::string, std::string> env;
    // check inspects only the fields the case is about. Everything else in the Config is left to
    // the defaults test.
    std::function<void(const Config&)> check;
  } cases[] = {
      // text
      {"text: flag", {"--serviceId=flag"}, "serviceId: file\n", {{"SERVICEID", "env"}},
       [](const Config& c) { EXPECT_EQ(c.ServiceID, "flag"); }},
      {"text: environment", {}, "serviceId: file\n", {{"SERVICEID", "env"}},
       [](const Config& c) { EXPECT_EQ(c.ServiceID, "env"); }},
      {"text: empty variable is unset", {}, "serviceId: file\n", {{"SERVICEID", ""}},
       [](const Config& c) { EXPECT_EQ(c.ServiceID, "file"); }},
      {"text: file", {}, "serviceId: file\n", {}, [](const Config& c) { EXPECT_EQ(c.ServiceID, "file"); }},
      {"text: flag default", {}, "", {}, [](const Config& c) { EXPECT_EQ(c.Project, "default"); }},
      {"text: empty flag beats file and environment", {"--project="}, "project: file\n", {{"PROJECT", "env"}},
       [](const Config& c) { EXPECT_EQ(c.Project, ""); }},
      {"text: any letter case in the file", {}, "SERVICEID: a\nGroupId: g\n", {},
       [](const Config& c) {
         // Keys such as "SERVICEID" and "GroupId" are lower-cased when read, so they reach the
         // fields whatever the letter case in the file.
         EXPECT_EQ(c.ServiceID, "a");
         EXPECT_EQ(c.GroupID, "g");
       }},
      {"text: a plain number in a text field", {}, "pprof: {port: 6060}\nserviceId: 0x10\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.Pprof.Port, "6060");
         // An unquoted 0x10 is read by YAML as the integer 16, so the text field receives "16".
         // The quoted form in the next case keeps "0x10".
         EXPECT_EQ(c.ServiceID, "16");
       }},
      {"text: quoted keeps its spelling", {}, "serviceId: '0x10'\n", {},
       [](const Config& c) { EXPECT_EQ(c.ServiceID, "0x10"); }},
      // number
      {"number: environment", {}, "driverGrpc: {port: 1}\n", {{"DRIVERGRPC.PORT", "0x10"}},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 16); }},
      {"number: environment without a file section", {}, "", {{"DRIVERGRPC.PORT", "7"}},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 7); }},
      {"number: file", {}, "driverGrpc: {port: 1}\n", {}, [](const Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 1); }},
      {"number: quoted text in the file", {}, "driverGrpc: {port: \"0b11\"}\n", {},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 3); }},
      {"number: default", {}, "", {}, [](const Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 9224); }},
      // duration
      {"duration: environment", {}, "driverGrpc: {waitTime: 1s}\n", {{"DRIVERGRPC.WAITTIME", "250ms"}},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.WaitTime, base::Duration(250ms)); }},
      {"duration: file", {}, "driverGrpc: {waitTime: 1m30s}\n", {},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.WaitTime, base::Duration(90s)); }},
      {"duration: a plain number counts nanoseconds", {}, "driverGrpc:\n  waitTime: 5\n", {},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.WaitTime.ns, 5); }},
      {"duration: default", {}, "", {}, [](const Config& c) { EXPECT_EQ(c.DriverGrpc.WaitTime, base::Duration(5s)); }},
      // list
      {"list: environment split at commas", {}, "mq: {kafka: {brokers: [f1]}}\n", {{"MQ.KAFKA.BROKERS", "a:1, b:2"}},
       [](const Config& c) { EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", " b:2"})); }},
      {"list: file list", {}, "mq: {kafka: {brokers: [f1, f2]}}\n", {},
       [](const Config& c) { EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"f1", "f2"})); }},
      {"list: file text", {}, "mq: {kafka: {brokers: \"f1,f2\"}}\n", {},
       [](const Config& c) { EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"f1", "f2"})); }},
      {"list: default", {}, "", {},
       [](const Config& c) { EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{std::string(kDefaultKafkaBroker)}); }},
      // flag (true or false)
      {"flag: environment over the file", {}, "pprof: {enable: false}\n", {{"PPROF.ENABLE", "true"}},
       [](const Config& c) { EXPECT_TRUE(c.Pprof.Enable); }},
      {"flag: environment alone does nothing", {}, "", {{"PPROF.ENABLE", "true"}, {"DRIVER.ID", "x"}},
       [](const Config& c) {
         // Neither key is defined by a flag, the file or the defaults, so the environment is never
         // asked for them and both fields keep their zero values.
         EXPECT_FALSE(c.Pprof.Enable);
         EXPECT_EQ(c.Driver.ID, "");
       }},
      {"flag: file", {}, "pprof: {enable: true}\n", {}, [](const Config& c) { EXPECT_TRUE(c.Pprof.Enable); }},
      {"flag: default (none)", {}, "", {}, [](const Config& c) { EXPECT_FALSE(c.Pprof.Enable); }},
      // the log section, whose fields carry no keys of their own
      {"log: file keys in any case", {}, "log:\n  level: 5\n  OUTPUTFILE: /tmp/x.log\n  rotationCount: 0x3\n", {},
       [](const Config& c) {
         // OUTPUTFILE lowers to the key matched by OutputFile. An unquoted 0x3 reads as the
         // integer 3.
         EXPECT_EQ(c.Log.Level, 5u);
         EXPECT_EQ(c.Log.OutputFile, "/tmp/x.log");
         EXPECT_EQ(c.Log.RotationCount, 3u);
       }},
      {"log: environment", {}, "log: {syslog: {serviceName: s}}\n", {{"LOG.LEVEL", "2"}, {"LOG.SYSLOG.SERVICENAME", "e"}},
       [](const Config& c) {
         // LOG.LEVEL is known through the defaults and LOG.SYSLOG.SERVICENAME through the file.
         // Both environment texts beat their other sources.
         EXPECT_EQ(c.Log.Level, 2u);
         EXPECT_EQ(c.Log.Syslog.ServiceName, "e");
       }},
      // optional values
      {"optional: present when configured", {}, "mq: {kafka: {partition: 3, autoCommit: false}}\n", {},
       [](const Config& c) {
         // Naming a key in the file fills the optional even with false, so "configured as false"
         // can be told apart from "not configured".
         EXPECT_EQ(c.MQ.Kafka.Partition, std::optional<int32_t>(3));
         EXPECT_EQ(c.MQ.Kafka.AutoCommit, std::optional<bool>(false));
       }},
      // sections named in the environment
      {"a section variable hides its keys", {}, "driverGrpc: {host: h, port: 1}\n", {{"DRIVERGRPC", "x"}},
       [](const Config& c) {
         // DRIVERGRPC=x hides every drivergrpc key from the file and the defaults alike. Each
         // field keeps its zero value, not the default, and the durations are 0 ns.
         EXPECT_EQ(c.DriverGrpc.Host, "");
         EXPECT_EQ(c.DriverGrpc.Port, 0);
         EXPECT_EQ(c.DriverGrpc.WaitTime.ns, 0);
         EXPECT_EQ(c.DriverGrpc.Health.RequestTime.ns, 0);
         EXPECT_EQ(c.DriverGrpc.Limit, 0);
         EXPECT_EQ(c.MQ.MQTT.Port, 1883);  // other sections keep theirs
       }},
      {"an inner section variable hides only its keys", {}, "", {{"MQ.MQTT", "x"}},
       [](const Config& c) {
         // MQ.MQTT hides only the mq.mqtt keys. mq.type and the rabbit section still come from the
         // defaults.
         EXPECT_EQ(c.MQ.MQTT.Host, "");
         EXPECT_EQ(c.MQ.MQTT.Port, 0);
         EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
         EXPECT_EQ(c.MQ.Type, "mqtt");
       }},
      {"the CONFIG variable does not move the folder", {}, "serviceId: here\n", {{"CONFIG", "/nonexistent"}},
       [](const Config& c) { EXPECT_EQ(c.ServiceID, "here"); }},
      {"an empty section keeps the defaults", {}, "driverGrpc:\n", {},
       [](const Config& c) { EXPECT_EQ(c.DriverGrpc.Port, 9224); }},
  };
  // Each case gets its own Workdir, so no file or folder carries over. The file is written even
  // when empty, and an empty file reads as an empty mapping. In the CONFIG case, the folder comes
  // from the config flag's default, not from that variable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir w;
    w.Write("etc/config.yaml", c.file);
    ConfigLoad r = w.Load(c.args, c.env);
    // Flag parsing and the load must both succeed before the check runs, so a failed load is
    // reported as such rather than as wrong field values.
    ASSERT_TRUE(r.flags.ok()) << r.flags.error;
    ASSERT_FALSE(r.err) << r.err.Message();
    c.check(r.config);
  }
}

// A non-empty variable named after a section leaves every field of that section at
// zero, whatever the file, the defaults or the record's own initial values say, and
// touches no other section.
TEST(LoadConfig, EverySectionVariableZeroesItsSection) {
  // Every section gets non-default values, so a hidden section cannot pass by merely falling back
  // to its defaults.
  const std::string file = std::string(kIdentity) +
                           "driverGrpc: {host: h, port: 1, health: {retry: 9}}\n"
                           "log: {level: 2, format: text, output: stderr, outputFile: f, rotationCount: 3}\n"
                           "mq: {type: kafka, timeout: 1s, mqtt: {port: 2}, kafka: {brokers: [b], partition: 1}}\n"
                           "pprof: {enable: true, host: x, port: 1}\n"
                           "etcd: {endpoints: [e], dialTimeout: 4, username: u}\n";
  Workdir w;
  w.Write("etc/config.yaml", file);
  // This load, with no variables set, is the baseline that every section not hidden must match.
  ConfigLoad plain = w.Load();
  ASSERT_FALSE(plain.err) << plain.err.Message();

  // The expected zero log record sets Level, Format and Output to empty values explicitly, because
  // a hidden section keeps none of its record's initial values.
  const logger::Config zero_log{.Level = 0, .Format = {}, .Output = {}};
  struct Section {
    const char* variable;
    // Comparing the "%+v" print checks every field of a section at once, including fields this
    // test never names.
    std::function<std::string(const Config&)> print;
    std::string zero;
  };
  const std::vector<Section> sections = {
      {"DRIVER", [](const Config& c) { return base::Sprintf("%+v", c.Driver); }, base::Sprintf("%+v", DriverInfo{})},
      {"DRIVERGRPC", [](const Config& c) { return base::Sprintf("%+v", c.DriverGrpc); },
       base::Sprintf("%+v", GrpcConfig{})},
      {"LOG", [](const Config& c) { return base::Sprintf("%+v", c.Log); }, base::Sprintf("%+v", zero_log)},
      {"MQ", [](const Config& c) { return base::Sprintf("%+v", c.MQ); }, base::Sprintf("%+v", mq::Config{})},
      {"PPROF", [](const Config& c) { return base::Sprintf("%+v", c.Pprof); }, base::Sprintf("%+v", PprofConfig{})},
      {"ETCD", [](const Config& c) { return base::Sprintf("%+v", c.Etcd); }, base::Sprintf("%+v", EtcdConfig{})},
  };
  // One variable is set per load. Only the section it names may change, and it must print as the
  // zero record.
  for (const Section& hidden : sections) {
    SCOPED_TRACE(hidden.variable);
    ConfigLoad r = w.Load({}, {{hidden.variable, "x"}});
    ASSERT_FALSE(r.err) << r.err.Message();
    for (const Section& s : sections) {
      EXPECT_EQ(s.print(r.config), s.variable == hidden.variable ? s.zero : s.print(plain.config)) << s.variable;
    }
  }
}

// Search and read failures carry one prefix and wrap the loader's FileSearch or FileRead text.
// Decoding failures carry another prefix, state a count and list each failing key. Keys are
// spelled as the Config's fields ("driverGrpc.waitTime", "log.Level"), not lower-cased. The quoted
// "5" stays text, so the duration parser asks for a unit, while an unquoted 5 counts nanoseconds.
// "--config=" yields an empty folder list, "[]".
TEST(LoadConfig, Failures) {
  struct Case {
    const char* name;
    const char* file_name;  // nullptr: no file
    std::string text;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // the start of the error text
  } cases[] = {
      {"a duration text that does not parse", "config.yaml", "driverGrpc: {waitTime: soon}\n", {}, {},
       "配置解析错误: 1 error(s) decoding:\n\n* error decoding 'driverGrpc.waitTime': time: invalid duration \"soon\""},
      {"a quoted number for a duration", "config.yaml", "driverGrpc: {waitTime: \"5\"}\n", {}, {},
       "配置解析错误: 1 error(s) decoding:\n\n* error decoding 'driverGrpc.waitTime': time: missing unit"},
      {"every failing key is reported", "config.yaml",
       "driverGrpc: {port: x, timeout: y}\nmq: {mqtt: {keepAlive: -1}}\npprof: {enable: yes}\n", {}, {},
       "配置解析错误: 4 error(s) decoding:\n\n"
       "* cannot parse 'driverGrpc.port' as int64: parsing \"x\": invalid syntax\n"
       "* cannot parse 'mq.mqtt.keepAlive' as uint64: -1 overflows uint64\n"
       "* cannot parse 'pprof.enable' as bool: parsing \"yes\": invalid syntax\n"
       "* error decoding 'driverGrpc.timeout': time: invalid duration \"y\""},
      {"a bad value from the environment", "config.yaml", "", {}, {{"DRIVERGRPC.LIMIT", "lots"}},
       "配置解析错误: 1 error(s) decoding:\n\n* cannot parse 'driverGrpc.limit' as int64: parsing \"lots\""},
      {"a level beyond 32 bits", "config.yaml", "log: {level: 4294967296}\n", {}, {},
       "配置解析错误: 1 error(s) decoding:\n\n* cannot parse 'log.Level' as uint32: 4294967296 overflows uint32"},
      {"a value where a section is due", "config.yaml", "driverGrpc: 5\n", {}, {},
       "配置解析错误: 1 error(s) decoding:\n\n* 'driverGrpc' expected a map, got 'int'"},
      {"a properties file", "config.properties", "a=b\n", {}, {}, "读取配置错误: While parsing config: "},
      {"a YAML syntax error", "config.yml", "a: [1\n", {}, {}, "读取配置错误: While parsing config: line "},
      {"no file in the folder", nullptr, "", {}, {}, "读取配置错误: Config File \"config\" Not Found in \"["},
      {"a folder that does not exist", nullptr, "", {"--config", "missing/dir"}, {},
       "读取配置错误: Config File \"config\" Not Found in \"["},
      {"an empty folder text searches nowhere", nullptr, "", {"--config="}, {},
       "读取配置错误: Config File \"config\" Not Found in \"[]\""},
  };
  // Only the start of each message is compared, because some continue with parser detail or the
  // temporary folder's path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir w;
    // With no file written, etc/ stays empty, and the search fails there.
    if (c.file_name != nullptr) w.Write(std::string("etc/") + c.file_name, c.text);
    ConfigLoad r = w.Load(c.args, c.env);
    ASSERT_TRUE(r.flags.ok());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message().substr(0, c.want.size()), c.want) << r.err.Message();
  }
}

// "$BASE/${STAGE}/" is expanded from the in-memory environment, and the folder then holds only the
// bare "config", which is read as YAML.
TEST(LoadConfig, FolderFromTheFlagWithVariables) {
  Workdir w;
  fs::create_directories(w.path() + "/conf/prod");
  w.Write("conf/prod/config", "serviceId: bare\n");
  ConfigLoad r = w.Load({"--config", "$BASE/${STAGE}/"}, {{"BASE", w.path() + "/conf"}, {"STAGE", "prod"}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.ServiceID, "bare");

  // The relative folder text is taken from the working folder, so the error names the full path
  // below it.
  ConfigLoad missing = w.Load({"--config", "conf/test"});
  EXPECT_EQ(missing.err.Message(),
            "读取配置错误: Config File \"config\" Not Found in \"[" + w.path() + "/conf/test]\"");
}

// Both files exist. config.json is tried before config.yaml, so "not-me" is never read, and the
// JSON text "2s" still decodes as a duration.
TEST(LoadConfig, JsonFileIsReadAsYaml) {
  Workdir w;
  w.Write("etc/config.json", "{\"serviceId\": \"s\", \"driverGrpc\": {\"port\": 1, \"waitTime\": \"2s\"}}");
  w.Write("etc/config.yaml", "serviceId: not-me\n");
  ConfigLoad r = w.Load();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.config.ServiceID, "s");
  EXPECT_EQ(r.config.DriverGrpc.Port, 1);
  EXPECT_EQ(r.config.DriverGrpc.WaitTime, base::Duration(2s));
}

// etc/ is empty, so reading the file would set err. err stays unset, which shows that an unknown
// flag stops the load before the search.
TEST(LoadConfig, FlagFailuresStopBeforeTheFile) {
  Workdir w;
  ConfigLoad r = w.Load({"--nope"});
  EXPECT_FALSE(r.flags.ok());
  EXPECT_EQ(r.flags.error, "unknown flag: --nope");
  EXPECT_FALSE(r.err);
  // -h sets help in the flag result instead of reporting an error.
  ConfigLoad h = w.Load({"-h"});
  EXPECT_TRUE(h.flags.help);
}

// The Config keeps the real passwords. Only its "%+v" print replaces them with base::kSecretMask,
// while the username is printed as is.
TEST(ConfigText, PasswordsAreMasked) {
  Workdir w;
  w.Write("etc/config.yaml",
          "mq:\n  mqtt: {password: mqtt-secret}\n  rabbit: {password: amqp-secret}\n"
          "etcd: {password: etcd-secret, username: u}\n");
  ConfigLoad r = w.Load();
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.config.MQ.MQTT.Password, "mqtt-secret");
  std::string text = base::Sprintf("%+v", r.config);
  for (const char* secret : {"mqtt-secret", "amqp-secret", "etcd-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("Password:" + std::string(base::kSecretMask)), std::string::npos) << text;
  EXPECT_NE(text.find("Username:u"), std::string::npos) << text;
  // These checks also pin the printed layout: field order, nested sections in braces, and
  // durations printed as "5s".
  EXPECT_NE(text.find("DriverGrpc:{Host:" + std::string(kDefaultDriverServiceHost) + " Port:9224 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("WaitTime:5s"), std::string::npos) << text;
  EXPECT_NE(text.find("Limit:100} Log:{Level:4 Format:json Output:stdout "), std::string::npos) << text;
}

}  // namespace
}  // namespace camdrv::driver

namespace camdrv::driver {
namespace {

// Init ends the process on failure: each case runs in a child process.
class InitDeath : public ::testing::Test {
 protected:
  // The threadsafe style runs the child by re-running the test binary, not by forking the current
  // process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// An unknown flag prints its error and then the usage text. --help prints the usage first. A
// missing folder ends with "panic: " and the read error. All three exit with status 2.
TEST_F(InitDeath, FailuresExitWithStatusTwo) {
  // The threadsafe style re-runs the test in the child: no per-run paths here.
  const std::string none = "/nonexistent/camdrv-config";
  const char* unknown[] = {"camera-driver", "--bogus"};
  EXPECT_EXIT(Init(2, unknown), ::testing::ExitedWithCode(2),
              "unknown flag: --bogus\nUsage of camera-driver:\n      --config string");
  const char* help[] = {"camera-driver", "--help"};
  EXPECT_EXIT(Init(2, help), ::testing::ExitedWithCode(2), "^Usage of camera-driver:\n");
  const char* missing[] = {"camera-driver", "--config", none.c_str()};
  EXPECT_EXIT(Init(3, missing), ::testing::ExitedWithCode(2),
              "panic: 读取配置错误: Config File \"config\" Not Found in \"\\[" + none + "\\]\"");
}

// Init takes a full argv, including the program name. The folder is passed as an absolute path, so
// the test does not depend on the process's cwd. --project beats the flag default, and the port
// comes from the defaults.
TEST(Init, FillsTheProcessConfiguration) {
  Workdir w;
  w.Write("etc/config.yaml", "serviceId: s9\n");
  std::string folder = w.path() + "/etc";
  const char* argv[] = {"camera-driver", "--config", folder.c_str(), "--project", "p9"};
  Init(5, argv);
  EXPECT_EQ(processConfig.ServiceID, "s9");
  EXPECT_EQ(processConfig.Project, "p9");
  EXPECT_EQ(processConfig.DriverGrpc.Port, 9224);
}

}  // namespace
}  // namespace camdrv::driver
