#pragma once
// Temporary folders for tests:
//   MakeTempDir - a new private folder under $TMPDIR (or /tmp) whose name
//                 starts with prefix; empty text on failure. The caller removes it.
//   TempDir     - such a folder for the life of the object, removed with
//                 everything below it afterwards.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace camdrv::testsupport {

inline std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "camdrv-test-") : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  // Writes text into the file name (relative to the folder) and gives its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace camdrv::testsupport
