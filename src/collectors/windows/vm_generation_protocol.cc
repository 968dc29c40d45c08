// The one-request read of the VM generation counter.

#include "collectors/windows/vm_generation_protocol.h"

#include <cstdint>
#include <string>

#include "base/scoped_handle.h"
#include "base/secure_buffer.h"
#include "collectors/source_failure.h"

namespace machprint {
namespace {

// The errors that say the system is short of something right now, not that
// the machine lacks the device or its ID.
const char* MomentaryFailure(std::uint32_t error) noexcept {
  switch (error) {
    case kErrorNotEnoughMemory: return "not enough memory (ERROR_NOT_ENOUGH_MEMORY)";
    case kErrorOutOfMemory: return "out of memory (ERROR_OUTOFMEMORY)";
    case kErrorTooManyOpenFiles: return "too many open handles (ERROR_TOO_MANY_OPEN_FILES)";
    case kErrorNoSystemResources: return "not enough system resources (ERROR_NO_SYSTEM_RESOURCES)";
    default: return nullptr;
  }
}

// The device's handle, owned by base's handle owner and closed through the
// calls: on every way out, the thrown one included, and once.
struct DeviceTraits {
  using Handle = DeviceHandle;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle handle) noexcept { return handle != nullptr; }
  bool Close(Handle handle) const noexcept {
    calls->Close(handle);
    return true;
  }
  VmGenerationCalls* calls = nullptr;
};

}  // namespace

VmGenerationReading ReadVmGeneration(VmGenerationCalls& calls) {
  VmGenerationReading reading;
  DeviceHandle handle = nullptr;
  std::uint32_t error = 0;
  if (!calls.Open(kVmGenerationCounterPath, handle, error)) {
    if (const char* reason = MomentaryFailure(error)) {
      throw SourceFailure(std::string(reason) + " opening the VM generation counter");
    }
    // A refusal shows a device that is there. Not found is no such device (a
    // host, most hypervisors, Wine); any other error shows nothing either way,
    // and a device is evidence of a virtual machine, so it is not claimed.
    reading.device = error == kErrorAccessDenied || error == kErrorSharingViolation;
    return reading;
  }
  const ScopedHandle<DeviceTraits> device(handle, DeviceTraits{&calls});
  reading.device = true;

  // The device's answer, wiped however the call ends (a throw included).
  SecureBuffer<std::array<std::uint8_t, kVmGenerationIdSize>> answer;
  std::uint32_t returned = 0;
  error = 0;
  const bool answered = calls.Control(device.get(), kIoctlVmGenerationCounterRead, answer.get().data(),
                                      kVmGenerationIdSize, returned, error);
  if (!answered) {
    if (const char* reason = MomentaryFailure(error)) {
      throw SourceFailure(std::string(reason) + " reading the VM generation counter");
    }
  } else if (returned == kVmGenerationIdSize) {
    // The bytes as the device wrote them: the low 64 bits, then the high,
    // each little-endian.
    reading.id = answer.get();
  }
  return reading;
}

}  // namespace machprint
