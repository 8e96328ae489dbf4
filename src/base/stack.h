#pragma once
// Stack traces captured where an error or a panic is made. Capturing only walks
// the frames; names and lines are resolved when the trace is printed.
#include <memory>
#include <string>

#include <boost/stacktrace/stacktrace.hpp>

namespace camdrv::base {

class Stack {
 public:
  // skip: frames of the caller's own helpers to leave out (CaptureStack itself is never shown).
  static std::shared_ptr<const Stack> Capture(int skip = 0);

  // One frame per entry: "\n<function>\n\t<file>:<line>".
  void AppendTo(std::string& out) const;
  std::string String() const;
  std::size_t Depth() const { return trace_.size(); }

 private:
  explicit Stack(boost::stacktrace::stacktrace t) : trace_(std::move(t)) {}
  boost::stacktrace::stacktrace trace_;
};

}  // namespace camdrv::base
