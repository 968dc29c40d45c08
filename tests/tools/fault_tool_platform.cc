// The tests' build of the tool (machprint_fault_tool): the Linux sources
// below --root read through the fault markers of the tree
// (testlib/fault_markers.h), so that the tests that run the tool as a
// process can make a system call fail on cue. Never installed or packaged.
#include "collectors/linux/linux_platform.h"
#include "testlib/fault_markers.h"
#include "tools/host_platform.h"

namespace machprint::tool {

std::unique_ptr<Platform> MakeHostPlatform(const std::string& root, std::string& /*error*/) {
  return std::make_unique<LinuxPlatform>(root, &testing::FaultMarkedFileSystem::Decorate);
}

}  // namespace machprint::tool
