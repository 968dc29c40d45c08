#include "tools/host_platform.h"

#include "collectors/linux/linux_platform.h"

namespace machprint::tool {

// MakeHostPlatform is the build's own: make_host_platform_linux.cc in the
// shipped tool, the fault markers' decorator in the tests' build of it.

std::vector<std::string> RefusedFacts(const Platform& platform) {
  const auto* sources = dynamic_cast<const LinuxPlatform*>(&platform);
  return sources != nullptr ? sources->Files().Refused() : std::vector<std::string>();
}

std::string MissingInventoryFolder(const Platform& platform) {
  const auto* sources = dynamic_cast<const LinuxPlatform*>(&platform);
  return sources != nullptr && !sources->Files().IsDirectory("sys/class") ? "sys/class" : "";
}

std::vector<ComponentKind> HostInstanceKinds() { return {ComponentKind::ContainerId}; }

const SourceTraits& HostSourceTraits() noexcept { return kLinuxSourceTraits; }

bool HostPlatformTakesRoot() noexcept { return true; }

const char* HostPlatformName() noexcept { return "linux"; }

void SetStdoutBinary() noexcept {}  // POSIX streams never translate bytes

}  // namespace machprint::tool
