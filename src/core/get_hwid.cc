// The library's one exported function.
#include "machprint/machprint.h"

#include <cstdint>

#include "core/system_platform.h"

static_assert(sizeof(bool) == 1, "GetHwid's result is one byte");
static_assert(sizeof(unsigned char) == sizeof(std::uint8_t));

extern "C" MACHPRINT_API bool MACHPRINT_CALL GetHwid(unsigned char* status, unsigned char* id) {
  // ComputeSystemHardwareId is noexcept: nothing thrown inside can cross this
  // C boundary. It copes with a null pointer for either buffer itself (the
  // other one still receives its failure value).
  return machprint::ComputeSystemHardwareId(status, id);
}
