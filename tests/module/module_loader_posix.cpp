#include <dlfcn.h>
#include <unistd.h>

#include "tests/module/module_loader.h"

namespace pbx::testing {

DriverModule::DriverModule(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = dlerror();
    return;
  }
  run_ = reinterpret_cast<RunFn>(dlsym(handle_, "Run"));
  if (run_ == nullptr) error_ = "no Run export";
}

DriverModule::~DriverModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::string ProgramDirectory() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace pbx::testing
