#pragma once
// A tree of configuration values as read from YAML, with the type of every
// plain scalar already resolved (null, flag, integer, float or text). Quoted
// scalars stay text, so `port: 0x10` is the number 16 and `port: "0x10"` the
// text "0x10": the decoder converts the two differently.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace camdrv::driver {

class ConfigValue {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kText, kList, kMap };
  using List = std::vector<ConfigValue>;
  using Entry = std::pair<std::string, ConfigValue>;
  using Map = std::vector<Entry>;  // document order, keys unique

  ConfigValue() = default;
  static ConfigValue Bool(bool b) { return ConfigValue(b); }
  static ConfigValue Int(int64_t i) { return ConfigValue(i); }
  static ConfigValue Uint(uint64_t u) { return ConfigValue(u); }
  static ConfigValue Float(double d) { return ConfigValue(d); }
  static ConfigValue Text(std::string s) { return ConfigValue(std::move(s)); }
  static ConfigValue MakeList(List items = {}) { return ConfigValue(std::move(items)); }
  static ConfigValue MakeMap(Map entries = {}) { return ConfigValue(std::move(entries)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsScalar() const { return kind() != Kind::kList && kind() != Kind::kMap; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const List& Items() const { return std::get<List>(v_); }
  List& Items() { return std::get<List>(v_); }
  const Map& Entries() const { return std::get<Map>(v_); }
  Map& Entries() { return std::get<Map>(v_); }

  // Map look-up by exact key; nullptr when absent or when this is no map.
  const ConfigValue* Find(std::string_view key) const;
  ConfigValue* Find(std::string_view key);
  // Replaces the entry of key, or appends one; this must be a map.
  ConfigValue& Set(std::string key, ConfigValue v);

  // Nodes in this tree, this one included.
  size_t NodeCount() const;

  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;

 private:
  template <class T>
  explicit ConfigValue(T v) : v_(std::move(v)) {}

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

// The name of a kind as error texts show it ("null", "bool", "int", "uint",
// "float", "string", "list", "map").
std::string_view KindName(ConfigValue::Kind k);

// A plain (unquoted, untagged) scalar resolved by the YAML 1.2 core schema:
// null (~, null, empty), true/false in three spellings, integers in decimal or
// with 0x / 0o / 0b, floats including .inf and .nan; anything else is text.
// Integers beyond int64 become unsigned, then float.
ConfigValue ResolvePlainScalar(std::string_view s);

// Text of a number as a decimal without exponent, with the fewest digits that
// read back as the same double ("1.5", "100000000000000000000", "NaN", "+Inf").
std::string FormatFloatPlain(double d);

struct YamlParse {
  ConfigValue value;   // the first document; null for a stream without one
  std::string error;   // "line L, column C: detail" when the text is no valid YAML
  bool ok() const { return error.empty(); }
};

// Reads the first YAML document of text. Aliases are expanded; a document that
// would expand beyond kMaxYamlNodes nodes or nest deeper than kMaxYamlDepth is
// refused, as is a mapping that repeats a key or uses a collection as a key.
inline constexpr size_t kMaxYamlNodes = 100000;
inline constexpr size_t kMaxYamlDepth = 200;
YamlParse ParseYaml(std::string_view text);

}  // namespace camdrv::driver
