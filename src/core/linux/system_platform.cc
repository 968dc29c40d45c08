// ComputeSystemHardwareId of libmachprint.so and libmachprint.a: the Linux
// platform over the live file system.
#include "core/system_platform.h"

#include "base/processor_id.h"
#include "collectors/linux/linux_platform.h"
#include "collectors/vm_probe.h"
#include "core/hardware_id.h"

namespace machprint {

bool ComputeSystemHardwareId(std::uint8_t* status, std::uint8_t* id) noexcept {
  try {
    LinuxPlatform platform("/");
    return ComputeHardwareId(platform, status, id);
  } catch (...) {
    // Only the platform's construction can throw here (memory); the
    // computation itself never does. The call fails like any other: zero
    // identifier, unmasked pair with the probe's byte.
    WriteFailureResult(status, id, VmProbe(ProcessorCpuid()));
    return false;
  }
}

}  // namespace machprint
