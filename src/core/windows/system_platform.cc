// ComputeSystemHardwareId of machprint.dll: the running Windows system.
#include "collectors/windows/windows_headers.h"

#include "collectors/windows/windows_platform.h"
#include "core/hardware_id.h"
#include "core/system_platform.h"

namespace machprint {

bool ComputeSystemHardwareId(std::uint8_t* status, std::uint8_t* id) noexcept {
  win::WindowsPlatform platform;
  return ComputeHardwareId(platform, status, id);
}

}  // namespace machprint
