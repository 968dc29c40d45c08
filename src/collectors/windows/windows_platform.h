#ifndef MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_PLATFORM_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_PLATFORM_H_

#include "collectors/windows/windows_headers.h"

#include <cstdint>

#include "collectors/platform.h"
#include "collectors/windows/windows_adapter_source.h"
#include "collectors/windows/windows_host_source.h"
#include "collectors/windows/windows_vm_generation_calls.h"
#include "collectors/windows/wmi_inventory_source.h"

namespace machprint::win {

// The running Windows system as one call's Platform: the processor's CPUID,
// WMI for the inventory, the Win32 host calls and IP Helper for the adapters,
// and for explain the VM generation counter. Holds no resources between uses;
// it is built on the caller's stack for one call.
class WindowsPlatform final : public Platform {
 public:
  explicit WindowsPlatform(ComLifetimeObserver* observer = nullptr) noexcept : inventory_(observer) {}

  const CpuidReader& Cpu() override { return cpu_; }
  InventoryFacts Inventory(bool withDiskSize) override { return ReadInventoryFacts(inventory_, withDiskSize); }
  HostFacts Host() override { return ReadHostFacts(host_); }
  AdapterFacts Adapters() override { return ReadAdapterFacts(adapters_); }
  // The VM generation counter alone: the container and machine-id evidence
  // is Linux's and stays at its defaults. Throws SourceFailure when the
  // system is short of memory or handles for the moment.
  EnvironmentFacts Environment() override {
    EnvironmentFacts facts;
    const VmGenerationReading reading = ReadVmGeneration(vmGeneration_);
    facts.vmGenerationDevice = reading.device;
    facts.vmGenerationId = reading.id;
    return facts;
  }

 private:
  ProcessorCpuid cpu_;
  WmiInventorySource inventory_;
  WindowsHostSource host_;
  WindowsAdapterSource adapters_;
  WindowsVmGenerationCalls vmGeneration_;
};

}  // namespace machprint::win

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_PLATFORM_H_
