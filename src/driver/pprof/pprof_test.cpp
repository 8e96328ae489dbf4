/*
 * Exercises the profiling server over real HTTP on the loopback address. The fixture binds to a
 * port the system chooses, runs Serve on its own thread, and in teardown calls Stop before
 * joining, then expects Serve to have returned no error. The tests check each route's status and
 * body, that a CPU profile starts with a gperftools header, and that binding a held port or a
 * non-numeric port fails.
 */
#include "driver/pprof/pprof.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <thread>

namespace camdrv::driver {
namespace {

TEST(PprofAddress, Forms) {
  EXPECT_EQ(PprofAddress("", ""), ":");
  EXPECT_EQ(PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(PprofAddress("::1", "6060"), "[::1]:6060");
}

class PprofServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty port lets the system choose, so runs do not collide; Port() then tells the client
    // where to connect.
    ASSERT_FALSE(server_.Bind("127.0.0.1", "")) << "bind";
    thread_ = std::thread([this] { serve_err_ = server_.Serve(); });
  }
  void TearDown() override {
    // Stop must come before join, because Serve blocks until the server stops.
    server_.Stop();
    thread_.join();
    EXPECT_FALSE(serve_err_);
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_.Port()); }

  PprofServer server_;
  std::thread thread_;
  base::Error serve_err_;
};

TEST_F(PprofServerTest, ServesItsPaths) {
  auto c = Client();
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  const Case cases[] = {
      {"/debug/pprof/", 200, "profile"},
      {"/debug/pprof/cmdline", 200, "pprof_test"},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/pprof/trace", 501, "not available"},
      {"/debug/pprof/goroutine", 404, "Unknown profile"},
      {"/debug/requests", 200, "/debug/requests"},
      {"/debug/events", 200, "/debug/events"},
      {"/elsewhere", 404, ""},
      {"/debug/pprof/profile?seconds=x", 400, "bad seconds"},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_NE(r->body.find(k.contains), std::string::npos) << k.path << ": " << r->body;
  }
  // A heap profile needs tcmalloc, which sanitizer builds do not run on: either a
  // real sample or a clear refusal.
  auto h = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->status == 200 || (h->status == 501 && h->body.find("tcmalloc") != std::string::npos) ||
              (h->status == 501 && h->body.find("TCMALLOC_SAMPLE_PARAMETER") != std::string::npos))
      << h->status << " " << h->body;
}

TEST_F(PprofServerTest, CpuProfileIsARealProfile) {
  auto c = Client();
  // The read timeout must outlast the one-second profile and its setup.
  c.set_read_timeout(20, 0);
  std::atomic<bool> busy{true};
  // A busy thread gives the profiler CPU time to sample while the request runs.
  std::thread spin([&] {
    volatile double x = 0;
    while (busy) x = x + 1.0;
  });
  auto r = c.Get("/debug/pprof/profile?seconds=1");
  busy = false;
  spin.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The legacy CPU profile starts with the header words 0, 3, 0, period, 0.
  ASSERT_GE(r->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, r->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

TEST(PprofServer, AddressInUseIsAnError) {
  PprofServer a, b;
  ASSERT_FALSE(a.Bind("127.0.0.1", ""));
  // The second server asks for the exact port the first holds; with only SO_REUSEADDR set the bind
  // fails and the errno text reaches the message.
  base::Error e = b.Bind("127.0.0.1", std::to_string(a.Port()));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("address already in use"), std::string::npos) << e.Message();
  // A non-numeric port fails in parsing, before any socket is touched.
  EXPECT_TRUE(b.Bind("127.0.0.1", "notaport"));
}

}  // namespace
}  // namespace camdrv::driver
