/*
 * Tests the command-line flag parser with the flags ProcessFlags defines. It covers parsed values
 * and defaults, which flags count as given, the exact error text for each kind of bad input, the
 * usage listing, and how a failure's text is split between standard error and standard output.
 */
#include "driver/config/flags.h"

#include <gtest/gtest.h>

namespace camdrv::driver {
namespace {

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  std::string project, serviceId, groupId, config;
  std::vector<std::string> given;
};

TEST(ParseFlags, ValuesDefaultsAndGiven) {
  // Defaults are project "default" and config "./etc/". A value is taken from the next argument
  // even when that argument starts with dashes. Only the first '=' splits name from value. Plain
  // arguments are skipped, and everything after "--" is ignored. A repeated flag keeps its last
  // value but is listed once as given.
  const FlagCase cases[] = {
      {"no arguments", {}, "default", "", "", "./etc/", {}},
      {"equals form", {"--project=p1", "--serviceId=s1"}, "p1", "s1", "", "./etc/", {"project", "serviceId"}},
      {"next argument form", {"--groupId", "g1", "--config", "/tmp/x"}, "default", "", "g1", "/tmp/x",
       {"groupId", "config"}},
      {"empty value counts as given", {"--project="}, "", "", "", "./etc/", {"project"}},
      {"value that looks like a flag", {"--project", "--serviceId=x"}, "--serviceId=x", "", "", "./etc/",
       {"project"}},
      {"value with equals sign", {"--groupId=a=b"}, "default", "", "a=b", "./etc/", {"groupId"}},
      {"plain arguments anywhere", {"run", "--project=p", "-", "x"}, "p", "", "", "./etc/", {"project"}},
      {"double dash ends options", {"--", "--bogus", "--project=p"}, "default", "", "", "./etc/", {}},
      {"last one wins", {"--project=a", "--project=b"}, "b", "", "", "./etc/", {"project"}},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlagParse p = ParseFlags(ProcessFlags(), c.args);
    ASSERT_TRUE(p.ok()) << p.error;
    // Find is dereferenced unchecked, so each of the four names must be present in the result even
    // when not given.
    EXPECT_EQ(p.Find("project")->value, c.project);
    EXPECT_EQ(p.Find("serviceId")->value, c.serviceId);
    EXPECT_EQ(p.Find("groupId")->value, c.groupId);
    EXPECT_EQ(p.Find("config")->value, c.config);
    std::vector<std::string> given;
    for (const auto& v : p.values) {
      if (v.given) given.push_back(v.name);
    }
    std::vector<std::string> want = c.given;
    std::sort(want.begin(), want.end());
    // Both lists are sorted so the check does not depend on the order of p.values.
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, want);
  }
}

// Every failure leaves ok() false. help is true only for -h or --help, whose error is
// kHelpRequested, and it wins even over an unknown flag that follows. A single-dash argument is
// read as shorthand, and the message names its first letter.
TEST(ParseFlags, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool help;
  } cases[] = {
      {{"--bogus=1"}, "unknown flag: --bogus", false},
      {{"--serviceid=s"}, "unknown flag: --serviceid", false},  // names are case-sensitive
      {{"-project=p"}, "unknown shorthand flag: 'p' in -project=p", false},
      {{"--project"}, "flag needs an argument: --project", false},
      {{"---x"}, "bad flag syntax: ---x", false},
      {{"--=x"}, "bad flag syntax: --=x", false},
      {{"--help"}, std::string(kHelpRequested), true},
      {{"-h"}, std::string(kHelpRequested), true},
      {{"--project=p", "-h", "--bogus"}, std::string(kHelpRequested), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagParse p = ParseFlags(ProcessFlags(), c.args);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.help, c.help);
  }
}

// Flags are sorted by name and columns are padded. A (default ...) suffix appears only for a
// non-empty default.
TEST(FlagUsage, ListsEveryFlagSortedWithDefaults) {
  EXPECT_EQ(FlagUsage("camera-driver", ProcessFlags()),
            "Usage of camera-driver:\n"
            "      --config string      配置文件 (default \"./etc/\")\n"
            "      --groupId string     组id\n"
            "      --project string     项目id (default \"default\")\n"
            "      --serviceId string   服务id\n");
}

// An ordinary error puts the message then the usage on standard error, and the message alone on
// standard output. Help puts only the usage on standard error and kHelpRequested on standard
// output.
TEST(FlagFailure, ErrorGoesBeforeUsageAndAgainOnStdout) {
  const std::string usage = FlagUsage("prog", ProcessFlags());
  FlagFailureOutput bad = FlagFailure("prog", ProcessFlags(), ParseFlags(ProcessFlags(), {"--x"}));
  EXPECT_EQ(bad.stderr_text, "unknown flag: --x\n" + usage);
  EXPECT_EQ(bad.stdout_text, "unknown flag: --x\n");
  FlagFailureOutput help = FlagFailure("prog", ProcessFlags(), ParseFlags(ProcessFlags(), {"-h"}));
  EXPECT_EQ(help.stderr_text, usage);
  EXPECT_EQ(help.stdout_text, std::string(kHelpRequested) + "\n");
}

}  // namespace
}  // namespace camdrv::driver
