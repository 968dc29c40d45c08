// machprint [--json]: this machine's identifier.
#include <cstdio>

#include "tools/cli_format.h"
#include "tools/command_support.h"
#include "tools/commands.h"

namespace machprint::tool {

// Nothing is printed here unless the computation succeeds; Flush then supplies the exit code.
int PrintIdentifier(const std::string& root, bool json) {
  Identifier result;
  if (!ComputeIdentifier(root, result)) return kExitNoIdentifier;
  if (json) {
    // Byte 0 of the unmasked pair is the check value 1; byte 1 is the indicator the JSON shows.
    const auto plain = UnmaskStatusPair(result.id, result.status, BuildMaskPositions());
    std::printf("%s\n", RenderJson(result.id, result.status, plain.value()[1]).c_str());
  } else {
    std::printf("%s\n", ToHex(result.id).c_str());
  }
  return Flush();
}

}  // namespace machprint::tool
