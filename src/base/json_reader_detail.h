#pragma once
// Internal to the JSON reader (json_reader.h): the parsed document, and the binding
// of its nodes to C++ values that Unmarshal's template runs (the parsing itself and
// the number and text readings are in json_reader.cpp).
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fmt_detail.h"
#include "base/record.h"
#include "base/type_traits.h"
#include "base/value.h"

namespace camdrv::base::json::detail {

enum class NodeType : uint8_t { Null, False, True, Number, String, Array, Object };

// One value of a parsed document, in a flat pre-order array: a container is
// followed by its elements (objects: a String node for each key, then the
// member's value). `end` is the index just past the node and its contents.
struct Node {
  NodeType type;
  uint32_t end;
  uint32_t count;  // elements or members of a container
  uint32_t off;    // text of String and Number nodes, in the arena
  uint32_t len;
};

struct Document {
  std::vector<Node> nodes;
  std::string arena;
  std::string_view Text(const Node& n) const { return std::string_view(arena.data() + n.off, n.len); }
  std::string_view Text(uint32_t i) const { return Text(nodes[i]); }
};

// Parses doc into *out; fails with the platform's syntax error text.
Error Parse(std::string_view doc, Document* out);
// The platform scanner's verdict on doc: empty when well-formed, else its syntax error.
Error CheckValid(std::string_view doc);

// Key matching without regard to letter case (simple Unicode case folding).
std::string FoldKey(std::string_view key);

// Number texts by the platform's rules; false for a syntax or range failure.
bool ParseInt64(std::string_view s, int64_t* out);
bool ParseUint64(std::string_view s, uint64_t* out);
bool ParseFloat(std::string_view s, int bits, double* out);
// Standard padded base64; the error text of a bad input otherwise.
bool DecodeBase64(std::string_view s, Bytes* out, std::string* err);

std::string_view JSONTypeWord(NodeType t);  // "string", "number", "object", ...

template <class T>
struct Pointee {};
template <class U>
struct Pointee<std::optional<U>> {
  using type = U;
};
template <class U>
struct Pointee<std::shared_ptr<U>> {
  using type = std::remove_cv_t<U>;
};

template <class T>
struct IntOf {
  using type = T;
};
template <class T>
  requires std::is_enum_v<T>
struct IntOf<T> {
  using type = std::underlying_type_t<T>;
};

// The platform's name of the type that a C++ type stands for, in error texts.
template <class T>
std::string GoType() {
  using D = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_enum_v<D>) return GoType<std::underlying_type_t<D>>();
  else if constexpr (std::is_integral_v<D>) return std::string(fmtdetail::IntTypeName<D>());
  else if constexpr (std::is_same_v<D, float>) return "float32";
  else if constexpr (std::is_same_v<D, double>) return "float64";
  else if constexpr (std::is_same_v<D, std::string>) return "string";
  else if constexpr (std::is_same_v<D, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<D, Value>) return "interface {}";
  else if constexpr (std::is_same_v<D, Duration>) return "time.Duration";
  else if constexpr (IsOptional<D>::value || IsSharedPtr<D>::value) return "*" + GoType<typename Pointee<D>::type>();
  else if constexpr (IsVector<D>::value) return "[]" + GoType<typename D::value_type>();
  else if constexpr (IsTextMap<D>::value) return "map[string]" + GoType<typename D::mapped_type>();
  else if constexpr (Record<D>) return std::string(RecordTypeName<D>());
  else return "?";
}

// The types that a document can be read into.
template <class T>
constexpr bool Readable() {
  using D = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<D, bool> || std::is_arithmetic_v<D> || std::is_enum_v<D> ||
                std::is_same_v<D, std::string> || std::is_same_v<D, Duration> || std::is_same_v<D, Value>) {
    return true;
  } else if constexpr (IsOptional<D>::value || IsSharedPtr<D>::value) {
    return Readable<typename Pointee<D>::type>();
  } else if constexpr (IsVector<D>::value) {
    return !std::is_same_v<typename D::value_type, bool> && Readable<typename D::value_type>();
  } else if constexpr (IsTextMap<D>::value) {
    return Readable<typename D::mapped_type>();
  } else {
    return Record<D>;
  }
}

// The state of one reading: where in the records it is (for error texts) and
// the first error.
class Binder {
 public:
  explicit Binder(const Document& doc) : doc_(doc) {}

  const Document& doc() const { return doc_; }
  const Node& node(uint32_t i) const { return doc_.nodes[i]; }
  std::string_view text(uint32_t i) const { return doc_.Text(i); }
  bool failed() const { return static_cast<bool>(first_); }
  Error TakeError() { return std::move(first_); }

  // "json: cannot unmarshal <what> into Go struct field S.a.b of type T".
  template <class T>
  void TypeError(std::string_view what) {
    if (!first_) first_ = MakeTypeError(what, GoType<T>());
  }
  void TypeErrorNamed(std::string_view what, const std::string& go_type) {
    if (!first_) first_ = MakeTypeError(what, go_type);
  }
  void Save(Error e) {
    if (!first_) first_ = std::move(e);
  }

  // Entering a member of record type `record` under the JSON key `key`.
  struct Scope {
    std::string_view saved_struct;
  };
  Scope Enter(std::string_view record, std::string_view key) {
    Scope s{struct_};
    struct_ = record;
    path_.push_back(key);
    return s;
  }
  void Leave(const Scope& s) {
    struct_ = s.saved_struct;
    path_.pop_back();
  }

 private:
  Error MakeTypeError(std::string_view what, const std::string& go_type) const;

  const Document& doc_;
  std::string_view struct_;
  std::vector<std::string_view> path_;
  Error first_;
};

// The Value of node i: Map, List, String, Float64, Bool or Null. A number beyond
// the float range gives Null and records the error.
Value ToValue(Binder& b, uint32_t i);

template <class T>
void Bind(Binder& b, uint32_t i, T* out);

// Field lookup of one record type: exact keys, then folded keys.
template <Record T>
struct FieldIndex {
  static constexpr std::size_t N = FieldCount<T>();
  std::array<std::string_view, N> keys{};
  std::array<std::string, N> folded{};
  std::array<bool, N> readable{};

  FieldIndex() {
    std::size_t i = 0;
    ForEachField<T>([&](const auto& f) {
      keys[i] = f.Key();
      folded[i] = FoldKey(f.Key());
      readable[i] = !f.Has(kNoJSON);
      ++i;
    });
  }

  // The field index for member key k, or N when no field takes it.
  std::size_t Find(std::string_view k) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (readable[i] && keys[i] == k) return i;
    }
    const std::string fk = FoldKey(k);
    for (std::size_t i = 0; i < N; ++i) {
      if (readable[i] && folded[i] == fk) return i;
    }
    return N;
  }
};

template <Record T, std::size_t I>
void BindField(Binder& b, uint32_t i, T* out) {
  const auto& f = std::get<I>(T::fields);
  const Binder::Scope s = b.Enter(RecordTypeName<T>(), f.Key());
  Bind(b, i, &(out->*(f.member)));
  b.Leave(s);
}

template <Record T, std::size_t... I>
constexpr auto FieldBinders(std::index_sequence<I...>) {
  using Fn = void (*)(Binder&, uint32_t, T*);
  return std::array<Fn, sizeof...(I)>{&BindField<T, I>...};
}

template <Record T>
void BindRecord(Binder& b, uint32_t i, T* out) {
  static const FieldIndex<T> index;
  static constexpr auto binders = FieldBinders<T>(std::make_index_sequence<FieldCount<T>()>());
  const Node& n = b.node(i);
  for (uint32_t k = i + 1; k < n.end;) {
    const uint32_t v = k + 1;
    const std::size_t fi = index.Find(b.text(k));
    if (fi < FieldIndex<T>::N) binders[fi](b, v, out);
    k = b.node(v).end;
  }
}

template <class T>
void Bind(Binder& b, uint32_t i, T* out) {
  using D = std::remove_cv_t<T>;
  static_assert(Readable<D>(), "no JSON reading for this type");
  const Node& n = b.node(i);
  const NodeType t = n.type;

  // References first: null empties them, anything else is read into the target.
  if constexpr (IsOptional<D>::value) {
    if (t == NodeType::Null) {
      out->reset();
    } else {
      if (!out->has_value()) out->emplace();
      Bind(b, i, &**out);
    }
    return;
  } else if constexpr (IsSharedPtr<D>::value) {
    using E = std::remove_cv_t<typename D::element_type>;
    if (t == NodeType::Null) {
      out->reset();
    } else {
      // Read into a copy: whoever else holds the old target keeps seeing it unchanged.
      auto fresh = *out ? std::make_shared<E>(**out) : std::make_shared<E>();
      Bind(b, i, fresh.get());
      *out = std::move(fresh);
    }
    return;
  } else if constexpr (std::is_same_v<D, Value>) {
    if (t == NodeType::Number) {
      double d;
      if (!ParseFloat(b.text(i), 64, &d)) {
        b.TypeErrorNamed("number " + std::string(b.text(i)), "float64");
        return;
      }
      *out = Value(d);
      return;
    }
    *out = ToValue(b, i);
    return;
  } else {
    switch (t) {
      case NodeType::Null:
        if constexpr (IsVector<D>::value || IsTextMap<D>::value) out->clear();
        return;
      case NodeType::True:
      case NodeType::False:
        if constexpr (std::is_same_v<D, bool>) {
          *out = t == NodeType::True;
        } else {
          b.TypeError<D>("bool");
        }
        return;
      case NodeType::Number:
        if constexpr (std::is_same_v<D, bool>) {
          b.TypeError<D>("number");
        } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
          using I = typename IntOf<D>::type;
          const std::string_view s = b.text(i);
          bool ok;
          if constexpr (std::is_signed_v<I>) {
            int64_t v = 0;
            ok = ParseInt64(s, &v) && v >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
                 v <= static_cast<int64_t>(std::numeric_limits<I>::max());
            if (ok) *out = static_cast<D>(v);
          } else {
            uint64_t v = 0;
            ok = ParseUint64(s, &v) && v <= static_cast<uint64_t>(std::numeric_limits<I>::max());
            if (ok) *out = static_cast<D>(v);
          }
          if (!ok) b.TypeError<D>("number " + std::string(s));
        } else if constexpr (std::is_floating_point_v<D>) {
          double v = 0;
          if (ParseFloat(b.text(i), std::is_same_v<D, float> ? 32 : 64, &v)) {
            *out = static_cast<D>(v);
          } else {
            b.TypeError<D>("number " + std::string(b.text(i)));
          }
        } else if constexpr (std::is_same_v<D, Duration>) {
          int64_t v = 0;
          if (ParseInt64(b.text(i), &v)) {
            out->ns = v;
          } else {
            b.TypeError<D>("number " + std::string(b.text(i)));
          }
        } else {
          b.TypeError<D>("number");
        }
        return;
      case NodeType::String:
        if constexpr (std::is_same_v<D, std::string>) {
          out->assign(b.text(i));
        } else if constexpr (std::is_same_v<D, Bytes>) {
          std::string err;
          Bytes bytes;
          if (DecodeBase64(b.text(i), &bytes, &err)) {
            *out = std::move(bytes);
          } else {
            b.Save(New(std::move(err)));
          }
        } else {
          b.TypeError<D>("string");
        }
        return;
      case NodeType::Array:
        if constexpr (IsVector<D>::value) {
          // Elements the array reaches are read into (merged), the rest dropped.
          out->resize(n.count);
          std::size_t k = 0;
          for (uint32_t e = i + 1; e < n.end; e = b.node(e).end) Bind(b, e, &(*out)[k++]);
        } else {
          b.TypeError<D>("array");
        }
        return;
      case NodeType::Object:
        if constexpr (IsTextMap<D>::value) {
          for (uint32_t k = i + 1; k < n.end;) {
            const uint32_t v = k + 1;
            typename D::mapped_type elem{};
            Bind(b, v, &elem);
            (*out)[std::string(b.text(k))] = std::move(elem);
            k = b.node(v).end;
          }
        } else if constexpr (Record<D>) {
          BindRecord(b, i, out);
        } else {
          b.TypeError<D>("object");
        }
        return;
    }
  }
}

}  // namespace camdrv::base::json::detail
