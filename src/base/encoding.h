#pragma once
// Byte-to-text encodings: lower-case hexadecimal and standard base64 (the
// alphabet A-Z a-z 0-9 + /, with '=' padding).
#include <cstddef>
#include <string>
#include <string_view>

namespace camdrv::base {

std::string HexEncode(std::string_view bytes);
void AppendHex(std::string& out, std::string_view bytes);

std::string Base64Encode(std::string_view bytes);
void AppendBase64(std::string& out, std::string_view bytes);
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// The outcome of Base64Decode: err is empty on success, else
// "illegal base64 data at input byte N" with N the offset of the fault.
struct Base64Decoded {
  std::string bytes;
  std::string err;
  bool ok() const { return err.empty(); }
};

// Decodes padded standard base64. Line ends ('\r', '\n') anywhere are
// skipped; unused low bits of the last group are not checked.
Base64Decoded Base64Decode(std::string_view text);

}  // namespace camdrv::base
