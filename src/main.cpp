// camera-driver: the device-driver process of the camera driver.
#include <dlfcn.h>

#include <cstdlib>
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

// The release binary runs on tcmalloc, whose threads each keep a cache of the
// memory they freed, 32 MB in all by default. Here the frees come in bursts
// from many threads at once (the probe threads, the task workers that grow
// with a burst of due cameras, the broker's client), and what those caches
// hold between bursts stays resident: about 1 MB of the 10 MB a thousand
// cameras cost, 6 to 9 MB of the 35 MB of a thousand https ones. 2 MB in all
// still serves a burst's allocations from the caches; past it, freed memory
// goes back to the shared lists, for whichever thread asks next. An
// operator's own TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES is kept, and a build on
// another allocator (the sanitizers') has nothing to bound.
constexpr size_t kThreadCaches = 2 * 1024 * 1024;

void BoundAllocatorCaches() {
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) return;
  using SetFn = int (*)(const char*, size_t);
  auto set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "MallocExtension_SetNumericProperty"));
  if (set != nullptr) (void)set("tcmalloc.max_total_thread_cache_bytes", kThreadCaches);
}
}  // namespace

int main(int argc, char** argv) {
  BoundAllocatorCaches();
  // Before any thread exists, so that every thread inherits the blocked set.
  camdrv::driver::WatchStopSignals();
  camdrv::logger::PlainPrintln(std::string("版本: "), std::string(VERSION));
  std::shared_ptr<camdrv::driver::App> app = camdrv::driver::NewApp(argc, argv);
  app->Start(std::make_shared<camdrv::services::CameraDriver>());
}
