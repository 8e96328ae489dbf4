/*
 * Turns YAML text into a ConfigValue tree, and supports the tree's map look-ups, node counting and
 * scalar formatting. ParseYaml passes yaml-cpp's events for the first document to TreeBuilder.
 * TreeBuilder keeps a stack of open collections, resolves each scalar by the core schema or its
 * core tag, and places each finished node into its parent or as the root. Anchored nodes are
 * copied once they are complete, and each alias inserts another copy, so every node created,
 * copies included, is charged against kMaxYamlNodes. The first fault, whether from the builder or
 * thrown by the parser, becomes the returned error text.
 */
#include "driver/config/config_value.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>

#include "base/numparse.h"

namespace camdrv::driver {

// Scans entries in document order and returns the first exact byte match. A non-map, null
// included, yields nullptr before reaching Entries(), whose std::get would throw.
const ConfigValue* ConfigValue::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const Entry& e : Entries()) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

ConfigValue* ConfigValue::Find(std::string_view key) {
  // The cast only removes the const that the call itself added, because this object is non-const
  // here.
  return const_cast<ConfigValue*>(static_cast<const ConfigValue*>(this)->Find(key));
}

// Keeps keys unique: an existing key keeps its position and takes the new value, and a new key
// goes at the end. On a non-map, Find gives nullptr and Entries() then throws
// std::bad_variant_access.
ConfigValue& ConfigValue::Set(std::string key, ConfigValue v) {
  if (ConfigValue* old = Find(key)) {
    *old = std::move(v);
    return *old;
  }
  Entries().emplace_back(std::move(key), std::move(v));
  return Entries().back().second;
}

// Counts one for this node plus the counts of all items or map values; keys are not counted.
// Example: {a: [1, 2]} gives 1 + (1 + 1 + 1) = 4.
size_t ConfigValue::NodeCount() const {
  size_t n = 1;
  if (IsList()) {
    for (const ConfigValue& v : Items()) n += v.NodeCount();
  } else if (IsMap()) {
    for (const Entry& e : Entries()) n += e.second.NodeCount();
  }
  return n;
}

std::string_view KindName(ConfigValue::Kind k) {
  switch (k) {
    case ConfigValue::Kind::kNull: return "null";
    case ConfigValue::Kind::kBool: return "bool";
    case ConfigValue::Kind::kInt: return "int";
    case ConfigValue::Kind::kUint: return "uint";
    case ConfigValue::Kind::kFloat: return "float";
    case ConfigValue::Kind::kText: return "string";
    case ConfigValue::Kind::kList: return "list";
    case ConfigValue::Kind::kMap: return "map";
  }
  return "?";
}

namespace {

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  // Scans once, in order: sign, integer digits, optional fraction, optional exponent. It accepts
  // only if the whole string was used, so "1." and ".5" pass while "1e" and "10s" fail.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit must appear on one side of the point, so "." or a lone sign stays text.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod needs a NUL-terminated string, which a string_view does not guarantee, hence the copy.
double ParseDouble(std::string_view s) {
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);  // overflow gives ±inf, underflow 0, as wanted
}

}  // namespace

ConfigValue ResolvePlainScalar(std::string_view s) {
  // Only these exact spellings count, so "tRUE", "yes" and "on" fall through to text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ConfigValue();
  if (s == "true" || s == "True" || s == "TRUE") return ConfigValue::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigValue::Bool(false);

  // An integer literal: optional sign, then decimal digits or a lower-case 0x / 0o / 0b prefix.
  std::string_view digits = s;
  // digits loses its sign while s keeps it; the float paths below parse s, and the .inf check uses
  // digits.
  const bool neg = base::TakeSign(&digits);
  const base::PrefixedUint n = base::ParsePrefixedUint(digits, base::PrefixCase::kLower);
  // Any status but kSyntax means the text has integer shape. kOk means the magnitude fit in 64
  // bits; other statuses go to the base check below.
  if (n.status != base::ParseStatus::kSyntax) {
    const uint64_t mag = n.value;
    if (n.status == base::ParseStatus::kOk) {
      if (!neg && mag <= static_cast<uint64_t>(INT64_MAX)) return ConfigValue::Int(static_cast<int64_t>(mag));
      // A minus allows one more than INT64_MAX. For "-9223372036854775808", mag is 2^63, which
      // cannot be negated as int64, so INT64_MIN is given directly.
      if (neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return ConfigValue::Int(mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                             : -static_cast<int64_t>(mag));
      }
      // Positive values above INT64_MAX become Uint. A negative magnitude beyond 2^63, such as
      // "-9223372036854775809", falls through to the float branch.
      if (!neg) return ConfigValue::Uint(mag);
    }
    // Too large for 64 bits: a decimal still reads as a float, other bases stay text.
    if (n.base == 10) return ConfigValue::Float(ParseDouble(s));
    return ConfigValue::Text(std::string(s));
  }
  // Integers were taken above, so only forms with a point or an exponent reach this branch.
  if (IsCoreFloat(s)) return ConfigValue::Float(ParseDouble(s));
  // .inf takes its sign from TakeSign, but .nan is compared on s, so a signed ".nan" stays text.
  if (digits == ".inf" || digits == ".Inf" || digits == ".INF") {
    return ConfigValue::Float(neg ? -HUGE_VAL : HUGE_VAL);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ConfigValue::Float(std::nan(""));
  return ConfigValue::Text(std::string(s));
}

std::string FormatFloatPlain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific format with no precision writes the shortest digits that read back as the same
  // double, so the rest of the function only moves the decimal point.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+02"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits "1.23456789e+05" into the digits 123456789 and exp 5.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... stand for d0.d1d2... × 10^exp
  int point = exp + 1;  // digits before the decimal point
  // Traces: 1e-7 gives point -6, so "0." then six zeros then "1". 1e21 gives point 22, so "1" then
  // 21 zeros. 123456.789 gives point 6 inside nine digits, so "123456.789".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

// Core tags arrive expanded, so "!!int" is this prefix followed by "int".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Gives the key text when a key comes from an alias and no written text exists; an aliased 0x10
// key therefore becomes "16". Collections give the empty string.
std::string ScalarText(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kNull: return "";
    case ConfigValue::Kind::kBool: return v.AsBool() ? "true" : "false";
    case ConfigValue::Kind::kInt: return std::to_string(v.AsInt());
    case ConfigValue::Kind::kUint: return std::to_string(v.AsUint());
    case ConfigValue::Kind::kFloat: return FormatFloatPlain(v.AsFloat());
    case ConfigValue::Kind::kText: return v.AsText();
    default: return "";
  }
}

// yaml-cpp marks are zero-based, and the message shows them one-based.
std::string Where(const YAML::Mark& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Builds the tree from the parser's events. The first fault is kept and every
// later event ignored; the parser is still driven to the end of the document.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::string error;
  // Stays null when the document has no content.
  ConfigValue root;
  bool have_root = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(mark, ConfigValue(), anchor, true, "");
  }

  // anchors_ holds only completed nodes, so an alias inside its own anchored collection fails. The
  // copy is added with anchor 0, so it is not re-registered, and Add charges its whole tree.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!error.empty()) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return Fail(mark, "alias refers to a node that is not complete");
    Add(mark, it->second, 0, it->second.IsScalar(), ScalarText(it->second));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!error.empty()) return;
    ConfigValue v;
    // "?" is the tag of a plain untagged scalar, and only these are resolved by the core schema.
    if (tag == "?") {
      v = ResolvePlainScalar(value);
    } else if (tag.rfind(kCoreTagPrefix, 0) == 0) {
      std::string_view type = std::string_view(tag).substr(kCoreTagPrefix.size());
      // A core tag requires the text to resolve to that kind, or parsing fails. Example: "!!float
      // 3" resolves to Int 3 and is read again as 3.0, while "!!int x" fails.
      ConfigValue resolved = ResolvePlainScalar(value);
      using K = ConfigValue::Kind;
      if (type == "str") {
        v = ConfigValue::Text(value);
      } else if (type == "null" && resolved.IsNull()) {
        v = resolved;
      } else if (type == "bool" && resolved.kind() == K::kBool) {
        v = resolved;
      } else if (type == "int" && (resolved.kind() == K::kInt || resolved.kind() == K::kUint)) {
        v = resolved;
      } else if (type == "float" && (resolved.kind() == K::kFloat || resolved.kind() == K::kInt ||
                                     resolved.kind() == K::kUint)) {
        v = resolved.kind() == K::kFloat ? resolved : ConfigValue::Float(ParseDouble(value));
      } else if (type == "null" || type == "bool" || type == "int" || type == "float") {
        return Fail(mark, "cannot read \"" + value + "\" as !!" + std::string(type));
      } else {
        v = ConfigValue::Text(value);
      }
    } else {
      v = ConfigValue::Text(value);  // quoted, block or locally tagged: text as written
    }
    // The written text, not the resolved value, serves as key text, so "1" and "01" are different
    // keys.
    Add(mark, std::move(v), anchor, true, value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, ConfigValue::MakeList(), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, ConfigValue::MakeMap(), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One open collection: its partial node and anchor, and for a map the pending key plus each key
  // seen with where it first appeared.
  struct Frame {
    ConfigValue node;
    YAML::anchor_t anchor = 0;
    bool have_key = false;
    std::string key;
    std::map<std::string, YAML::Mark> key_marks;  // duplicate-key check
  };

  void Fail(const YAML::Mark& mark, std::string detail) {
    if (error.empty()) error = Where(mark) + ": " + detail;
  }

  // Keeps a running total for the whole document, anchor copies and aliases included, and fails
  // once it passes kMaxYamlNodes.
  bool Budget(const YAML::Mark& mark, size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxYamlNodes) {
      Fail(mark, "the document expands to more than " + std::to_string(kMaxYamlNodes) + " nodes");
      return false;
    }
    return true;
  }

  // A collection opened where a map expects a key would itself be a key, which is refused. Its
  // mark goes on marks_ beside stack_ so Close can report where it began.
  void Open(const YAML::Mark& mark, ConfigValue node, YAML::anchor_t anchor) {
    if (!error.empty()) return;
    if (!stack_.empty() && stack_.back().node.IsMap() && !stack_.back().have_key) {
      return Fail(mark, "a mapping key must be a scalar");
    }
    if (stack_.size() >= kMaxYamlDepth) {
      return Fail(mark, "nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }
    if (!Budget(mark, 1)) return;
    Frame f;
    f.node = std::move(node);
    f.anchor = anchor;
    stack_.push_back(std::move(f));
    marks_.push_back(mark);
  }

  void Close() {
    // An Open that failed has set error, so this return also keeps Close from popping a frame it
    // never pushed.
    if (!error.empty()) return;
    Frame f = std::move(stack_.back());
    YAML::Mark mark = marks_.back();
    stack_.pop_back();
    marks_.pop_back();
    if (f.node.IsMap() && f.have_key) return Fail(mark, "mapping ends after a key");
    Place(mark, std::move(f.node), f.anchor);
  }

  // A finished node: a key, or a value for the open collection, or the root.
  void Add(const YAML::Mark& mark, ConfigValue v, YAML::anchor_t anchor, bool scalar,
           const std::string& text) {
    if (!error.empty()) return;
    if (!Budget(mark, v.IsScalar() ? 1 : v.NodeCount())) return;
    // With no pending key in a map, the node is a key. It is stored as text, checked for repeats
    // and remembered if anchored, and only enters the map once Place receives its value.
    if (!stack_.empty() && stack_.back().node.IsMap() && !stack_.back().have_key) {
      if (!scalar) return Fail(mark, "a mapping key must be a scalar");
      Frame& f = stack_.back();
      auto [it, fresh] = f.key_marks.emplace(text, mark);
      if (!fresh) {
        return Fail(mark, "mapping key \"" + text + "\" already defined at line " +
                              std::to_string(it->second.line + 1));
      }
      f.key = text;
      f.have_key = true;
      Remember(mark, anchor, v);
      return;
    }
    Place(mark, std::move(v), anchor);
  }

  void Remember(const YAML::Mark& mark, YAML::anchor_t anchor, const ConfigValue& v) {
    // The kept copy counts too, or nested anchors could multiply memory unseen.
    if (anchor != 0 && Budget(mark, v.NodeCount())) anchors_[anchor] = v;
  }

  // Remember runs first so the anchor is available to later aliases; if its budget check fails,
  // the error check stops placement.
  void Place(const YAML::Mark& mark, ConfigValue v, YAML::anchor_t anchor) {
    Remember(mark, anchor, v);
    if (!error.empty()) return;
    if (stack_.empty()) {
      root = std::move(v);
      have_root = true;
      return;
    }
    Frame& f = stack_.back();
    if (f.node.IsList()) {
      f.node.Items().push_back(std::move(v));
    } else {
      // Moves the pending key into the entry and clears it for the next key; entries keep document
      // order.
      f.node.Entries().emplace_back(std::move(f.key), std::move(v));
      f.key.clear();
      f.have_key = false;
    }
  }

  std::vector<Frame> stack_;
  std::vector<YAML::Mark> marks_;
  // Completed anchored nodes by anchor id. A later anchor with the same id replaces the earlier
  // copy.
  std::map<YAML::anchor_t, ConfigValue> anchors_;
  size_t nodes_ = 0;
};

}  // namespace

YamlParse ParseYaml(std::string_view text) {
  YamlParse out;
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // Only the first document builds the tree. An empty stream leaves root null and the result ok.
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    // Parser exceptions carry a mark, so their text matches the builder's "line L, column C:
    // detail" form.
    out.error = Where(e.mark) + ": " + e.msg;
    return out;
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }
  // A builder fault discards any partial tree.
  if (!builder.error.empty()) {
    out.error = builder.error;
    return out;
  }
  out.value = std::move(builder.root);
  return out;
}

}  // namespace camdrv::driver
