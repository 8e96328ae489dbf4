/*
 * Checks Channel::Dial against a table of targets: a case with an empty error expects a channel
 * and no error, and any other case expects exactly that error message and no channel.
 */
#include "protocol/channel.h"

#include <gtest/gtest.h>

#include <string>

namespace camdrv::protocol {
namespace {

// Host and port that cannot form an address fail when the channel is made, not at every call.
TEST(ChannelDial, TargetsThatCannotFormAnAddressFailAtOnce) {
  struct Case {
    std::string target;
    std::string error;  // empty: a channel is made
  };
  // The accepted forms cover an IPv4 address, a host name, a bracketed IPv6 literal and port 0.
  // Each rejected form breaks a single rule from Dial's comment, and the last one passes those
  // rules but is refused by gRPC.
  const Case cases[] = {
      {"127.0.0.1:9224", ""},
      {"driver-service:9224", ""},
      {"[::1]:9224", ""},
      {"localhost:0", ""},
      {":9224", R"(invalid target address ":9224": missing address)"},
      {"a:b:9224", R"(invalid target address "a:b:9224": too many colons in address)"},
      {"::1:9224", R"(invalid target address "::1:9224": too many colons in address)"},
      {"[::1:9224", R"(invalid target address "[::1:9224": missing ']' in address)"},
      {"host:-1", R"(invalid target address "host:-1": invalid port "-1")"},
      {"host:65536", R"(invalid target address "host:65536": invalid port "65536")"},
      {"my host:9224", R"(invalid target address "my host:9224": invalid character in host)"},
      {"host/x:9224", R"(invalid target address "host/x:9224": invalid character in host)"},
      {"user@host:9224", R"(invalid target address "user@host:9224": invalid character in host)"},
      {"ipv4:9224", R"(invalid target address "ipv4:9224": refused by the gRPC client)"},
  };
  for (const Case& c : cases) {
    // Dial never connects, so the accepted targets pass with nothing listening.
    auto ch = Channel::Dial(c.target, ChannelOptions{});
    if (c.error.empty()) {
      EXPECT_FALSE(ch.err) << c.target << ": " << ch.err.Message();
      EXPECT_NE(ch.value, nullptr) << c.target;
    } else {
      EXPECT_EQ(ch.err.Message(), c.error) << c.target;
      EXPECT_EQ(ch.value, nullptr) << c.target;
    }
  }
}

}  // namespace
}  // namespace camdrv::protocol
