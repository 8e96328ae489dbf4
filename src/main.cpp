// camera-driver: the device-driver process of the camera driver.
#include <memory>
#include <string>

#include "driver/app/app.h"
#include "driver/app/signals.h"
#include "logger/handler.h"
#include "services/camera_driver.h"

#ifndef CAMDRV_VERSION
#define CAMDRV_VERSION "dev"
#endif

namespace {
const char* const VERSION = CAMDRV_VERSION;
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked set.
  camdrv::driver::WatchStopSignals();
  camdrv::logger::PlainPrintln(std::string("版本: "), std::string(VERSION));
  std::shared_ptr<camdrv::driver::App> app = camdrv::driver::NewApp(argc, argv);
  app->Start(std::make_shared<camdrv::services::CameraDriver>());
}
