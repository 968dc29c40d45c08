/*
 * Declares the Win32 implementation of VmGenerationCalls, whose handle goes from Open through
 * Control to Close.
 */
#ifndef MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_VM_GENERATION_CALLS_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_VM_GENERATION_CALLS_H_

#include "collectors/windows/vm_generation_protocol.h"

namespace machprint::win {

// The VM generation counter through the system's CreateFileW,
// DeviceIoControl and CloseHandle.
class WindowsVmGenerationCalls final : public VmGenerationCalls {
 public:
  // On true only `handle` is written, on false only `error`.
  bool Open(const wchar_t* path, DeviceHandle& handle, std::uint32_t& error) override;
  // `returned` is the number of bytes stored in `output`, set only on success.
  bool Control(DeviceHandle handle, std::uint32_t code, void* output, std::uint32_t outputSize, std::uint32_t& returned,
               std::uint32_t& error) override;
  void Close(DeviceHandle handle) noexcept override;
};

}  // namespace machprint::win

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_VM_GENERATION_CALLS_H_
