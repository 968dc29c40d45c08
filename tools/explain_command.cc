// machprint explain [--json] [--save FILE] [--against FILE]: the record's
// components, saved as a snapshot or compared with one.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "explain/compare.h"
#include "explain/components.h"
#include "explain/environment.h"
#include "explain/warnings.h"
#include "tools/cli_format.h"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/host_platform.h"
#include "tools/snapshot_file.h"
#include "tools/snapshots.h"

namespace machprint::tool {

int Explain(const std::string& root, const ExplainOptions& options) {
  const Digest16 fingerprint = KeyFingerprint();
  const bool comparing = !options.against.empty();
  // A bad snapshot is reported before the machine is read.
  Snapshot before;
  if (comparing) {
    std::string text, error;
    if (!ReadSnapshotFile(options.against, text, error) || !ParseSnapshot(text, fingerprint, before, error)) {
      Fail(EscapeText(options.against) + ": " + error);
      return kExitMismatch;
    }
  }

  Identifier result;
  RecordCapture capture;
  if (!ComputeIdentifierAndRecord(root, result, capture, /*withEnvironment=*/true)) return kExitNoIdentifier;
  Snapshot now;
  now.keyFingerprint = fingerprint;
  now.platform = HostPlatformName();
  std::memcpy(now.identifier.data(), result.id, kIdSize);
  RecordComponents parts =
      ExplainRecord(capture.record(), capture.digestedLength(), capture.composition(), HostSourceTraits());
  now.components = std::move(parts.components);
  now.warnings = std::move(parts.warnings);
  if (!capture.refused().empty()) now.warnings.push_back(AccessRefusedWarning(capture.refused()));
#ifdef MACHPRINT_TOOL_ANCHOR
  if (options.readTpm) {
    Component tpm;
    if (!TpmEndorsementKeyComponent(options.tpm, tpm)) return kExitUsage;
    now.components.push_back(std::move(tpm));
  }
#endif
  // The environment, and the instance components that tell clones of one
  // image apart: never part of the identifier.
  const bool vmIndicated = capture.record().bytes[kIndicatorCopyOffset] != 0;
  for (Component& component : InstanceComponents(capture.environment(), HostInstanceKinds())) {
    now.components.push_back(std::move(component));
  }
  now.environment = ReportEnvironment(capture.environment(), vmIndicated);
  now.identifierRestsOn = IdentifierRestsOn(now.components);
  for (std::string& warning :
       RestsOnWarnings(*now.identifierRestsOn, capture.environment().hostNameTooLong, HostSourceTraits())) {
    now.warnings.push_back(std::move(warning));
  }

  const bool saving = !options.saveTo.empty();
  if (saving) {
    std::string error;
    if (!SaveSnapshotFile(options.saveTo, RenderSnapshotJson(now) + "\n", error)) {
      Fail(EscapeText(options.saveTo) + ": " + error);
      return kExitNoIdentifier;
    }
  }

  std::string text;
  if (comparing) {
    const std::vector<ComponentChange> changes = CompareComponents(before.components, now.components);
    text = options.json ? RenderChangesJson(before, now, changes) + "\n"
                        : RenderChanges(before, now, changes, HostSourceTraits());
  } else {
    text = options.json ? RenderSnapshotJson(now) + "\n" : RenderExplainTable(now, HostSourceTraits());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Scripts tell "changed" from the exit code, so a failed write wins over
  // it. The snapshot is kept: the message says it was saved.
  if (!FlushStdout()) {
    Fail(saving ? "the snapshot was saved to " + EscapeText(options.saveTo) + ", but writing the output failed"
                : "writing the output failed");
    return kExitNoIdentifier;
  }
  return comparing && before.identifier != now.identifier ? kExitChanged : kExitOk;
}

}  // namespace machprint::tool
