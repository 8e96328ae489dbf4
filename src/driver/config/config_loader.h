#pragma once
// The configuration loader: finds and reads the file, and chooses every key's
// value among the flags, the environment, the file and the defaults.
//
// Keys are dotted paths, lower-cased ("drivergrpc.health.requesttime"). The
// known keys are those that the flags, the file and the defaults define; only
// they are looked up in the environment. A key's value, highest first:
//   1. its flag, when given on the command line (even with an empty value);
//   2. the environment variable named by the key in upper case, dots kept
//      (DRIVERGRPC.WAITTIME), when set and not empty; a non-empty variable
//      named after an enclosing section (DRIVERGRPC) hides the key instead;
//   3. the file; 4. the defaults; 5. its flag's default.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config/config_value.h"
#include "driver/config/flags.h"

namespace camdrv::driver {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnvironment();

// The folder text of the `config` flag made usable: a leading "$HOME" becomes
// the home folder, other $NAME / ${NAME} references their variable's value,
// and a relative result is taken from cwd and cleaned ("/a/b/../c/" is "/a/c").
// An empty text gives an empty result (no folder to search).
std::string ResolveConfigFolder(std::string_view text, const EnvLookup& env, std::string_view cwd);

// The base name and the extensions tried, in order, before the bare base name.
inline constexpr std::string_view kConfigBaseName = "config";
const std::vector<std::string>& ConfigExtensions();

struct FileSearch {
  std::string path;   // the file found
  std::string error;  // `Config File "config" Not Found in "[/a/etc]"` when none exists
  bool ok() const { return error.empty(); }
};

// Looks in each folder for config.<ext> and then the bare "config"; a folder
// that carries one of these names does not count as the file.
FileSearch FindConfigFile(const std::vector<std::string>& folders);

struct FileRead {
  ConfigValue tree;   // a map with lower-cased keys
  std::string error;  // "open <path>: <reason>" or "While parsing config: <detail>"
  bool ok() const { return error.empty(); }
};

// Reads path as YAML whatever its extension. The document must be a mapping
// (an empty document is an empty one).
FileRead ReadConfigFile(const std::string& path);
// The same for text already in memory.
FileRead ParseConfigText(std::string_view text);

// Lower-cases every mapping key, also inside lists. When two keys of one
// mapping differ only in letter case, the later one wins.
ConfigValue LowerKeys(ConfigValue v);

// ASCII case mapping of keys and variable names.
std::string LowerKey(std::string_view s);
std::string UpperKey(std::string_view s);

// The flags bound to keys of the same (lower-cased) names.
struct BoundFlag {
  std::string key;
  std::string value;
  bool given = false;
};
std::vector<BoundFlag> BindFlags(const FlagParse& parse);

struct ConfigSources {
  std::vector<BoundFlag> flags;
  EnvLookup env;
  ConfigValue file = ConfigValue::MakeMap();      // lower-cased keys
  ConfigValue defaults = ConfigValue::MakeMap();  // lower-cased keys
};

// The known keys, sorted. A key that is a plain value in a higher source hides
// the keys below it in lower ones (a file holding `driverGrpc: 5` hides the
// driverGrpc defaults). A null in the file holds no value and hides nothing.
std::vector<std::string> KnownKeys(const ConfigSources& src);

// The value chosen for one known key, or nullopt when no source gives one.
std::optional<ConfigValue> ChooseValue(const ConfigSources& src, const std::string& key);

// The tree of the chosen values of all known keys.
ConfigValue MergeSources(const ConfigSources& src);

}  // namespace camdrv::driver
