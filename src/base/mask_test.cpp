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
           Case{"a://x,b://u:p@h", "a://******@h"},
           Case{"no address: here @ all", "no address: here @ all"},
           Case{"://u:p@h", "://u:p@h"},
           Case{"", ""},
       }) {
    EXPECT_EQ(MaskAddressCredentials(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace camdrv::base
