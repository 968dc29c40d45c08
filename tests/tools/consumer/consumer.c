/* A program built against an installed machprint, as a user would build it:
 * C99, the public header only. Prints the identifier and the unmasked
 * indicator; exits 0 when both are consistent. */
#include <stdio.h>

#include <machprint/machprint.h>

int main(void) {
  unsigned char status[2];
  unsigned char id[16];
  unsigned char indicator = 0;
  int i;
  if (!GetHwid(status, id)) {
    fprintf(stderr, "consumer: GetHwid failed\n");
    return 1;
  }
  for (i = 0; i < 16; ++i) printf("%02x", id[i]);
  if (!machprint_unmask_status(id, status, &indicator)) {
    fprintf(stderr, "consumer: the status pair does not unmask\n");
    return 1;
  }
  printf(" %u\n", indicator);
  return 0;
}
