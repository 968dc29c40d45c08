/*
 * Opens a device by path, sends it control codes with no input data and closes it. Each Win32
 * failure becomes false plus the GetLastError code, read before another call can replace it. The
 * caller carries the handle from Open through Control to Close, as these methods store nothing.
 */
#include "collectors/windows/windows_headers.h"

#include "collectors/windows/windows_vm_generation_calls.h"

#include <winioctl.h>

#include <cstdint>

#include "base/scoped_handle.h"

namespace machprint::win {

// A mismatch with the SDK's macros stops the build rather than sending the device another request.
static_assert(kIoctlVmGenerationCounterRead ==
                  CTL_CODE(FILE_DEVICE_ACPI, 0x1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
              "the VM generation counter's read code");
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorPathNotFound == ERROR_PATH_NOT_FOUND &&
              kErrorTooManyOpenFiles == ERROR_TOO_MANY_OPEN_FILES && kErrorAccessDenied == ERROR_ACCESS_DENIED &&
              kErrorSharingViolation == ERROR_SHARING_VIOLATION && kErrorOutOfMemory == ERROR_OUTOFMEMORY &&
              kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY && kErrorNoSystemResources == ERROR_NO_SYSTEM_RESOURCES);
static_assert(sizeof(DeviceHandle) == sizeof(HANDLE));

bool WindowsVmGenerationCalls::Open(const wchar_t* path, DeviceHandle& handle, std::uint32_t& error) {
  // The read code requires both read and write access. Without FILE_FLAG_OVERLAPPED the handle is
  // synchronous, which Control relies on when it passes no OVERLAPPED.
  const HANDLE opened = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  // Failure is INVALID_HANDLE_VALUE, not null; `handle` then keeps its old value.
  if (opened == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  handle = opened;
  return true;
}

bool WindowsVmGenerationCalls::Control(DeviceHandle handle, std::uint32_t code, void* output, std::uint32_t outputSize,
                                       std::uint32_t& returned, std::uint32_t& error) {
  DWORD written = 0;
  if (!::DeviceIoControl(static_cast<HANDLE>(handle), code, nullptr, 0, output, outputSize, &written, nullptr)) {
    error = ::GetLastError();
    return false;
  }
  returned = written;
  return true;
}

void WindowsVmGenerationCalls::Close(DeviceHandle handle) noexcept { Win32HandleTraits::Close(handle); }

}  // namespace machprint::win
