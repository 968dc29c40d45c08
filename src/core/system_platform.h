#ifndef MACHPRINT_CORE_SYSTEM_PLATFORM_H_
#define MACHPRINT_CORE_SYSTEM_PLATFORM_H_

#include <cstdint>

namespace machprint {

// One GetHwid call on the system the library was built for: builds that
// system's Platform (probe and fact sources) on the calling thread's stack
// and runs ComputeHardwareId with it. Each platform directory (Windows,
// Linux) defines it; the C entry GetHwid calls it. Same contract as
// ComputeHardwareId: never throws, null pointers give false.
bool ComputeSystemHardwareId(std::uint8_t* status, std::uint8_t* id) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_CORE_SYSTEM_PLATFORM_H_
