/* Machprint: a stable, keyed 16-byte identifier of the machine a program runs
 * on. Usable from C99 and C++.
 *
 *   unsigned char status[2], id[16];
 *   if (GetHwid(status, id)) { send id and status to the server }
 *
 * On success GetHwid returns true, writes the identifier to id[0..15] and a
 * masked status pair to status[0..1]; the server unmasks the pair with the
 * identifier (machprint_unmask_status below) and gets back the constant 1
 * and the virtual-machine indicator byte (0 = no virtual machine indicated).
 * On failure it returns false, id holds 16 zero bytes and status holds the
 * unmasked pair (1, indicator). A null pointer for either argument makes the
 * call return false; a non-null one still receives its failure value.
 *
 * The call is synchronous and keeps no state. On Windows the calling thread
 * must have entered a COM apartment (CoInitializeEx) before the call.
 */
#ifndef MACHPRINT_MACHPRINT_H_
#define MACHPRINT_MACHPRINT_H_

#include "machprint/machprint_config.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* MACHPRINT_API: exported from the library that defines GetHwid, imported
 * from the DLL by its users on Windows. Define MACHPRINT_STATIC when linking
 * a static build of the library. */
#ifndef MACHPRINT_API
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(MACHPRINT_BUILDING_LIBRARY)
#define MACHPRINT_API __declspec(dllexport)
#elif defined(MACHPRINT_STATIC)
#define MACHPRINT_API
#else
#define MACHPRINT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_API __attribute__((visibility("default")))
#else
#define MACHPRINT_API
#endif
#endif

/* The C calling convention: the caller removes the arguments. */
#ifndef MACHPRINT_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define MACHPRINT_CALL __cdecl
#else
#define MACHPRINT_CALL
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* status: 2 writable bytes; id: 16 writable bytes. The result is one byte:
 * true when the identifier was computed. */
MACHPRINT_API bool MACHPRINT_CALL GetHwid(unsigned char* status, unsigned char* id);

/* The status-pair mask with six identifier byte positions a, b, c, d, e, f
 * (each 0 to 15), applied to pair[0..1] in place:
 *   mask0 = ((id[a] + id[b]) mod 256) XOR id[c]    pair byte 0 XOR mask0
 *   mask1 = ((id[d] - id[e]) mod 256) XOR id[f]    pair byte 1 XOR mask1
 * GetHwid masks its pair with it; applied again with the same identifier it
 * unmasks. Returns 1; returns 0 and leaves the pair unchanged for a null
 * argument or a position above 15. */
static inline int machprint_mask_status_at(const unsigned char id[16], unsigned char pair[2],
                                           const unsigned char positions[6]) {
  unsigned char mask0, mask1;
  int i;
  if (id == 0 || pair == 0 || positions == 0) return 0;
  for (i = 0; i < 6; ++i) {
    if (positions[i] > 15) return 0;
  }
  /* (The & 15 changes nothing after the check; it keeps every index visibly
   * inside the identifier, for compilers that warn about array bounds.) */
  mask0 = (unsigned char)((unsigned char)(id[positions[0] & 15] + id[positions[1] & 15]) ^ id[positions[2] & 15]);
  mask1 = (unsigned char)((unsigned char)(id[positions[3] & 15] - id[positions[4] & 15]) ^ id[positions[5] & 15]);
  pair[0] = (unsigned char)(pair[0] ^ mask0);
  pair[1] = (unsigned char)(pair[1] ^ mask1);
  return 1;
}

/* Unmasks a status pair that GetHwid returned together with `id`, using the
 * positions a..f as above. Returns 1 when byte 0 unmasks to the constant 1
 * (the pair belongs to this identifier and these positions) and then stores
 * the unmasked indicator byte in *indicator (if not null); returns 0
 * otherwise, also for a null argument or a position above 15, and leaves
 * *indicator unchanged. */
static inline int machprint_unmask_status_at(const unsigned char id[16], const unsigned char masked[2],
                                             const unsigned char positions[6], unsigned char* indicator) {
  unsigned char pair[2];
  if (masked == 0) return 0;
  pair[0] = masked[0];
  pair[1] = masked[1];
  if (!machprint_mask_status_at(id, pair, positions) || pair[0] != 1) return 0;
  if (indicator != 0) *indicator = pair[1];
  return 1;
}

/* The same with the positions this build masks with
 * (MACHPRINT_MASK_POSITIONS_INIT in machprint/machprint_config.h). */
static inline int machprint_unmask_status(const unsigned char id[16], const unsigned char masked[2],
                                          unsigned char* indicator) {
  static const unsigned char positions[6] = MACHPRINT_MASK_POSITIONS_INIT;
  return machprint_unmask_status_at(id, masked, positions, indicator);
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MACHPRINT_MACHPRINT_H_ */
