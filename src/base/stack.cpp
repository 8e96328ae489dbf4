#include "base/stack.h"

namespace camdrv::base {

std::shared_ptr<const Stack> Stack::Capture(int skip) {
  // 1 for Capture itself.
  return std::shared_ptr<const Stack>(
      new Stack(boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64)));
}

void Stack::AppendTo(std::string& out) const {
  for (const auto& frame : trace_) {
    std::string name = frame.name();
    if (name.empty()) name = "???";
    out += '\n';
    out += name;
    out += "\n\t";
    std::string file = frame.source_file();
    if (file.empty()) {
      out += "???";
    } else {
      out += file;
      out += ':';
      out += std::to_string(frame.source_line());
    }
  }
}

// The text starts with a newline, because AppendTo puts one before each frame.
std::string Stack::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

}  // namespace camdrv::base
