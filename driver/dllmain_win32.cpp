// Loading and unloading the DLL need nothing of ours: the driver keeps no
// global state, so every notification is accepted as it comes. Thread
// notifications stay on because the statically linked C++ runtime relies
// on them.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
