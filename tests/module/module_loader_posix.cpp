/*
 * Loads the module with dlopen and looks up Run. A failed step leaves run_ null and a text in
 * error_, so loaded() must be true before Run or RunWatchingStack is called.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/module/module_loader.h"

namespace pbx::testing {

LoadedModule::LoadedModule(const std::string& path) {
  const std::string full = path.empty() || path[0] == '/' ? path : ProgramDirectory() + "/" + path;
  directory_ = full.substr(0, full.rfind('/'));
  handle_ = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = dlerror();
    return;
  }
  // The handle is kept even when Run is missing, so the destructor still closes it.
  run_ = reinterpret_cast<RunFn>(dlsym(handle_, "Run"));
  if (run_ == nullptr) error_ = "no Run export";
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

int LoadedModule::RunWatchingStack(DriverContext* context, long* stack_drift) const {
  // Callbacks and Run share the platform's one convention here.
  *stack_drift = 0;
  return run_(context);
}

std::string ProgramDirectory() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink writes no terminator, so the string is built from the returned length.
  std::string p(path, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

char PathSeparator() { return '/'; }

std::optional<bool> ProcessHeapHolds(const void*) { return std::nullopt; }

bool ReleaseToProcessHeap(void* block) {
  std::free(block);
  return true;
}

}  // namespace pbx::testing
