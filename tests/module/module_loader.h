// What a host compiled apart from the module does differently on each
// operating system: loading the built module by path and finding its Run
// export, calling Run with the stack watched, telling where the program
// lives, and asking the process heap about a text's storage (the string rule
// of pbxdriver.h). module_loader_posix.cpp and module_loader_win32.cpp hold
// the two implementations.
#pragma once

#include <optional>
#include <string>

#include "pbxdriver.h"

namespace pbx::testing {

class LoadedModule {
 public:
  // `path` is absolute, or relative to the directory of the running program.
  explicit LoadedModule(const std::string& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return run_ != nullptr; }
  const std::string& error() const { return error_; }
  // The directory the module was loaded from.
  const std::string& directory() const { return directory_; }
  int Run(DriverContext* context) const { return run_(context); }

  // Calls Run and stores in *stack_drift how many bytes the stack pointer
  // moved across the call, its argument removed by the caller as cdecl
  // wants: 0 unless Run or a callback below it has the wrong calling
  // convention. Where the drift cannot be measured (every target but 32-bit
  // x86), *stack_drift is 0.
  int RunWatchingStack(DriverContext* context, long* stack_drift) const;

 private:
  void* handle_ = nullptr;
  RunFn run_ = nullptr;
  std::string directory_;
  std::string error_;
};

// The directory of the running test program, as the driver sees it, and the
// separator its paths use.
std::string ProgramDirectory();
char PathSeparator();

// Whether `block` is a live block of the process heap (HeapAlloc on
// GetProcessHeap). Empty where the C library's heap is the process heap and
// cannot be asked; the sanitizer build checks allocation pairs there.
std::optional<bool> ProcessHeapHolds(const void* block);

// Releases a block of the process heap as a host does. false when the heap
// refused it (a block taken from another allocator).
bool ReleaseToProcessHeap(void* block);

}  // namespace pbx::testing
