/*
 * Builds the merged configuration tree from command-line flags, environment variables, a config
 * file and defaults. Folder texts are resolved with $HOME and variable expansion, FindConfigFile
 * picks the first matching file, and ReadConfigFile parses it as YAML with all keys lower-cased.
 * KnownKeys gathers every dotted key that the flags, file and defaults define, and ChooseValue
 * picks one value per key by a fixed precedence. MergeSources rebuilds a nested map from those
 * choices for the decoder.
 */
#include "driver/config/config_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace camdrv::driver {

namespace fs = std::filesystem;

// An unset variable yields nullopt, while a set but empty one yields "".
EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// ASCII-only; flag names and file keys both pass through it, so they compare equal regardless of
// case.
std::string LowerKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds environment variable names from dotted keys, for example "drivergrpc.port" gives
// "DRIVERGRPC.PORT".
std::string UpperKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Special names are one character long, either one of *#$@!?- or a digit, so "$1" reads the
// variable "1".
bool IsSpecialVar(char c) {
  return std::strchr("*#$@!?-", c) != nullptr || (c >= '0' && c <= '9');
}

// A missing lookup function or an unset variable expands to empty text.
std::string Getenv(const EnvLookup& env, const std::string& name) {
  if (!env) return "";
  return env(name).value_or("");
}

// $NAME, ${NAME} and the one-character special names; "${" without its brace
// and "${}" are dropped, a "$" followed by nothing usable is kept.
std::string ExpandEnv(std::string_view s, const EnvLookup& env) {
  std::string out;
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" as the last character has nothing to expand and is copied.
    if (s[j] != '$' || j + 1 >= s.size()) {
      out += s[j];
      continue;
    }
    std::string_view rest = s.substr(j + 1);
    std::string name;
    size_t width = 0;
    if (rest[0] == '{') {
      // Handles the braced special form, such as "${#}", where the character is directly followed
      // by the brace.
      if (rest.size() > 2 && IsSpecialVar(rest[1]) && rest[2] == '}') {
        name = std::string(rest.substr(1, 1));
        width = 3;
      } else {
        // The name runs to the first "}": for "${HOME}x", rest is "{HOME}x", close is 5 and width
        // is 6.
        size_t close = rest.find('}');
        if (close == std::string_view::npos) {
          width = 1;  // bad syntax: "${" is eaten
        } else if (close == 1) {
          width = 2;  // "${}" is eaten
        } else {
          name = std::string(rest.substr(1, close - 1));
          width = close + 1;
        }
      }
    } else if (IsSpecialVar(rest[0])) {
      name = std::string(rest.substr(0, 1));
      width = 1;
    } else {
      while (width < rest.size() && IsNameChar(rest[width])) ++width;
      name = std::string(rest.substr(0, width));
      // "$" followed by a non-name character, as in "$/", keeps the "$" and goes on with the next
      // character.
      if (name.empty()) {
        out += '$';
        continue;
      }
    }
    if (!name.empty()) out += Getenv(env, name);
    // width counts characters after the "$"; the loop's ++j then steps past the last of them.
    j += width;
  }
  return out;
}

// Normalizes "." and ".." segments lexically without touching the filesystem, then drops trailing
// slashes other than a lone root "/".
std::string Clean(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

std::string ResolveConfigFolder(std::string_view text, const EnvLookup& env, std::string_view cwd) {
  if (text.empty()) return "";
  std::string in(text);
  // Only a leading $HOME is replaced here, and substr(5) keeps the "/..." that followed. So
  // "$HOME/cfg" with HOME=/root becomes "/root/cfg" before ExpandEnv runs.
  if (in == "$HOME" || in.rfind("$HOME/", 0) == 0) in = Getenv(env, "HOME") + in.substr(5);
  in = ExpandEnv(in, env);
  if (!in.empty() && in[0] == '/') return Clean(in);
  // Relative results are anchored at cwd, so "conf/../x" under "/srv" becomes "/srv/x".
  return Clean(std::string(cwd) + "/" + in);
}

// Order matters: FindConfigFile tries extensions in this order, so json wins over yaml in the same
// folder.
const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> exts = {"json", "toml", "yaml", "yml",    "properties",
                                                "props", "prop", "hcl",  "tfvars", "dotenv",
                                                "env",  "ini"};
  return exts;
}

namespace {

// An error from status counts as absent, and directories never match.
bool IsFile(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Escapes only quotes and backslashes, unlike the decoder's quoting of control bytes.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Folders are searched in order, and within each one every extension is tried before the bare base
// name. The first existing file ends the search; on failure the message lists all folders
// space-separated in brackets.
FileSearch FindConfigFile(const std::vector<std::string>& folders) {
  FileSearch out;
  for (const std::string& dir : folders) {
    for (const std::string& ext : ConfigExtensions()) {
      std::string p = (fs::path(dir) / (std::string(kConfigBaseName) + "." + ext)).string();
      if (IsFile(p)) {
        out.path = p;
        return out;
      }
    }
    std::string p = (fs::path(dir) / std::string(kConfigBaseName)).string();
    if (IsFile(p)) {
      out.path = p;
      return out;
    }
  }
  std::string list = "[";
  for (size_t i = 0; i < folders.size(); ++i) list += (i ? " " : "") + folders[i];
  list += "]";
  out.error = "Config File " + GoQuote(kConfigBaseName) + " Not Found in " + GoQuote(list);
  return out;
}

// Lowers keys in nested maps and lists alike. Map entries are re-inserted through Set into a fresh
// map, so spellings that differ only in case are set under the same key.
ConfigValue LowerKeys(ConfigValue v) {
  if (v.IsList()) {
    for (ConfigValue& item : v.Items()) item = LowerKeys(std::move(item));
  } else if (v.IsMap()) {
    ConfigValue out = ConfigValue::MakeMap();
    for (ConfigValue::Entry& e : v.Entries()) out.Set(LowerKey(e.first), LowerKeys(std::move(e.second)));
    return out;
  }
  return v;
}

FileRead ParseConfigText(std::string_view text) {
  FileRead out;
  YamlParse doc = ParseYaml(text);
  if (!doc.ok()) {
    out.error = "While parsing config: " + doc.error;
    return out;
  }
  // An empty document counts as an empty map rather than an error; any other non-map top level is
  // rejected.
  if (doc.value.IsNull()) {
    out.tree = ConfigValue::MakeMap();
    return out;
  }
  if (!doc.value.IsMap()) {
    out.error = "While parsing config: the document is a " +
                std::string(KindName(doc.value.kind())) + ", not a mapping of keys";
    return out;
  }
  out.tree = LowerKeys(std::move(doc.value));
  return out;
}

FileRead ReadConfigFile(const std::string& path) {
  // Opened in binary mode so the parser sees the bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    FileRead out;
    out.error = "open " + path + ": " + std::strerror(errno);
    return out;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() separates a read failure from the normal end of file.
  if (in.bad()) {
    FileRead out;
    out.error = "read " + path + ": " + std::strerror(errno);
    return out;
  }
  return ParseConfigText(buf.str());
}

// Flag names are lowered to match file keys; value and given are copied over as they are.
std::vector<BoundFlag> BindFlags(const FlagParse& parse) {
  std::vector<BoundFlag> out;
  for (const FlagParse::Value& v : parse.values) out.push_back({LowerKey(v.name), v.value, v.given});
  return out;
}

namespace {

// Splits at every dot, so "a.b" gives {"a","b"} and "" gives {""}.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    out.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Joins path[from, to) with dots; to is exclusive.
std::string JoinKey(const std::vector<std::string>& path, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += path[i];
  }
  return out;
}

// Finds path[from..] below m, also where the file itself spells a dotted key
// ("driverGrpc.port: 1"): the longest matching prefix is tried first.
const ConfigValue* Search(const ConfigValue& m, const std::vector<std::string>& path, size_t from) {
  if (!m.IsMap()) return nullptr;
  // Longest prefix first: for ["drivergrpc","port"] it tries "drivergrpc.port" at m before
  // descending into "drivergrpc". A longer match whose subtree fails falls through to the next
  // shorter one.
  for (size_t i = path.size(); i > from; --i) {
    const ConfigValue* next = m.Find(JoinKey(path, from, i));
    if (next == nullptr) continue;
    if (i == path.size()) return next;
    if (const ConfigValue* v = Search(*next, path, i)) return v;
  }
  return nullptr;
}

const ConfigValue* Lookup(const ConfigValue& tree, const std::string& key) {
  const ConfigValue* v = Search(tree, SplitKey(key), 0);
  // A null value counts as absent, so lower sources can fill the key.
  return (v != nullptr && !v->IsNull()) ? v : nullptr;
}

// Collects dotted leaf keys across sources. A scalar, list or flag at a key hides deeper keys from
// sources flattened later, so a file's "a: 1" keeps the defaults' "a.b" out of the set.
struct KeySet {
  std::set<std::string> keys;
  std::set<std::string> hiding;  // keys whose value hides the keys below them

  // Checks every strict prefix: "a.b.c" is hidden if "a" or "a.b" is hiding.
  bool Hidden(const std::string& key) const {
    std::vector<std::string> path = SplitKey(key);
    for (size_t i = 1; i < path.size(); ++i) {
      if (hiding.count(JoinKey(path, 0, i))) return true;
    }
    return false;
  }

  void Flatten(const ConfigValue& m, const std::string& prefix, std::set<std::string>* nulls) {
    for (const ConfigValue::Entry& e : m.Entries()) {
      std::string key = prefix.empty() ? e.first : prefix + "." + e.first;
      if (Hidden(key)) continue;
      if (e.second.IsMap()) {
        Flatten(e.second, key, nulls);
      } else if (e.second.IsNull()) {
        // A null is noted only when its key is new, and it does not hide deeper keys.
        if (!keys.count(key)) nulls->insert(key);
        keys.insert(key);
      } else {
        keys.insert(key);
        hiding.insert(key);
      }
    }
  }
};

}  // namespace

std::vector<std::string> KnownKeys(const ConfigSources& src) {
  KeySet set;
  std::set<std::string> nulls;
  for (const BoundFlag& f : src.flags) {
    set.keys.insert(f.key);
    set.hiding.insert(f.key);
  }
  // Flags come first, then the file, then defaults; this order decides whose scalar hides another
  // source's nested keys.
  if (src.file.IsMap()) set.Flatten(src.file, "", &nulls);
  if (src.defaults.IsMap()) set.Flatten(src.defaults, "", &nulls);
  // An empty section written as `driverGrpc:` is no key of its own when keys
  // below it are known: it must not shadow them.
  for (const std::string& n : nulls) {
    std::string below = n + ".";
    // The set is sorted, so lower_bound on "n." lands on the first key starting with it, if there
    // is one.
    auto it = set.keys.lower_bound(below);
    if (it != set.keys.end() && it->compare(0, below.size(), below) == 0) {
      set.keys.erase(n);
    }
  }
  return {set.keys.begin(), set.keys.end()};
}

// Precedence: a given flag, then the environment, then the file, then defaults, then the flag's
// default value.
std::optional<ConfigValue> ChooseValue(const ConfigSources& src, const std::string& key) {
  const BoundFlag* flag = nullptr;
  // When several flags bind the same key, the last one counts.
  for (const BoundFlag& f : src.flags) {
    if (f.key == key) flag = &f;
  }
  if (flag != nullptr && flag->given) return ConfigValue::Text(flag->value);

  if (src.env) {
    // A section's variable hides every key below it, the key's own variable
    // included: DRIVERGRPC=x leaves driverGrpc.port without a value even
    // beside DRIVERGRPC.PORT=7.
    std::vector<std::string> path = SplitKey(key);
    for (size_t i = 1; i < path.size(); ++i) {
      std::optional<std::string> v = src.env(UpperKey(JoinKey(path, 0, i)));
      // Empty variables count as unset, both here and for the key's own variable below.
      if (v && !v->empty()) return std::nullopt;
    }
    if (std::optional<std::string> v = src.env(UpperKey(key)); v && !v->empty()) {
      return ConfigValue::Text(*v);
    }
  }
  if (const ConfigValue* v = Lookup(src.file, key)) return *v;
  if (const ConfigValue* v = Lookup(src.defaults, key)) return *v;
  // The flag's value is used even when it was not given, but only after every other source came up
  // empty.
  if (flag != nullptr) return ConfigValue::Text(flag->value);
  return std::nullopt;
}

// Keys are visited in sorted order, and each chosen value is placed by walking its dotted path and
// creating maps on the way.
ConfigValue MergeSources(const ConfigSources& src) {
  ConfigValue root = ConfigValue::MakeMap();
  for (const std::string& key : KnownKeys(src)) {
    std::optional<ConfigValue> v = ChooseValue(src, key);
    if (!v) continue;
    std::vector<std::string> path = SplitKey(key);
    ConfigValue* node = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      ConfigValue* child = node->Find(path[i]);
      // A missing or non-map intermediate is replaced with a fresh map, so deeper keys still get a
      // place.
      if (child == nullptr || !child->IsMap()) child = &node->Set(path[i], ConfigValue::MakeMap());
      node = child;
    }
    node->Set(path.back(), std::move(*v));
  }
  return root;
}

}  // namespace camdrv::driver
