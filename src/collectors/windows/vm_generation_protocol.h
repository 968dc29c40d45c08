#ifndef MACHPRINT_COLLECTORS_WINDOWS_VM_GENERATION_PROTOCOL_H_
#define MACHPRINT_COLLECTORS_WINDOWS_VM_GENERATION_PROTOCOL_H_

// Reading the VM generation ID from the VM generation counter device,
// written against a narrow seam of the three calls (CreateFileW,
// DeviceIoControl, CloseHandle) so that it is tested over a recording fake
// as well as over the system. Plain C++: it needs no Windows header.

#include <array>
#include <cstdint>
#include <optional>

#include "collectors/windows/host_protocol.h"

namespace machprint {

// The device as a Win32 path, its read control code
// (CTL_CODE(FILE_DEVICE_ACPI, 1, METHOD_BUFFERED, FILE_READ_ACCESS |
// FILE_WRITE_ACCESS)) and the size of its answer: the low and the high 64
// bits of the generation ID, each little-endian.
inline constexpr wchar_t kVmGenerationCounterPath[] = L"\\\\.\\VmGenerationCounter";
inline constexpr std::uint32_t kIoctlVmGenerationCounterRead = 0x0032C004;
inline constexpr std::uint32_t kVmGenerationIdSize = 16;

// Win32 error codes of opening and asking the device. kErrorNotEnoughMemory
// comes with the host calls' codes.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorOutOfMemory = 14;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorNoSystemResources = 1450;

// An open device, as the system's handle; the protocol never looks inside.
using DeviceHandle = void*;

// The three calls.
class VmGenerationCalls {
 public:
  virtual ~VmGenerationCalls() = default;

  // CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ |
  // FILE_SHARE_WRITE, no security, OPEN_EXISTING, no flags). Returns true
  // with the handle, or false with GetLastError() in `error`.
  virtual bool Open(const wchar_t* path, DeviceHandle& handle, std::uint32_t& error) = 0;

  // DeviceIoControl(handle, code, no input, output, outputSize, &returned,
  // not overlapped). Returns true with the bytes written in `returned`, or
  // false with GetLastError() in `error`.
  virtual bool Control(DeviceHandle handle, std::uint32_t code, void* output, std::uint32_t outputSize,
                       std::uint32_t& returned, std::uint32_t& error) = 0;

  // CloseHandle, once for every handle Open gave.
  virtual void Close(DeviceHandle handle) noexcept = 0;
};

// What the device told.
struct VmGenerationReading {
  bool device = false;  // the device is there (it opened, or refused this account)
  std::optional<std::array<std::uint8_t, kVmGenerationIdSize>> id;
};

// Opens the device, asks for the ID once in polling mode (no input buffer)
// and closes the handle again. A device that refuses to be opened (access
// denied, a sharing violation) is a device without an ID; any other failure
// to open it (not found above all) is no device. A device that opened and
// then refuses the request, fails it, or answers with fewer bytes than the
// ID is a device without an ID. Running out of memory,
// handles or system resources is a failure of the moment: it throws
// SourceFailure, after the handle is closed.
VmGenerationReading ReadVmGeneration(VmGenerationCalls& calls);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_WINDOWS_VM_GENERATION_PROTOCOL_H_
