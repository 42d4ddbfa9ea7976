// A fresh directory per test, removed with its files afterwards.
#pragma once

#include <string>

namespace pbxhost::testing {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `text` to `path` with permission bits `mode`.
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string ReadFile(const std::string& path);

}  // namespace pbxhost::testing
