// machprint inspect [--raw]: the record the identifier is computed from.
#include <cstdio>
#include <string>

#include "tools/cli_format.h"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/host_platform.h"

namespace machprint::tool {

// One call yields both the identifier and the record, so what is shown together comes from the
// same run.
int Inspect(const std::string& root, bool raw) {
  Identifier result;
  RecordCapture capture;
  if (!ComputeIdentifierAndRecord(root, result, capture)) return kExitNoIdentifier;
  if (raw) {
    // Must come before the first write: in Windows text mode each 0x0A byte of the record would
    // become two bytes.
    SetStdoutBinary();
    if (std::fwrite(capture.record().bytes, 1, kRecordSize, stdout) != kRecordSize) {
      Fail("writing the output failed");
      return kExitNoIdentifier;
    }
    return Flush();
  }
  // The pair stays masked here; the unmask command recovers its indicator.
  std::printf("identifier  %s\nstatus pair %s (masked)\n", ToHex(result.id).c_str(), ToHex(result.status).c_str());
  const SecureString text = DescribeRecord(capture.record(), capture.digestedLength(), kHostProcessorFields);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return Flush();
}

}  // namespace machprint::tool
