/* The public header compiled as C: GetHwid's declaration and the unmask
 * helpers must work from a C99 translation unit. */
#include "machprint/machprint.h"

#include "core/unmask_from_c.h"

GetHwidFunction MachprintGetHwidFromC(void) { return &GetHwid; }

int MachprintUnmaskFromC(const unsigned char id[16], const unsigned char masked[2], unsigned char* indicator) {
  return machprint_unmask_status(id, masked, indicator);
}

int MachprintUnmaskAtFromC(const unsigned char id[16], const unsigned char masked[2], const unsigned char positions[6],
                           unsigned char* indicator) {
  return machprint_unmask_status_at(id, masked, positions, indicator);
}

unsigned MachprintBoolSizeFromC(void) { return (unsigned)sizeof(bool); }
