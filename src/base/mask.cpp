#include "base/mask.h"

#include "base/record.h"

namespace camdrv::base {

namespace {

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where the token that holds an address ends: at white space, a quote, or a
// backslash that escapes anything but a slash.
bool tokenEnd(std::string_view s, size_t i) {
  char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>') return true;
  if (c == '\\') return i + 1 >= s.size() || s[i + 1] != '/';
  return false;
}

}  // namespace

std::string MaskAddressCredentials(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    // "://" or, in JSON text, ":\/\/".
    size_t sep = 0;
    if (s.compare(i, 3, "://") == 0) {
      sep = 3;
    } else if (s.compare(i, 5, ":\\/\\/") == 0) {
      sep = 5;
    }
    if (sep == 0 || i == 0 || !schemeChar(s[i - 1])) {
      ++i;
      continue;
    }
    size_t start = i + sep;
    // The authority ends at the path, query or fragment; the credentials at
    // the last "@" before that (or before the token's end).
    size_t at = std::string_view::npos;
    size_t j = start;
    for (; j < s.size() && !tokenEnd(s, j); ++j) {
      char c = s[j];
      if (c == '@') at = j;
      if (c == '?' || c == '#') break;
    }
    if (at != std::string_view::npos && at > start && start >= copied) {
      out.append(s.substr(copied, start - copied));
      out.append(kSecretMask);
      copied = at;
    }
    i = start;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

}  // namespace camdrv::base
