/*
 * Gives a test its own temporary directory and reads and writes whole files as raw bytes.
 */
#include "testkit/test_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pbxhost::testing {

TestDir::TestDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/pbxhost-test-XXXXXX";
  // Replaces the X's in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TestDir::~TestDir() {
  // The error_code overload reports failure without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  {
    // The inner scope closes, and so flushes, the file before chmod.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pbxhost::testing
