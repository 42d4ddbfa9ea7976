#include "host/hosting/driver_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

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
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string executable(path, static_cast<size_t>(length));
  const size_t slash = executable.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : executable.substr(0, slash);
}

std::string DefaultDriverPath() {
  // The build tree first (host/ and driver/ side by side), then the
  // installed layout (PREFIX/lib/pbxhost/pbxhost and PREFIX/lib/libpbxdriver.so).
  const std::string dir = ExecutableDirectory();
  const std::string slash = dir == "/" ? "" : "/";
  std::string first;
  for (const char* relative : {"../driver/libpbxdriver.so", "../libpbxdriver.so"}) {
    std::error_code ignored;
    const std::string path =
        std::filesystem::weakly_canonical(dir + slash + relative, ignored).string();
    if (first.empty()) first = path;
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  return first;
}

}  // namespace pbxhost
