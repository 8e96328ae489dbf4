#include "base/mask.h"

#include <gtest/gtest.h>

namespace camdrv::base {
namespace {

TEST(MaskTest, CredentialsOfEveryAddressAreMasked) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"http://cam/live.m3u8", "http://cam/live.m3u8"},
           Case{"rtsp://admin:secret@10.0.0.9:554/live", "rtsp://******@10.0.0.9:554/live"},
           Case{"http://user@cam/x", "http://******@cam/x"},
           Case{"rtsp://admin:p@ss@cam/1", "rtsp://******@cam/1"},
           Case{"rtsp://admin:a/b@cam/1", "rtsp://******@cam/1"},
           Case{"http://cam/x?next=http://u:p@other/", "http://cam/x?next=http://******@other/"},
           Case{R"({"rtspUrl":"rtsp://a:b@h/1","hlsUrl":"http://c:d@h/2.m3u8"})",
                R"({"rtspUrl":"rtsp://******@h/1","hlsUrl":"http://******@h/2.m3u8"})"},
           Case{R"({"hlsUrl":"http:\/\/c:d@h\/2.m3u8"})", R"({"hlsUrl":"http:\/\/******@h\/2.m3u8"})"},
           Case{"a://x,b://u:p@h", "a://x,b://******@h"},
           // The authority ends at the first "/", "?" or "#": an "@" after it is not the user's.
           Case{"http://cam/live@2x.m3u8", "http://cam/live@2x.m3u8"},
           Case{"http://cam:8080/a/b@c", "http://cam:8080/a/b@c"},
           Case{"http://cam?who=a@b", "http://cam?who=a@b"},
           Case{"http://cam#a@b", "http://cam#a@b"},
           Case{"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
           Case{"http://u:p@cam/live@2x.m3u8", "http://******@cam/live@2x.m3u8"},
           Case{"http://u:p@[::1]:80/a@b", "http://******@[::1]:80/a@b"},
           Case{"http://u%40mail:p@cam/", "http://******@cam/"},
           // What stands before the first "/", "?" or "#" is no host[:port]: a password holds it.
           Case{"http://admin:p?ss@cam/", "http://******@cam/"},
           Case{"http://admin:p#ss@cam/", "http://******@cam/"},
           // Blanks and quotes are a password's characters; digits before a "/" are no port when a
           // host and a path follow a later "@".
           Case{R"({"hlsUrl":"http://admin:pa ssS3CRd@127.0.0.1:80/live.m3u8"})",
                R"({"hlsUrl":"http://******@127.0.0.1:80/live.m3u8"})"},
           Case{"http://admin:12/ssS3CRi@host/x", "http://******@host/x"},
           Case{R"({"u":"http://a:b\"c'd<e@h/x","v":"http://c:d e@h/y"})",
                R"({"u":"http://******@h/x","v":"http://******@h/y"})"},
           // JSON escapes of the address's characters.
           Case{R"({"u":"http://admin:pw\u0040cam/x"})", R"({"u":"http://******\u0040cam/x"})"},
           Case{R"({"u":"http://user\u0040mail:pw@cam/x"})", R"({"u":"http://******@cam/x"})"},
           Case{R"({"u":"http:\/\/u:p@cam\/live@2x"})", R"({"u":"http:\/\/******@cam\/live@2x"})"},
           Case{R"(http:\u002f\u002Fu:p\u0040cam\u002fa@b)", R"(http:\u002f\u002F******\u0040cam\u002fa@b)"},
           Case{R"(http\u003a//u:p@cam/)", R"(http\u003a//******@cam/)"},
           Case{R"({"u":"http://cam\u002flive@2x"})", R"({"u":"http://cam\u002flive@2x"})"},
           Case{"no address: here @ all", "no address: here @ all"},
           Case{"://u:p@h", "://u:p@h"},
           Case{"", ""},
       }) {
    EXPECT_EQ(MaskAddressCredentials(c.in), c.want) << c.in;
  }
}

// One address as the probe is given it (a Location header, say): a raw quote is the password's, and
// a reference without a scheme has its credentials too.
TEST(MaskTest, APlainAddressIsReadAsTheProbeReadsIt) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{R"(http://admin:pa"ss@cam/x)", "http://******@cam/x"},
           Case{"//admin:pw@cam/x", "//******@cam/x"},
           Case{"//admin:12/pw@cam/x", "//******@cam/x"},
           Case{"/x?next=//admin:pw@cam/x", "/x?next=//admin:pw@cam/x"},
           Case{"//cam/live@2x.m3u8", "//cam/live@2x.m3u8"},
       }) {
    EXPECT_EQ(MaskAddressCredentials(c.in, AddressText::kPlain), c.want) << c.in;
  }
}

}  // namespace
}  // namespace camdrv::base
