// The module's load notification handler. The library has no state to set up
// or tear down: it only asks not to be told about threads starting and ending,
// so thread creation in the host never has to enter this module.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}
