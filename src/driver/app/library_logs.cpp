/*
 * Installs one sink on the protocol libraries. It maps each library log level to the logger's
 * level and writes the line through the default structured handler.
 */
#include "driver/app/library_logs.h"

#include "logger/handler.h"
#include "protocol/library_log.h"

namespace camdrv::driver {

void RouteLibraryLogs() {
  protocol::SetLibraryLogSink([](protocol::LibraryLogLevel level, std::string_view line) {
    using logger::Level;
    // Info is the starting value, so a level outside the four cases is written at Info.
    Level l = Level::Info;
    switch (level) {
      case protocol::LibraryLogLevel::kDebug:
        l = Level::Debug;
        break;
      case protocol::LibraryLogLevel::kInfo:
        l = Level::Info;
        break;
      case protocol::LibraryLogLevel::kWarning:
        l = Level::Warn;
        break;
      case protocol::LibraryLogLevel::kError:
        l = Level::Error;
        break;
    }
    // The handler never calls back into the libraries, as the sink requires.
    logger::SlogDefault()->Write(l, line);
  });
}

}  // namespace camdrv::driver
