// The driver module, loaded at run time by path, as any host compiled apart
// from it loads it: dlopen, then the one export "Run".
#pragma once

#include <string>

#include "pbxdriver.h"

namespace pbxhost {

class DriverModule {
 public:
  // Loads `path`; check loaded() and error().
  explicit DriverModule(const std::string& path);
  ~DriverModule();
  DriverModule(const DriverModule&) = delete;
  DriverModule& operator=(const DriverModule&) = delete;

  bool loaded() const { return run_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // Blocks until the driver's work ends; always 0.
  int Run(DriverContext* context) const { return run_(context); }

 private:
  std::string path_;
  void* handle_ = nullptr;
  RunFn run_ = nullptr;
  std::string error_;
};

// The directory of this executable (where the driver writes its trace files).
std::string ExecutableDirectory();

// The module that belongs with this executable: in the build tree
// <executable dir>/../driver/libpbxdriver.so, once installed
// <executable dir>/../libpbxdriver.so (PREFIX/lib beside PREFIX/lib/pbxhost);
// the first of them that exists, else the build tree's.
std::string DefaultDriverPath();

}  // namespace pbxhost
