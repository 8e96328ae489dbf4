#include "base/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/mask.h"
#include "base/record.h"
#include "support/login_addresses.h"

namespace camdrv::base {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as a URL parser does it: a "%" that escapes nothing stays.
std::string pctDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The user information a parser that splits the authority at its first "@"
// (libcurl's) finds in an address; nullopt when it finds none.
std::optional<std::string> firstAtUserinfo(std::string_view url) {
  size_t begin = url.find("://");
  if (begin == std::string_view::npos) return std::nullopt;
  begin += 3;
  size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  size_t at = url.substr(0, end).find('@', begin);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(url.substr(begin, at - begin));
}

// JSON's escapes of a string's inside read back.
std::string jsonDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
    } else if (s[i + 1] == 'u' && i + 5 < s.size()) {
      out.push_back(static_cast<char>(hex(s[i + 4]) * 16 + hex(s[i + 5])));
      i += 5;
    } else {
      out.push_back(s[++i]);
    }
  }
  return out;
}

// What MaskAddressCredentials hid of text, where the masked text keeps
// text's first `kept` bytes before the mask; nullopt when it hid nothing.
std::optional<std::string> hidden(std::string_view text, size_t kept, AddressText form) {
  std::string masked = MaskAddressCredentials(text, form);
  if (masked == text) return std::nullopt;
  std::string_view m(masked);
  EXPECT_EQ(m.substr(0, kept), text.substr(0, kept));
  EXPECT_EQ(m.substr(kept, kSecretMask.size()), kSecretMask) << text;
  size_t rest = m.size() - kept - kSecretMask.size();
  EXPECT_EQ(m.substr(m.size() - rest), text.substr(text.size() - rest)) << text;
  return std::string(text.substr(kept, text.size() - kept - rest));
}

// The probe's credentials (its address as libcurl is given it, split as
// libcurl does) and what the mask hides, of the address in plain text and
// inside a JSON text in each way of escaping: the same, decoded.
void expectOneReading(const std::string& url, const std::optional<std::string>& want) {
  std::optional<std::string> sent = firstAtUserinfo(AddressCredentialsEncoded(url));
  if (sent && sent->empty()) sent.reset();
  ASSERT_EQ(sent.has_value(), want.has_value()) << url << " sent as " << AddressCredentialsEncoded(url);
  if (want) {
    EXPECT_EQ(pctDecoded(*sent), *want) << url;
  }
  std::optional<std::string> plain = hidden(url, 7, AddressText::kPlain);
  ASSERT_EQ(plain.has_value(), want.has_value())
      << url << " masked as " << MaskAddressCredentials(url, AddressText::kPlain);
  if (want) {
    EXPECT_EQ(pctDecoded(*plain), *want) << url;
  }
  for (testsupport::JsonEscapes e : testsupport::kAllJsonEscapes) {
    std::string head = R"({"hlsUrl":")" + testsupport::JsonEscaped("http://", e);
    std::string doc = head + testsupport::JsonEscaped(url.substr(7), e) + R"(","x":"@y/z"})";
    std::optional<std::string> inJson = hidden(doc, head.size(), AddressText::kJson);
    ASSERT_EQ(inJson.has_value(), want.has_value()) << doc << " masked as " << MaskAddressCredentials(doc);
    if (want) {
      EXPECT_EQ(pctDecoded(jsonDecoded(*inJson)), *want) << doc;
    }
  }
}

TEST(AddressTest, TheProbeSendsWhatTheMaskHides) {
  for (const auto& login : testsupport::LoginAddresses()) {
    std::string host = login.ipv6 ? "[::ffff:127.0.0.1]:8080" : "127.0.0.1:8080";
    for (const char* path : {"/live.m3u8", "/a/b@2x.m3u8?x=1#y"}) {
      std::string url = testsupport::LoginUrl(login, host, path);
      expectOneReading(url, pctDecoded(login.userinfo));
      // The user and password as the camera receives them.
      std::string sent = *firstAtUserinfo(AddressCredentialsEncoded(url));
      size_t colon = sent.find(':');
      EXPECT_EQ(pctDecoded(sent.substr(0, colon)), login.user) << url;
      EXPECT_EQ(colon == std::string::npos ? "" : pctDecoded(sent.substr(colon + 1)), login.password) << url;
      std::string encoded = AddressCredentialsEncoded(url);
      EXPECT_EQ(encoded.substr(encoded.size() - host.size() - std::strlen(path) - 1), "@" + host + path) << url;
    }
  }
}

// Where the host stands when an "@" could end the user information or stand
// in a path: the probe and the mask read each address alike.
TEST(AddressTest, AmbiguousAddressesAreReadOneWay) {
  struct Case {
    const char* url;
    std::optional<std::string> userinfo;
  };
  for (const Case& c : {
           Case{"http://cam/live@2x.m3u8", std::nullopt},
           Case{"http://cam:8080/live@2x.m3u8", std::nullopt},
           Case{"http://cam:8080/a/b@c", std::nullopt},
           Case{"http://[::1]:80/a@b/c", std::nullopt},
           Case{"http://cam/live@2x/index.m3u8", std::nullopt},
           Case{"http://u:p@cam/live@2x.m3u8", "u:p"},
           Case{"http://u:p@[::1]:80/a@b/c", "u:p"},
           Case{"http://admin:12/x@cam/live", "admin:12/x"},
           Case{"http://admin:a/b@cam", "admin:a/b"},
           Case{"http://admin:a/b", std::nullopt},
           Case{"http://admin:a/b@", "admin:a/b"},
           Case{"http://admin:p@s/s@cam/live", "admin:p@s/s"},
           Case{"http://cam:8080/live@2x/index.m3u8", "cam:8080/live"},
           Case{"http://admin:12/34@cam", std::nullopt},
           Case{"http://a:b c@cam/x", "a:b c"},
           Case{"http://a b@cam/x", "a b"},
           Case{"http://@cam/x", std::nullopt},
       }) {
    expectOneReading(c.url, c.userinfo);
  }
}

// Every short address over the characters that readers split on: the probe's
// credentials and the mask's hidden text never differ.
TEST(AddressTest, ProbeAndMaskAgreeOnEveryShortAddress) {
  const std::string alphabet = "a1:@/?# %";
  size_t checked = 0;
  std::string s;
  for (int len = 1; len <= 5; ++len) {
    std::vector<size_t> digit(len, 0);
    for (;;) {
      s.clear();
      for (size_t d : digit) s.push_back(alphabet[d]);
      // An address inside another is masked on its own.
      for (const char* tail : {"", "@h/p", "/p"}) {
        if (s.find("://") != std::string::npos) break;
        std::string url = "http://" + s + tail;
        std::optional<std::string> sent = firstAtUserinfo(AddressCredentialsEncoded(url));
        if (sent && sent->empty()) sent.reset();
        std::optional<std::string> shownHidden = hidden(url, 7, AddressText::kPlain);
        ASSERT_EQ(sent.has_value(), shownHidden.has_value())
            << url << " sent as " << AddressCredentialsEncoded(url) << ", masked as "
            << MaskAddressCredentials(url, AddressText::kPlain);
        if (sent) {
          ASSERT_EQ(pctDecoded(*sent), pctDecoded(*shownHidden)) << url;
        }
        std::string head = R"({"u":")" + testsupport::JsonEscaped("http://", testsupport::JsonEscapes::kSlashes);
        std::string doc = head + testsupport::JsonEscaped(s + tail, testsupport::JsonEscapes::kSlashes) + R"("})";
        std::optional<std::string> inJson = hidden(doc, head.size(), AddressText::kJson);
        ASSERT_EQ(inJson.has_value(), sent.has_value()) << doc << " masked as " << MaskAddressCredentials(doc);
        if (sent) {
          ASSERT_EQ(pctDecoded(jsonDecoded(*inJson)), pctDecoded(*sent)) << doc;
        }
        ++checked;
      }
      size_t k = 0;
      while (k < digit.size() && ++digit[k] == alphabet.size()) digit[k++] = 0;
      if (k == digit.size()) break;
    }
  }
  EXPECT_GT(checked, 60000u);
}

}  // namespace
}  // namespace camdrv::base
