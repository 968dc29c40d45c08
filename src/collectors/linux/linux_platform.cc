#include "collectors/linux/linux_platform.h"

#include <new>
#include <utility>

#include "base/cpuid.h"
#include "export/hardware_id.h"
#include "export/system_platform.h"
#include "export/vm_probe.h"

namespace machprint {
namespace {

std::unique_ptr<PermanentAddressProvider> MakePermanentAddressProvider(const RootedFileSystem& fs) {
  if (fs.IsLiveSystem()) return std::make_unique<EthtoolPermanentAddress>();
  return std::make_unique<FilePermanentAddress>(fs);
}

}  // namespace

LinuxPlatform::LinuxPlatform(std::string root)
    : fs_(std::move(root)),
      permanent_(MakePermanentAddressProvider(fs_)),
      inventory_(fs_),
      host_(fs_),
      adapters_(fs_, *permanent_) {}

std::uint8_t LinuxPlatform::VmProbe() { return ProbeVirtualMachine(ProcessorCpuid()); }

bool ComputeSystemHardwareId(std::uint8_t* status, std::uint8_t* id) noexcept {
  try {
    LinuxPlatform platform("/");
    return ComputeHardwareId(platform, status, id);
  } catch (...) {
    // Only the platform's construction can throw here (memory); the
    // computation itself never does. The call fails like any other: zero
    // identifier, unmasked pair with the probe's byte.
    WriteFailureResult(status, id, ProbeVirtualMachine(ProcessorCpuid()));
    return false;
  }
}

}  // namespace machprint
