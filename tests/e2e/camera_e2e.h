#pragma once
// Helpers of the end-to-end tests that run the real binary as the camera driver: waiting,
// building start configurations, and sending a start request through the fake platform.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "driver/entity/command.h"
#include "fakes/fake_platform.h"

namespace camdrv::e2e {

// Waits until cond holds or the timeout passes; returns cond's last value.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A start configuration: tables of devices, each table with its probe interval and tags.
inline std::string Table(const std::string& id, const std::string& interval,
                         const std::string& tags, const std::vector<std::string>& devices) {
  std::string d;
  for (size_t i = 0; i < devices.size(); ++i) d += (i ? "," : "") + devices[i];
  return R"({"id":")" + id + R"(","device":{"settings":{"interval":)" + interval +
         R"(},"tags":)" + tags + R"(},"devices":[)" + d + "]}";
}
inline std::string Device(const std::string& id, const std::string& protocol,
                          const std::string& url) {
  return R"({"id":")" + id + R"(","device":{"settings":{"protocol":")" + protocol +
         R"(","hlsUrl":")" + url + R"("}}})";
}
inline std::string Config(const std::vector<std::string>& tables, const std::string& extra = "") {
  std::string s = R"({"id":"inst",)" + extra + R"("tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tables[i];
  return s + "]}";
}
inline constexpr const char* kState = R"([{"id":"state","name":"在线"}])";

// Sends a start request and returns the answer's envelope (code -1 when none came).
inline entity::GrpcResult SendStart(fakes::FakePlatform& platform, const std::string& request,
                                    const std::string& config) {
  ::driver::StartRequest req;
  req.set_request(request);
  req.set_config(config);
  entity::GrpcResult r;
  r.Code = -1;
  if (!platform.Send<fakes::stream::Start>(req)) return r;
  auto a = platform.Await<fakes::stream::Start>(request, std::chrono::seconds(30));
  if (!a) return r;
  r.Error = a->message();
  // The callers check Code and Error: an answer that does not read leaves them at -1 and the raw
  // text, or at what could be read, and the check shows it.
  (void)base::json::Unmarshal(a->message(), &r);
  return r;
}

}  // namespace camdrv::e2e
