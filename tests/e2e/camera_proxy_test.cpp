// The real camera-driver binary behind a proxy: https cameras on loopback, reached through the
// tunnels of a loopback CONNECT proxy that HTTPS_PROXY names, their certificate vouched for by
// the test's own authority (SSL_CERT_FILE). The cameras are addressed as [::ffff:127.0.0.1],
// which the loopback rule does not take for this machine, so the proxy carries them.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/camera_e2e.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_platform.h"
#include "fakes/http_server.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"
#include "fakes/tls.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using namespace camdrv::e2e;

constexpr const char* kMapped = "[::ffff:127.0.0.1]";

class CameraProxyBinary : public DriverProcessTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(tls_.error(), "");
    ASSERT_EQ(tunnelled_.error(), "");
    ASSERT_EQ(refused_.error(), "");
    ASSERT_EQ(proxy_.error(), "");
    // The upper-case names only: gRPC reads the lower-case ones for its own connections.
    ASSERT_NO_FATAL_FAILURE(StartDriver(
        "camdrv-camera-proxy", {"HTTPS_PROXY=" + proxy_.Url(), "NO_PROXY=", "SSL_CERT_FILE=" + tls_.caFile()}));
  }

  fakes::TestCertificate tls_;
  fakes::HttpServer tunnelled_{tls_};
  fakes::HttpServer refused_{tls_};
  fakes::ConnectProxy proxy_;
};

TEST_F(CameraProxyBinary, AnHttpsCameraThroughATunnelIsOnlineAndARefusedTunnelFailsTheRun) {
  tunnelled_.SetStatus("/ok", 200, "#EXTM3U\n");
  refused_.SetStatus("/ok", 200, "#EXTM3U\n");
  proxy_.RefuseTunnelsTo(refused_.port());
  std::string cfg = Config({Table("T1", "1", kState,
                                  {Device("P1", "hls", tunnelled_.UrlAt(kMapped, "/ok")),
                                   Device("P2", "hls", refused_.UrlAt(kMapped, "/ok"))})});
  entity::GrpcResult r = SendStart(platform_, "s1", cfg);
  ASSERT_EQ(r.Code, 200) << r.Error << Log();

  ASSERT_TRUE(waitFor([&] { return Messages("data/default/T1/P1").size() >= 2; })) << Log();
  for (const std::string& m : Messages("data/default/T1/P1")) {
    EXPECT_NE(m.find(R"({"id":"P1","cid":"","source":"device","fields":{"state":1},)"), std::string::npos) << m;
  }
  std::string failed = R"(请求失败:  Get \")" + refused_.UrlAt(kMapped, "/ok") +
                       R"(\": CONNECT tunnel failed, response 403)";
  ASSERT_TRUE(waitFor([&] { return Log().find(failed) != std::string::npos; })) << Log();
  EXPECT_TRUE(Messages("data/default/T1/P2").empty());
  EXPECT_EQ(refused_.Count("/ok"), 0);
  EXPECT_GE(proxy_.Tunnels(), 1);
  EXPECT_GE(proxy_.Refused(), 1);
  EXPECT_EQ(Log().find("请求非200"), std::string::npos) << Log();
}

}  // namespace
}  // namespace camdrv
