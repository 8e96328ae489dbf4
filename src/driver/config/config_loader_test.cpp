/*
 * Tests the configuration loader one piece at a time: resolving the folder, the order of the file
 * search, reading any file as YAML, lower-casing keys, the set of known keys, and the choice of
 * each key's value among flags, environment, file and defaults. Inputs are built in memory or in a
 * fresh temporary folder, so no test reads the real environment or depends on the working folder.
 * The precedence, known-key and merge tests all go through Sources. Sources builds sources shaped
 * like the process's: the bound process flags, a fixed defaults tree and a parsed file.
 */
#include "driver/config/config_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace camdrv::driver {
namespace {

namespace fs = std::filesystem;
using V = ConfigValue;

// Builds an in-memory environment. A name missing from the map gives nullopt, while a name mapped
// to "" gives an empty string. The loader treats an empty key variable as unset, and an empty
// section variable as hiding nothing.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A fresh folder per test, removed afterwards.
using TempDir = ::camdrv::testsupport::TempDir;

// The working folder is fixed at "/work/x", so relative input resolves to known paths: "etc" gives
// "/work/x/etc" and ".." cleans to "/work".
TEST(ResolveConfigFolder, HomeVariablesAndCleaning) {
  // HOME drives the leading-$HOME rule. APP checks both $NAME and ${NAME}. EMPTY checks that an
  // empty value leaves only the surrounding slashes, which cleaning merges: "/srv//etc" becomes
  // "/srv/etc".
  EnvLookup env = EnvOf({{"HOME", "/home/u"}, {"APP", "app"}, {"EMPTY", ""}});
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"./etc/", "/work/x/etc"},
      {"etc", "/work/x/etc"},
      {"/abs/./a/../b/", "/abs/b"},
      {"$HOME", "/home/u"},
      {"$HOME/conf", "/home/u/conf"},
      {"$HOMEX/conf", "/conf"},  // no such variable: it expands to nothing
      {"/srv/$APP/etc", "/srv/app/etc"},
      {"/srv/${APP}x", "/srv/appx"},
      {"/srv/$EMPTY/etc", "/srv/etc"},
      {"/srv/${APP", "/srv/APP"},  // "${" without its brace is dropped
      {"/srv/$", "/srv/$"},
      {"/a$-b", "/ab"},
      {"..", "/work"},
  };
  // Every case resolves against the same cwd, and a failure prints the input text so the failing
  // case can be identified.
  for (const Case& c : cases) EXPECT_EQ(ResolveConfigFolder(c.in, env, "/work/x"), c.want) << c.in;
}

// The first two checks pin the exact not-found text, including the bracketed folder list, which is
// "[]" when no folder is given.
TEST(FindConfigFile, TriesTheNamesInOrder) {
  TempDir dir;
  FileSearch none = FindConfigFile({dir.path()});
  EXPECT_EQ(none.error, "Config File \"config\" Not Found in \"[" + dir.path() + "]\"");
  EXPECT_EQ(FindConfigFile({}).error, "Config File \"config\" Not Found in \"[]\"");

  // A folder carrying a file's name is no file.
  fs::create_directory(dir.path() + "/config.json");
  // config.json exists only as a directory, so the search skips it and settles on the bare name.
  dir.Write("config", "a: 0\n");
  EXPECT_EQ(FindConfigFile({dir.path()}).path, dir.path() + "/config");
  // Each extension written must win over every name written before it. So this list runs from the
  // least to the most preferred of these names, and all of them come before the bare "config".
  const char* order[] = {"ini", "env", "dotenv", "tfvars", "hcl", "prop", "props", "properties", "yml", "yaml", "toml"};
  for (const char* ext : order) {
    dir.Write(std::string("config.") + ext, "a: 1\n");
    EXPECT_EQ(FindConfigFile({dir.path()}).path, dir.path() + "/config." + ext);
  }
  // The directory is empty, so fs::remove deletes it. A real config.json written in its place then
  // wins over all eleven extensions above.
  fs::remove(dir.path() + "/config.json");
  dir.Write("config.json", "{}");
  EXPECT_EQ(FindConfigFile({dir.path()}).path, dir.path() + "/config.json");
}

// JSON is also valid YAML flow syntax, so a .json file parses. Keys are lower-cased at every
// depth: "ServiceId" becomes "serviceid" and "ID" inside "Driver" becomes "id".
TEST(ReadConfigFile, AnyExtensionIsYaml) {
  TempDir dir;
  FileRead json = ReadConfigFile(dir.Write("config.json", "{\"ServiceId\": \"s1\", \"Driver\": {\"ID\": 7}}"));
  ASSERT_TRUE(json.ok()) << json.error;
  EXPECT_EQ(json.tree, V::MakeMap({{"serviceid", V::Text("s1")}, {"driver", V::MakeMap({{"id", V::Int(7)}})}}));

  // "a=b" parses as a single YAML scalar, so the file fails the rule that the document must be a
  // mapping, whatever its extension.
  FileRead props = ReadConfigFile(dir.Write("config.properties", "a=b\n"));
  EXPECT_EQ(props.error, "While parsing config: the document is a string, not a mapping of keys");
  FileRead bad = ReadConfigFile(dir.Write("config.yaml", "a: [1\n"));
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix. Only the prefix is pinned,
  // because the line detail comes from the parser.
  EXPECT_EQ(bad.error.rfind("While parsing config: line ", 0), 0u) << bad.error;
  // An empty document is an empty mapping, not an error.
  FileRead empty = ReadConfigFile(dir.Write("config", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.tree, V::MakeMap());
  // The open error starts with "open <path>: ". The system's reason follows and is not pinned.
  FileRead missing = ReadConfigFile(dir.path() + "/nothing.yaml");
  EXPECT_EQ(missing.error.rfind("open " + dir.path() + "/nothing.yaml: ", 0), 0u) << missing.error;
}

// "DriverGrpc" and "drivergrpc" both lower to "drivergrpc". The later mapping replaces the earlier
// one whole rather than merging with it, so "port" disappears. Keys inside maps nested in a list
// are lowered too.
TEST(LowerKeys, LaterSpellingWins) {
  V in = V::MakeMap({{"DriverGrpc", V::MakeMap({{"Port", V::Int(1)}})},
                     {"drivergrpc", V::MakeMap({{"HOST", V::Text("h")}})},
                     {"L", V::MakeList({V::MakeMap({{"A", V::Int(1)}})})}});
  EXPECT_EQ(LowerKeys(in), V::MakeMap({{"drivergrpc", V::MakeMap({{"host", V::Text("h")}})},
                                       {"l", V::MakeList({V::MakeMap({{"a", V::Int(1)}})})}}));
}

// Sources shaped like the process's: the four flags, a few defaults, a file.
ConfigSources Sources(std::vector<std::string> args, const std::string& file_yaml,
                      std::map<std::string, std::string> env) {
  ConfigSources src;
  // Parsing against ProcessFlags and binding gives one BoundFlag per process flag. Only flags
  // present in args are marked given.
  src.flags = BindFlags(ParseFlags(ProcessFlags(), args));
  src.env = EnvOf(std::move(env));
  // EXPECT rather than ASSERT, because the helper must return a value. A YAML error is reported,
  // and the case then runs with the tree it got.
  FileRead f = ParseConfigText(file_yaml);
  EXPECT_TRUE(f.ok()) << f.error;
  src.file = f.tree;
  // The defaults are written in mixed case and lowered here, because ConfigSources expects
  // lower-cased keys to match the file's.
  src.defaults = LowerKeys(V::MakeMap({
      {"driverGrpc", V::MakeMap({{"host", V::Text("driver-service")},
                                 {"port", V::Int(9224)},
                                 {"waitTime", V::Text("5s")},
                                 {"health", V::MakeMap({{"retry", V::Int(3)}})}})},
      {"mq", V::MakeMap({{"type", V::Text("mqtt")},
                         {"kafka", V::MakeMap({{"brokers", V::MakeList({V::Text("kafka:9092")})}})}})},
  }));
  return src;
}

// Values taken from the environment stay text ("2", "x,y", "true"). Conversion to a field's type
// happens later, when decoding into Config, not in ChooseValue. A section variable such as
// DRIVERGRPC hides the key even when the file or the key's own variable supplies it.
TEST(ChooseValue, Precedence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;
    std::map<std::string, std::string> env;
    std::string key;
    std::optional<V> want;
  } cases[] = {
      // a text key bound to a flag
      {"flag default", {}, "", {}, "project", V::Text("default")},
      {"file over flag default", {}, "project: f\n", {}, "project", V::Text("f")},
      {"env over file", {}, "project: f\n", {{"PROJECT", "e"}}, "project", V::Text("e")},
      {"flag over env", {"--project=c"}, "project: f\n", {{"PROJECT", "e"}}, "project", V::Text("c")},
      {"empty flag still wins", {"--project="}, "project: f\n", {{"PROJECT", "e"}}, "project", V::Text("")},
      {"empty env is unset", {}, "serviceId: f\n", {{"SERVICEID", ""}}, "serviceid", V::Text("f")},
      {"env names the flag key", {}, "", {{"SERVICEID", "e"}}, "serviceid", V::Text("e")},
      {"file key in any case", {}, "SERVICEID: f\n", {}, "serviceid", V::Text("f")},
      // a number key with a default
      {"number default", {}, "", {}, "drivergrpc.port", V::Int(9224)},
      {"number from file", {}, "driverGrpc: {port: 1}\n", {}, "drivergrpc.port", V::Int(1)},
      {"number from env without file section", {}, "", {{"DRIVERGRPC.PORT", "2"}}, "drivergrpc.port", V::Text("2")},
      {"dotted file key", {}, "driverGrpc.port: 3\n", {}, "drivergrpc.port", V::Int(3)},
      // a duration
      {"duration default", {}, "", {}, "drivergrpc.waittime", V::Text("5s")},
      {"duration plain number in file", {}, "driverGrpc:\n  waitTime: 5\n", {}, "drivergrpc.waittime", V::Int(5)},
      {"duration from env", {}, "driverGrpc:\n  waitTime: 5\n", {{"DRIVERGRPC.WAITTIME", "1m"}},
       "drivergrpc.waittime", V::Text("1m")},
      // a list
      {"list default", {}, "", {}, "mq.kafka.brokers", V::MakeList({V::Text("kafka:9092")})},
      {"list from file", {}, "mq: {kafka: {brokers: [a, b]}}\n", {}, "mq.kafka.brokers",
       V::MakeList({V::Text("a"), V::Text("b")})},
      {"list from env", {}, "mq: {kafka: {brokers: [a, b]}}\n", {{"MQ.KAFKA.BROKERS", "x,y"}}, "mq.kafka.brokers",
       V::Text("x,y")},
      // a flag (true or false) that only the file defines
      {"file-only flag", {}, "pprof: {enable: false}\n", {}, "pprof.enable", V::Bool(false)},
      {"env over file-only flag", {}, "pprof: {enable: false}\n", {{"PPROF.ENABLE", "true"}}, "pprof.enable",
       V::Text("true")},
      // sections named in the environment
      {"section variable hides", {}, "", {{"DRIVERGRPC", "x"}}, "drivergrpc.port", std::nullopt},
      {"outer section variable hides", {}, "", {{"MQ", "x"}}, "mq.kafka.brokers", std::nullopt},
      {"inner section variable hides", {}, "", {{"MQ.KAFKA", "x"}}, "mq.kafka.brokers", std::nullopt},
      {"section variable hides the file too", {}, "driverGrpc: {port: 1}\n", {{"DRIVERGRPC", "x"}},
       "drivergrpc.port", std::nullopt},
      {"empty section variable hides nothing", {}, "", {{"DRIVERGRPC", ""}}, "drivergrpc.port", V::Int(9224)},
      {"section variable hides the key's own variable", {}, "", {{"DRIVERGRPC", "x"}, {"DRIVERGRPC.PORT", "7"}},
       "drivergrpc.port", std::nullopt},
      {"inner section variable hides the key's own variable", {}, "",
       {{"MQ.KAFKA", "x"}, {"MQ.KAFKA.BROKERS", "a:1"}}, "mq.kafka.brokers", std::nullopt},
      {"file null falls through", {}, "driverGrpc:\n  port:\n", {}, "drivergrpc.port", V::Int(9224)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSources src = Sources(c.args, c.file, c.env);
    std::vector<std::string> known = KnownKeys(src);
    // ChooseValue is meant for known keys, so each case first checks that its key is one of them.
    EXPECT_NE(std::find(known.begin(), known.end(), c.key), known.end());
    EXPECT_EQ(ChooseValue(src, c.key), c.want);
  }
}

// The four flag keys (config, groupid, project, serviceid) appear in every case, because BindFlags
// always binds them. File keys join the defaults' keys. A plain file value replaces every default
// key below it with a single key.
TEST(KnownKeys, WhatTheSourcesDefine) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"flags and defaults", "",
       {"config", "drivergrpc.health.retry", "drivergrpc.host", "drivergrpc.port", "drivergrpc.waittime", "groupid",
        "mq.kafka.brokers", "mq.type", "project", "serviceid"}},
      {"file keys join", "pprof: {enable: true}\ndriver: {id: a}\n",
       {"config", "driver.id", "drivergrpc.health.retry", "drivergrpc.host", "drivergrpc.port",
        "drivergrpc.waittime", "groupid", "mq.kafka.brokers", "mq.type", "pprof.enable", "project", "serviceid"}},
      {"a file value hides the defaults below it", "driverGrpc: 5\nmq: {kafka: []}\n",
       {"config", "drivergrpc", "groupid", "mq.kafka", "mq.type", "project", "serviceid"}},
      {"an empty section hides nothing", "driverGrpc:\n",
       {"config", "drivergrpc.health.retry", "drivergrpc.host", "drivergrpc.port", "drivergrpc.waittime", "groupid",
        "mq.kafka.brokers", "mq.type", "project", "serviceid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In "driverGrpc: 5", the value 5 turns the four drivergrpc.* defaults into a single
    // "drivergrpc" key. The empty list in "mq: {kafka: []}" is also a plain value, so it hides
    // mq.kafka.brokers while mq.type stays.
    EXPECT_EQ(KnownKeys(Sources({}, c.file, {})), c.want);
  }
}

// The environment is only consulted for keys that the flags, file or defaults define. So
// PPROF.ENABLE and DRIVER.ID add nothing to the merged tree.
TEST(KnownKeys, EnvironmentAloneAddsNoKey) {
  ConfigSources src = Sources({}, "", {{"PPROF.ENABLE", "true"}, {"DRIVER.ID", "d"}});
  V merged = MergeSources(src);
  EXPECT_EQ(merged.Find("pprof"), nullptr);
  EXPECT_EQ(merged.Find("driver"), nullptr);
}

// The tree is rebuilt from the dotted keys. "--serviceId s1" passes its value as a separate
// argument. MQ=hide removes every mq key, so the tree has no "mq" entry at all.
TEST(MergeSources, TreeOfChosenValues) {
  ConfigSources src = Sources({"--serviceId", "s1"}, "driverGrpc: {Host: h}\nextra: {deep: {x: 1}}\n",
                              {{"MQ", "hide"}, {"DRIVERGRPC.HEALTH.RETRY", "9"}});
  // The file's "Host" is lower-cased and beats the default host. The environment's retry stays the
  // text "9". The file-only "extra" section keeps its depth. config, groupid and project take
  // their flag defaults.
  V want = V::MakeMap({
      {"config", V::Text("./etc/")},
      {"drivergrpc", V::MakeMap({{"health", V::MakeMap({{"retry", V::Text("9")}})},
                                 {"host", V::Text("h")},
                                 {"port", V::Int(9224)},
                                 {"waittime", V::Text("5s")}})},
      {"extra", V::MakeMap({{"deep", V::MakeMap({{"x", V::Int(1)}})}})},
      {"groupid", V::Text("")},
      {"project", V::Text("default")},
      {"serviceid", V::Text("s1")},
  });
  EXPECT_EQ(MergeSources(src), want);
}

}  // namespace
}  // namespace camdrv::driver
