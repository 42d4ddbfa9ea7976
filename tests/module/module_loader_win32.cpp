#include <windows.h>

#include "tests/module/module_loader.h"

// Calls `run` with `context` as a cdecl caller does and stores how far the
// stack pointer moved across the call. The stack pointer before the call is
// kept in ESI, which every callee must preserve; the caller's own frame is
// restored from EBP whatever the drift.
extern "C" int PbxCallRunWatched(RunFn run, DriverContext* context, long* stack_drift);
asm(R"(
  .text
  .globl _PbxCallRunWatched
  .def _PbxCallRunWatched; .scl 2; .type 32; .endef
_PbxCallRunWatched:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl %esp, %esi
  pushl 12(%ebp)
  call *8(%ebp)
  addl $4, %esp
  movl %esp, %ecx
  subl %esi, %ecx
  movl 16(%ebp), %edx
  movl %ecx, (%edx)
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

namespace pbx::testing {

LoadedModule::LoadedModule(const std::string& path) {
  std::string full = path;
  const bool absolute = full.size() > 1 && (full[1] == ':' || full[0] == '\\' || full[0] == '/');
  if (!absolute) full = ProgramDirectory() + "\\" + full;
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  directory_ = full.substr(0, full.rfind('\\'));
  HMODULE module = LoadLibraryA(full.c_str());
  if (module == nullptr) {
    error_ = "LoadLibraryA(" + full + ") failed with error " + std::to_string(GetLastError());
    return;
  }
  handle_ = module;
  run_ = reinterpret_cast<RunFn>(reinterpret_cast<void*>(GetProcAddress(module, "Run")));
  if (run_ == nullptr) error_ = "no Run export";
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

int LoadedModule::RunWatchingStack(DriverContext* context, long* stack_drift) const {
  return PbxCallRunWatched(run_, context, stack_drift);
}

std::string ProgramDirectory() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  std::string p(path, n);
  return p.substr(0, p.rfind('\\'));
}

char PathSeparator() { return '\\'; }

std::optional<bool> ProcessHeapHolds(const void* block) {
  if (block == nullptr) return false;
  return HeapValidate(GetProcessHeap(), 0, block) != 0;
}

bool ReleaseToProcessHeap(void* block) { return HeapFree(GetProcessHeap(), 0, block) != 0; }

}  // namespace pbx::testing
