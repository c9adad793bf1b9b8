// Small helpers shared by the tests: a temporary directory and file access.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korva {

// A folder of its own in `parent`, removed with all it holds at the end.
// When none can be made the test fails (the constructor throws): it never
// falls back on a folder that it did not make.
struct TempDir {
  std::filesystem::path dir;
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/korva-test-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot make a temporary folder in " + parent + ": " + std::strerror(errno));
    dir = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace korva
