#ifndef MACHPRINT_TOOLS_HOST_PLATFORM_H_
#define MACHPRINT_TOOLS_HOST_PLATFORM_H_

#include <memory>
#include <string>
#include <vector>

#include "collectors/platform.h"
#include "explain/components.h"

namespace machprint::tool {

// The platform of the build the tool runs on, ready to use from the calling
// thread: on Linux the fact sources below `root`; on Windows the WMI and
// system sources, with COM entered for this thread for the platform's
// lifetime (the library expects its host to have done that). Returns null
// and sets `error` when the process cannot be prepared.
std::unique_ptr<Platform> MakeHostPlatform(const std::string& root, std::string& error);

// The paths whose facts access control refused during a call on `platform`
// (one MakeHostPlatform made), for explain's warning; none on Windows.
std::vector<std::string> RefusedFacts(const Platform& platform);

// The folder the inventory is read from when `platform` (one MakeHostPlatform
// made) lacks it, relative to its root ("sys/class" on Linux), so that a
// failed call can say what was missing; empty when it is there, and always
// on Windows.
std::string MissingInventoryFolder(const Platform& platform);

// What the sources of this build read, for explain's warnings.
const SourceTraits& HostSourceTraits() noexcept;

// The instance components this build's platform reads, listed by explain
// present or absent: the container ID on Linux, the VM generation ID on
// Windows.
std::vector<ComponentKind> HostInstanceKinds();

// Whether --root means anything on this build.
bool HostPlatformTakesRoot() noexcept;

// The system this build runs on, as snapshots name it: "linux" or "windows".
const char* HostPlatformName() noexcept;

// Makes stdout write bytes unchanged (no newline translation).
void SetStdoutBinary() noexcept;

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_HOST_PLATFORM_H_
