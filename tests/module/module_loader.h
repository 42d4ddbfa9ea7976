// Loads the built driver module by path and finds its Run export, as a host
// compiled apart from it would.
#pragma once

#include <string>

#include "driver/pbxdriver.h"

namespace pbx::testing {

class DriverModule {
 public:
  explicit DriverModule(const std::string& path);
  ~DriverModule();
  DriverModule(const DriverModule&) = delete;
  DriverModule& operator=(const DriverModule&) = delete;

  bool loaded() const { return run_ != nullptr; }
  const std::string& error() const { return error_; }
  int Run(DriverContext* context) const { return run_(context); }

 private:
  void* handle_ = nullptr;
  RunFn run_ = nullptr;
  std::string error_;
};

// The directory of the running test program, as the driver will see it.
std::string ProgramDirectory();

}  // namespace pbx::testing
