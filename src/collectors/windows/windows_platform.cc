#include "collectors/windows/windows_headers.h"
#include "collectors/windows/windows_platform.h"

#include "base/cpuid.h"
#include "export/hardware_id.h"
#include "export/system_platform.h"
#include "export/vm_probe.h"

namespace machprint {
namespace win {

std::uint8_t WindowsPlatform::VmProbe() { return ProbeVirtualMachine(ProcessorCpuid()); }

}  // namespace win

bool ComputeSystemHardwareId(std::uint8_t* status, std::uint8_t* id) noexcept {
  win::WindowsPlatform platform;
  return ComputeHardwareId(platform, status, id);
}

}  // namespace machprint
