/* A 32-bit C host of machprint.dll as a customer builds one with mingw:
 * linked with the import library libmachprint.dll.a, machprint.dll beside
 * the program. It calls GetHwid through the import, then through a __cdecl
 * function pointer taken with GetProcAddress, and checks that the call
 * through the pointer leaves the stack pointer where it was: GetHwid is
 * cdecl, so the caller removes the two arguments; a stdcall GetHwid would
 * remove them itself and move the stack pointer by 8 bytes.
 *
 *   dll_c_host_test            GetProcAddress on the machprint.dll loaded by the import
 *   dll_c_host_test DLL        GetProcAddress on DLL (a stand-in with the wrong convention)
 *
 * Prints one line per check and a closing "N passed, N failed" line; exits
 * non-zero when any check failed. */
#include <windows.h>

#include <objbase.h>

#include <stdio.h>
#include <string.h>

#include <machprint/machprint.h>

typedef bool(__cdecl* GetHwidFunction)(unsigned char* status, unsigned char* id);

static int passed;
static int failed;

static void Check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (ok) {
    ++passed;
  } else {
    ++failed;
  }
}

/* Calls getHwid(status, id) the way a cdecl caller does (push the
 * arguments, call, remove the arguments) and returns how far the stack
 * pointer moved across the call: 0 for a cdecl function, 8 for a stdcall one,
 * which removes its arguments itself. The call sits in one asm statement
 * that puts the stack pointer back before it ends, so the measurement does
 * not depend on how the compiler passes arguments, and a wrong convention
 * is reported instead of corrupting this frame. ESI (kept by the callee)
 * holds the stack pointer across the call; EAX, ECX and EDX are the
 * caller's to lose. */
static long CallMeasuringStack(GetHwidFunction getHwid, unsigned char* status, unsigned char* id, bool* result) {
  unsigned long eax;
  unsigned long ecx;
  unsigned long edx;
  long moved;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "pushl %%edx\n\t"
      "pushl %%ecx\n\t"
      "call *%%eax\n\t"
      "addl $8, %%esp\n\t"
      "movl %%esp, %%ecx\n\t"
      "subl %%esi, %%ecx\n\t"
      "movl %%esi, %%esp\n\t"
      "movl %%ecx, %%esi"
      : "=a"(eax), "=c"(ecx), "=d"(edx), "=&S"(moved)
      : "0"(getHwid), "1"(status), "2"(id)
      : "memory", "cc");
  (void)ecx;
  (void)edx;
  *result = (eax & 0xFF) != 0; /* one-byte result: only AL counts */
  return moved;
}

/* Wine runs Windows programs with Unix paths in their arguments; its drive
 * Z: is the Unix root. */
static void WindowsPath(const char* path, char* out, size_t size) {
  size_t i = 0;
  if (path[0] == '/' && size > 2) {
    out[i++] = 'Z';
    out[i++] = ':';
  }
  for (; *path != '\0' && i + 1 < size; ++path) out[i++] = *path == '/' ? '\\' : *path;
  out[i] = '\0';
}

int main(int argc, char** argv) {
  unsigned char status[2], id[16], pointerStatus[2], pointerId[16];
  bool ok;
  bool pointerOk = false;
  unsigned char indicator = 0;
  HMODULE module;
  GetHwidFunction getHwid;
  long moved;

  if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) {
    Check(0, "CoInitializeEx");
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }

  memset(status, 0xAA, sizeof status);
  memset(id, 0xAA, sizeof id);
  ok = GetHwid(status, id);
  Check(ok, "GetHwid through the import library returns true");
  Check(machprint_unmask_status(id, status, &indicator) == 1, "its status pair unmasks to the constant 1");

  if (argc > 1) {
    char path[MAX_PATH];
    WindowsPath(argv[1], path, sizeof path);
    module = LoadLibraryA(path);
  } else {
    module = GetModuleHandleA("machprint.dll");
  }
  Check(module != NULL, "the module is loaded");
  /* Through void(*)(void): GetProcAddress's FARPROC has no parameters. */
  getHwid = module != NULL ? (GetHwidFunction)(void (*)(void))GetProcAddress(module, "GetHwid") : NULL;
  Check(getHwid != NULL, "GetProcAddress finds GetHwid");
  if (getHwid != NULL) {
    memset(pointerStatus, 0xAA, sizeof pointerStatus);
    memset(pointerId, 0xAA, sizeof pointerId);
    moved = CallMeasuringStack(getHwid, pointerStatus, pointerId, &pointerOk);
    if (moved != 0) printf("the stack pointer moved by %ld bytes across the call\n", moved);
    Check(moved == 0, "the stack pointer is the same before and after the call (cdecl)");
    Check(pointerOk && memcmp(pointerId, id, sizeof id) == 0 && memcmp(pointerStatus, status, sizeof status) == 0,
          "the call through the pointer gives the same identifier and status pair");
    if (moved == 0) {
      /* Now as a customer writes it, the compiler making the call. */
      memset(pointerStatus, 0xAA, sizeof pointerStatus);
      memset(pointerId, 0xAA, sizeof pointerId);
      pointerOk = getHwid(pointerStatus, pointerId);
      Check(pointerOk && memcmp(pointerId, id, sizeof id) == 0, "a plain C call through the pointer agrees");
    }
  }

  CoUninitialize();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
