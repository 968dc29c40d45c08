/*
 * Runs the virtual-machine probe over the processor's own CPUID.
 */
#include "collectors/windows/windows_headers.h"
#include "collectors/windows/windows_platform.h"

#include "base/cpuid.h"
#include "collectors/vm_probe.h"

namespace machprint::win {

// The temporary reader lives until the probe returns; cpu_ stays unused here.
std::uint8_t WindowsPlatform::VmProbe() { return ProbeVirtualMachine(ProcessorCpuid()); }

}  // namespace machprint::win
