#pragma once
// Internal to fmt.h: the printers of the scalar kinds, which the templates there
// hand each value to (defined in fmt.cpp), and the type facts they share with the
// JSON reader's error texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace camdrv::base {

struct FmtState;  // fmt.h

namespace fmtdetail {

void FmtBool(FmtState& st, bool v);
void FmtSigned(FmtState& st, int64_t v, std::string_view type);
void FmtUnsigned(FmtState& st, uint64_t v, std::string_view type);
void FmtFloat(FmtState& st, double v, int bits, std::string_view type);
void FmtString(FmtState& st, std::string_view v, std::string_view type);
void FmtBytes(FmtState& st, const uint8_t* p, size_t n, std::string_view type);
void FmtError(FmtState& st, const Error& e);
void FmtDuration(FmtState& st, Duration d);
void FmtTimeNs(FmtState& st, int64_t unix_ns);
void FmtNil(FmtState& st);
void FmtPointerAddress(FmtState& st, const void* p);
void FmtValue(FmtState& st, const Value& v);
// "%!<verb>(<type>=" ... ")"
void BadVerbOpen(FmtState& st, std::string_view type);
void BadVerbClose(FmtState& st);

template <class T>
constexpr bool IsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                        std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return "int64";
  else if constexpr (std::is_same_v<T, short>) return "int16";
  else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, char>) return "int8";
  else if constexpr (std::is_same_v<T, unsigned char>) return "uint8";
  else if constexpr (std::is_same_v<T, unsigned short>) return "uint16";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else return "uint64";
}

}  // namespace fmtdetail

}  // namespace camdrv::base
