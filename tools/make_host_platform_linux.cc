// The shipped tool's platform: the Linux sources below --root, every file
// read as what it is.
#include "collectors/linux/linux_platform.h"
#include "tools/host_platform.h"

namespace machprint::tool {

std::unique_ptr<Platform> MakeHostPlatform(const std::string& root, std::string& /*error*/) {
  return std::make_unique<LinuxPlatform>(root);
}

}  // namespace machprint::tool
