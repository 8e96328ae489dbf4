#include "base/address.h"

#include <cstring>
#include <vector>

namespace camdrv::base {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// One character of the address as its reader sees it, and the bytes of the
// text that write it. A character beyond ASCII reads as 0x80, which is none
// of the characters that matter here.
struct Unit {
  char c;
  size_t pos;
  size_t len;
};

// The character at i of a JSON text: an escape stands for what it escapes.
Unit jsonUnitAt(std::string_view s, size_t i) {
  if (s[i] != '\\' || i + 1 >= s.size()) return {s[i], i, 1};
  switch (s[i + 1]) {
    case '"': return {'"', i, 2};
    case '\\': return {'\\', i, 2};
    case '/': return {'/', i, 2};
    case 'b': return {'\b', i, 2};
    case 'f': return {'\f', i, 2};
    case 'n': return {'\n', i, 2};
    case 'r': return {'\r', i, 2};
    case 't': return {'\t', i, 2};
    case 'u': break;
    default: return {'\\', i, 1};
  }
  if (i + 6 > s.size()) return {'\\', i, 1};
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return {'\\', i, 1};
    v = v * 16 + h;
  }
  return {v < 0x80 ? static_cast<char>(v) : '\x80', i, 6};
}

// The characters of the address from begin to its end.
std::vector<Unit> unitsOf(std::string_view s, size_t begin, AddressText form) {
  std::vector<Unit> out;
  for (size_t i = begin; i < s.size();) {
    if (form == AddressText::kPlain) {
      out.push_back({s[i], i, 1});
      ++i;
      continue;
    }
    // A raw quote or control character cannot stand inside a JSON string.
    if (s[i] == '"' || static_cast<unsigned char>(s[i]) < 0x20) break;
    Unit u = jsonUnitAt(s, i);
    out.push_back(u);
    i += u.len;
  }
  return out;
}

bool delimiter(char c) { return c == '/' || c == '?' || c == '#'; }

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80 || (c != 0 && std::strchr("-._~!$&'()*+,;=%", c) != nullptr);
}

// Whether u[from, to) can be a host with its optional port: a name or an
// IPv4 address, or "[v6]", then ":" and digits.
bool hostPort(const std::vector<Unit>& u, size_t from, size_t to) {
  if (from >= to) return false;
  size_t i = from;
  if (u[i].c == '[') {
    for (++i; i < to && u[i].c != ']'; ++i) {
      if (!hostChar(u[i].c) && u[i].c != ':') return false;
    }
    if (i == to) return false;
    ++i;
  } else {
    for (; i < to && u[i].c != ':'; ++i) {
      if (!hostChar(u[i].c)) return false;
    }
  }
  if (i == to) return true;
  if (u[i].c != ':') return false;
  for (++i; i < to; ++i) {
    if (u[i].c < '0' || u[i].c > '9') return false;
  }
  return true;
}

size_t nextDelimiter(const std::vector<Unit>& u, size_t from) {
  while (from < u.size() && !delimiter(u[from].c)) ++from;
  return from;
}

// The first "@" at or after from that a host[:port] follows, ending at any
// delimiter or the address's end (pathOnly: at a "/" only); npos when none
// does.
size_t atBeforeHost(const std::vector<Unit>& u, size_t from, bool pathOnly, size_t* hostEnd) {
  for (size_t k = from; k < u.size(); ++k) {
    if (u[k].c != '@') continue;
    size_t e = nextDelimiter(u, k + 1);
    if ((!pathOnly || (e < u.size() && u[e].c == '/')) && hostPort(u, k + 1, e)) {
      *hostEnd = e;
      return k;
    }
  }
  return Authority::npos;
}

// Whether u[0, to) holds a ":" and no "://" (the start of another address).
bool passwordWithoutAddress(const std::vector<Unit>& u, size_t to) {
  bool colon = false;
  for (size_t i = 0; i < to; ++i) {
    if (u[i].c != ':') continue;
    if (i + 2 < to && u[i + 1].c == '/' && u[i + 2].c == '/') return false;
    colon = true;
  }
  return colon;
}

}  // namespace

Authority ReadAuthority(std::string_view text, size_t begin, AddressText form) {
  std::vector<Unit> u = unitsOf(text, begin, form);
  // Offsets in the text of the unit at i (the address's end past the last).
  auto pos = [&](size_t i) { return i < u.size() ? u[i].pos : (u.empty() ? begin : u.back().pos + u.back().len); };
  Authority a;
  a.begin = begin;
  size_t e1 = nextDelimiter(u, 0);
  size_t lastAt = Authority::npos;
  for (size_t i = 0; i < e1; ++i) {
    if (u[i].c == '@') lastAt = i;
  }
  size_t user = Authority::npos;
  size_t end = e1;
  size_t hostEnd = 0;
  size_t host = lastAt == Authority::npos ? 0 : lastAt + 1;
  if (hostPort(u, host, e1)) {
    user = lastAt;
    if (e1 < u.size() && u[host].c != '[') {
      size_t k = atBeforeHost(u, e1 + 1, true, &hostEnd);
      if (k != Authority::npos && passwordWithoutAddress(u, k)) {
        user = k;
        end = hostEnd;
      }
    }
  } else if (size_t k = atBeforeHost(u, e1, false, &hostEnd); k != Authority::npos) {
    user = k;
    end = hostEnd;
  } else {
    for (size_t i = 0; i < u.size(); ++i) {
      if (u[i].c == '@') user = i;
    }
    if (user != Authority::npos) end = nextDelimiter(u, user + 1);
  }
  if (user != Authority::npos) a.userEnd = pos(user);
  a.end = pos(end);
  return a;
}

size_t SchemeSeparatorEnd(std::string_view text, size_t i, AddressText form) {
  if (i == 0 || i >= text.size() || !schemeChar(text[i - 1])) return Authority::npos;
  size_t j = i;
  for (char want : {':', '/', '/'}) {
    if (j >= text.size()) return Authority::npos;
    Unit u = form == AddressText::kJson ? jsonUnitAt(text, j) : Unit{text[j], j, 1};
    if (u.c != want) return Authority::npos;
    j += u.len;
  }
  return j;
}

size_t AuthorityBegin(std::string_view text) {
  if (text.substr(0, 2) == "//") return 2;
  size_t i = 0;
  while (i < text.size() && schemeChar(text[i])) ++i;
  return text.size() > i && text[i] == ':' ? SchemeSeparatorEnd(text, i, AddressText::kPlain) : Authority::npos;
}

std::string AddressCredentialsEncoded(std::string_view text) {
  size_t begin = AuthorityBegin(text);
  if (begin == Authority::npos) return std::string(text);
  Authority a = ReadAuthority(text, begin, AddressText::kPlain);
  if (a.userEnd == Authority::npos) return std::string(text);
  std::string out(text.substr(0, begin));
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = begin; i < a.userEnd; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool kept = c != 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("-._~!$&'()*+,=:", c) != nullptr);
    if (c == '%' && i + 2 < a.userEnd && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) kept = true;
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(a.userEnd));
  return out;
}

}  // namespace camdrv::base
