#include "base/mask.h"

#include "base/record.h"

namespace camdrv::base {

namespace {

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of the text as an address parser would see it: JSON's "\/"
// and "\uXXXX" stand for the character they escape. A character beyond ASCII
// reads as 0x80, which is none of the characters that matter here.
struct Unit {
  char c;
  size_t len;
};

Unit unitAt(std::string_view s, size_t i) {
  if (s[i] != '\\' || i + 1 >= s.size()) return {s[i], 1};
  if (s[i + 1] == '/') return {'/', 2};
  if (s[i + 1] == 'u' && i + 6 <= s.size()) {
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      int h = hexValue(s[k]);
      if (h < 0) return {'\\', 1};
      v = v * 16 + h;
    }
    return {v < 0x80 ? static_cast<char>(v) : '\x80', 6};
  }
  return {'\\', 1};
}

// Where the token that holds an address ends: at white space, a quote, or a
// backslash that is no escape of the address's own characters.
bool tokenEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '\\';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether an authority without "@" can be host[:port] ("[v6]" with its
// optional port included).
bool hostPort(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = a.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && allDigits(rest.substr(1)));
  }
  size_t colon = a.find(':');
  if (colon == std::string_view::npos) return true;
  return a.find(':', colon + 1) == std::string_view::npos && allDigits(a.substr(colon + 1));
}

// The length of "://" (or an escaped form of it) at i; 0 when there is none.
size_t separatorAt(std::string_view s, size_t i) {
  size_t j = i;
  for (char want : {':', '/', '/'}) {
    if (j >= s.size()) return 0;
    Unit u = unitAt(s, j);
    if (u.c != want) return 0;
    j += u.len;
  }
  return j - i;
}

}  // namespace

std::string MaskAddressCredentials(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = i == 0 || !schemeChar(s[i - 1]) ? 0 : separatorAt(s, i);
    if (sep == 0) {
      ++i;
      continue;
    }
    size_t start = i + sep;
    // The authority, as decoded text, and the place of its last "@".
    std::string authority;
    size_t at = std::string_view::npos;
    size_t j = start;
    while (j < s.size()) {
      Unit u = unitAt(s, j);
      if (tokenEnd(u.c) || u.c == '/' || u.c == '?' || u.c == '#') break;
      if (u.c == '@') at = j;
      authority.push_back(u.c);
      j += u.len;
    }
    if (at == std::string_view::npos && !hostPort(authority)) {
      // No host stands there: a delimiter inside the credentials.
      while (j < s.size()) {
        Unit u = unitAt(s, j);
        if (tokenEnd(u.c)) break;
        if (u.c == '@') at = j;
        j += u.len;
      }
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
