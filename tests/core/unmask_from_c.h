/*
 * Lets the C++ tests call the public header's helpers as compiled by a C compiler; C linkage makes
 * the names match in both languages.
 */
#ifndef MACHPRINT_TESTS_CORE_UNMASK_FROM_C_H_
#define MACHPRINT_TESTS_CORE_UNMASK_FROM_C_H_

#include "machprint/machprint.h"

#ifdef __cplusplus
extern "C" {
#endif

// Carries the calling convention, so GetHwid's declaration must match it to convert.
typedef bool(MACHPRINT_CALL* GetHwidFunction)(unsigned char* status, unsigned char* id);
GetHwidFunction MachprintGetHwidFromC(void);
int MachprintUnmaskFromC(const unsigned char id[16], const unsigned char masked[2], unsigned char* indicator);
int MachprintUnmaskAtFromC(const unsigned char id[16], const unsigned char masked[2], const unsigned char positions[6],
                           unsigned char* indicator);
unsigned MachprintBoolSizeFromC(void);

#ifdef __cplusplus
}
#endif

#endif  // MACHPRINT_TESTS_CORE_UNMASK_FROM_C_H_
