/* A stand-in for machprint.dll whose GetHwid has the wrong calling
 * convention, stdcall: the callee removes its 8 bytes of arguments. Exported
 * under the plain name (linked with --kill-at), so that only the convention
 * differs. dll_c_host_test must report the moved stack pointer. */
#include <stdbool.h>
#include <string.h>

__declspec(dllexport) bool __stdcall GetHwid(unsigned char* status, unsigned char* id) {
  status[0] = 1;
  status[1] = 0;
  memset(id, 0, 16);
  return false;
}
