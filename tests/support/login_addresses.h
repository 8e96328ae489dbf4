#pragma once
// Camera addresses whose user information holds the characters that address readers split on
// (blanks, "/", "?", "#", "%", ":", "@", quotes), shared by the unit test of the address reader
// and the end-to-end test of the binary: each with the user and password a camera must receive.
// Every user name holds "U5R" and every password "S3CR", so a test can look for either in any
// text that must show neither.
#include <string>
#include <string_view>
#include <vector>

namespace camdrv::testsupport {

struct LoginAddress {
  std::string userinfo;  // as written before the "@" of the host
  std::string user;      // what the camera receives
  std::string password;
  bool ipv6 = false;     // the host written as the IPv6 literal "[::ffff:127.0.0.1]"
};

inline constexpr const char* kUserMark = "U5R";
inline constexpr const char* kPasswordMark = "S3CR";

inline const std::vector<LoginAddress>& LoginAddresses() {
  static const std::vector<LoginAddress> all{
      {"admU5R:pa ssS3CRd", "admU5R", "pa ssS3CRd"},
      {"admU5R:12/ssS3CRi", "admU5R", "12/ssS3CRi"},  // digits before a "/": not a port
      {"admU5R:12/S3CR34", "admU5R", "12/S3CR34"},
      {"admU5R:/S3CRz", "admU5R", "/S3CRz"},
      {"admU5R:pa/sS3CRs", "admU5R", "pa/sS3CRs"},
      {"admU5R:pa?sS3CRq", "admU5R", "pa?sS3CRq"},
      {"admU5R:pa#sS3CRh", "admU5R", "pa#sS3CRh"},
      {"admU5R:pa%zzS3CRp", "admU5R", "pa%zzS3CRp"},  // a "%" that escapes nothing is itself
      {"admU5R:pa%2FS3CRe%25", "admU5R", "pa/S3CRe%"},  // escapes written are decoded
      {"admU5R:pa:sS3CRc", "admU5R", "pa:sS3CRc"},
      {"admU5R:p@sS3CRa", "admU5R", "p@sS3CRa"},
      {"admU5R:12/s@sS3CRj", "admU5R", "12/s@sS3CRj"},
      {"admU5R:p@s/s?S3CR#f", "admU5R", "p@s/s?S3CR#f"},
      {"admU5R:pa\"s'S3CR\\t<", "admU5R", "pa\"s'S3CR\\t<"},
      {"ad@mU5R:pwS3CRu", "ad@mU5R", "pwS3CRu"},
      {"ad%3AmU5R:pwS3CRk", "ad:mU5R", "pwS3CRk"},
      {"ad/mU5R:pwS3CRw", "ad/mU5R", "pwS3CRw"},
      {"ad?mU5R:pwS3CRx", "ad?mU5R", "pwS3CRx"},
      {"ad#mU5R:pw S3CRy", "ad#mU5R", "pw S3CRy"},
      {"ad mU5R:pwS3CRb", "ad mU5R", "pwS3CRb"},
      {"ad%25mU5R:pw%S3CRg", "ad%mU5R", "pw%S3CRg"},
      {"admU5R", "admU5R", ""},  // no password
      {":pwS3CRn", "", "pwS3CRn"},  // no user
      {"admU5R:pa ss/S3CR6", "admU5R", "pa ss/S3CR6", true},
      {"admU5R:12/S3CR7", "admU5R", "12/S3CR7", true},
  };
  return all;
}

// The ways a platform may escape an address inside a JSON string: only what JSON requires, every
// "/" as "\/", or ":", "/" and "@" as "\u00XX".
enum class JsonEscapes { kNeeded, kSlashes, kUnicode };
inline constexpr JsonEscapes kAllJsonEscapes[] = {JsonEscapes::kNeeded, JsonEscapes::kSlashes, JsonEscapes::kUnicode};

// s as the inside of a JSON string, escaped in way e.
inline std::string JsonEscaped(std::string_view s, JsonEscapes e) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '/' && e == JsonEscapes::kSlashes) {
      out += "\\/";
    } else if ((c == '/' || c == '@' || c == ':') && e == JsonEscapes::kUnicode) {
      out += "\\u00";
      out.push_back(kHex[(c >> 4) & 15]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The address of login on the camera at hostPort ("127.0.0.1:8080") and path.
inline std::string LoginUrl(const LoginAddress& login, const std::string& hostPort, const std::string& path) {
  return "http://" + login.userinfo + "@" + hostPort + path;
}

}  // namespace camdrv::testsupport
