/* Calls GetHwid and prints what a client would send to its server: the
 * identifier and the masked status pair, as hex. Also shows the unmasking a
 * server does (normally on the server, never needed on the client).
 *
 * Linux:    cc print_hwid.c $(pkg-config --cflags --libs machprint)
 * Windows:  i686-w64-mingw32-gcc print_hwid.c -Iinclude -Llib -lmachprint -lole32
 *           (in the unpacked win32 zip; ole32 for CoInitializeEx below;
 *           machprint.dll beside the program)
 */
#include <stdio.h>

#ifdef _WIN32
#include <objbase.h>
#endif

#include <machprint/machprint.h>

int main(void) {
  unsigned char status[2];
  unsigned char id[16];
  unsigned char indicator = 0;
  int ok;
  int i;

#ifdef _WIN32
  /* The library reads WMI through COM and relies on its host for COM. */
  if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) {
    fprintf(stderr, "COM could not be initialised\n");
    return 1;
  }
#endif

  ok = GetHwid(status, id);

#ifdef _WIN32
  CoUninitialize();
#endif

  if (!ok) {
    /* id holds 16 zero bytes; status is (1, indicator), unmasked. */
    fprintf(stderr, "GetHwid failed\n");
    return 1;
  }

  printf("id     ");
  for (i = 0; i < 16; ++i) printf("%02x", id[i]);
  printf("\nstatus %02x%02x\n", status[0], status[1]);

  /* What the server does with the pair it received. */
  if (!machprint_unmask_status(id, status, &indicator)) {
    fprintf(stderr, "the status pair does not belong to the identifier\n");
    return 1;
  }
  printf("virtual machine indicated: %s (indicator %u)\n", indicator ? "yes" : "no", indicator);
  return 0;
}
