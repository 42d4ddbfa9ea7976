/*
 * Loads the driver's shared library at run time and finds its Run function, by default in a path
 * relative to the running executable. A failed load does not throw: the reason is left in error_.
 * The destructor unloads the library, so run_ must not be called after that.
 */
#include "host/driver_module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace pbxhost {

DriverModule::DriverModule(const std::string& path) : path_(path) {
  // RTLD_LOCAL: the module's own symbols stay its own; it exports only Run.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "cannot load " + path;
    return;
  }
  run_ = reinterpret_cast<RunFn>(dlsym(handle_, "Run"));
  if (run_ == nullptr) error_ = path + " has no export named Run";
}

DriverModule::~DriverModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::string ExecutableDirectory() {
  char path[4096];
  // readlink writes no NUL, so the length comes from n.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

std::string DefaultDriverPath() { return ExecutableDirectory() + "/../driver/libpbxdriver.so"; }

}  // namespace pbxhost
