/*
 * Closes Win32 handles out of line, so the header needs no windows.h.
 */
#include <windows.h>

#include "base/scoped_handle.h"

namespace machprint {

static_assert(sizeof(Win32HandleTraits::Handle) == sizeof(HANDLE));

// CloseHandle returns zero on failure, hence false.
bool Win32HandleTraits::Close(Handle handle) noexcept { return ::CloseHandle(static_cast<HANDLE>(handle)) != 0; }

}  // namespace machprint
