/*
 * Exercises HttpServer, ClosedPort and FreeLoopbackPort over real loopback connections, using
 * httplib's client or PortAccepts, and checks the statuses, counts and port states that come back.
 */
#include "fakes/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "fakes/process.h"

namespace camdrv::fakes {
namespace {

TEST(HttpServerTest, AnswersWithTheStatusSetPerPathAndCountsRequests) {
  HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetStatus("/live.m3u8", 200, "#EXTM3U");
  server.SetStatus("/gone", 503);

  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string path;
    int status;
  };
  // "/live.m3u8?x=1" counts under "/live.m3u8" because the query is not part of the path, which is
  // why that path's count is 2.
  for (const Case& c : {Case{"/live.m3u8", 200}, Case{"/gone", 503}, Case{"/never-set", 404},
                        Case{"/live.m3u8?x=1", 200}}) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  EXPECT_EQ(server.Count("/live.m3u8"), 2);
  EXPECT_EQ(server.Count("/gone"), 1);
  EXPECT_EQ(server.Count("/never-set"), 1);
  EXPECT_EQ(server.Count("/other"), 0);
  // This request comes after the count checks, so the count of 3 it produces is never asserted.
  EXPECT_EQ(client.Get("/live.m3u8")->body, "#EXTM3U");

  // A status can change while the server runs.
  server.SetStatus("/gone", 200);
  EXPECT_EQ(client.Get("/gone")->status, 200);
  EXPECT_EQ(server.Url("/x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
}

TEST(HttpServerTest, DelayedAnswerOutlastsAShortClientTimeout) {
  HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetStatus("/slow", 200);
  server.SetDelay("/slow", std::chrono::seconds(3));
  httplib::Client client("127.0.0.1", server.port());
  // The timeout is 0 s plus 300000 µs, which is 300 ms and far below the 3 s delay, so Get fails.
  client.set_read_timeout(0, 300 * 1000);
  auto res = client.Get("/slow");
  EXPECT_FALSE(res);
  // The count rises as soon as the request arrives, before the delay, so it is already 1.
  // Destroying the server then cuts the 3 s wait short.
  EXPECT_EQ(server.WaitForCount("/slow", 1, std::chrono::seconds(5)), 1);
}

TEST(ClosedPortTest, RefusesConnections) {
  ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  EXPECT_FALSE(PortAccepts(closed.port()));
}

// The brokers' ports come from below the range that outgoing connections take theirs from, so
// that a test with many connections cannot take one before a slow broker has bound it.
TEST(FreeLoopbackPortTest, PicksBelowTheEphemeralRangeAndBindable) {
  // The file's first number is the low end of the ephemeral range.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  ASSERT_TRUE(range >> low);
  // The 11000 floor leaves at least 1000 ports between the picker's lower bound of 10000 and the
  // range.
  ASSERT_GT(low, 11000) << "the machine's ephemeral range leaves no room below it";
  for (int i = 0; i < 20; ++i) {
    int port = FreeLoopbackPort();
    EXPECT_GE(port, 10000);
    EXPECT_LT(port, low);
    // Binding each pick proves that the port was actually free.
    ClosedPort bound(port);
    EXPECT_EQ(bound.port(), port) << "port " << port << " could not be bound";
  }
}

TEST(HttpServerTest, StoppedServerRefusesConnections) {
  int port = -1;
  {
    HttpServer server;
    ASSERT_EQ(server.error(), "");
    port = server.port();
    EXPECT_TRUE(PortAccepts(port));
  }
  // After the destructor has stopped and joined the server, the port must refuse connections.
  EXPECT_FALSE(PortAccepts(port));
}

}  // namespace
}  // namespace camdrv::fakes
