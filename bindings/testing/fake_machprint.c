/* A stand-in for libmachprint.so.1 that the language packages' tests load to
 * see how they handle answers a real machine seldom gives. The environment
 * variable MACHPRINT_FAKE chooses the answer of GetHwid:
 *
 *   (unset)     true, the identifier 00 01 .. 0f, indicator 0, the pair masked
 *               with this build's positions
 *   vm          the same with indicator 3
 *   fail        false, 16 zero bytes, the unmasked pair (1, 5)
 *   wide-false  0x100 in the result register: true as a 4-byte integer, but
 *               the result is one byte, and its byte is 0 (false); the buffers
 *               as for fail
 *   other-mask  true, but the pair is masked with other positions
 *   slow        as unset, after half a second (an asynchronous call must not
 *               block its caller meanwhile)
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "machprint/machprint_config.h"

static const unsigned char kPositions[6] = MACHPRINT_MASK_POSITIONS_INIT;
static const unsigned char kOtherPositions[6] = {0, 1, 2, 3, 4, 5};

static void Mask(const unsigned char* id, const unsigned char* p, unsigned char* status) {
  status[0] ^= (unsigned char)((unsigned char)(id[p[0]] + id[p[1]]) ^ id[p[2]]);
  status[1] ^= (unsigned char)((unsigned char)(id[p[3]] - id[p[4]]) ^ id[p[5]]);
}

/* Declared with a 4-byte result on purpose (see wide-false). */
__attribute__((visibility("default"))) unsigned int GetHwid(unsigned char* status, unsigned char* id) {
  const char* mode = getenv("MACHPRINT_FAKE");
  if (mode == NULL) mode = "";
  memset(id, 0, 16);
  status[0] = 1;
  status[1] = 5;
  if (strcmp(mode, "fail") == 0) return 0;
  if (strcmp(mode, "wide-false") == 0) return 0x100;
  if (strcmp(mode, "slow") == 0) {
    struct timespec pause = {0, 500000000};
    nanosleep(&pause, NULL);
  }
  for (int i = 0; i < 16; ++i) id[i] = (unsigned char)i;
  status[1] = strcmp(mode, "vm") == 0 ? 3 : 0;
  Mask(id, strcmp(mode, "other-mask") == 0 ? kOtherPositions : kPositions, status);
  return 1;
}
