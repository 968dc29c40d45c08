// The snapshot reader of `machprint explain --against` over any bytes,
// seeded with snapshots the tool saved from the fixture trees. No crash,
// leak or stack exhaustion, however deep or odd the JSON; a refusal always
// gives a reason of one printable line; a snapshot that is accepted renders
// back to JSON that reads back to the same components, compares unchanged
// with itself, and renders as a table and as changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "explain/components.h"
#include "tools/snapshots.h"

namespace {

using machprint::tool::Snapshot;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "snapshot_fuzzer: %s\n", what);
  std::abort();
}

bool SameComponents(const Snapshot& a, const Snapshot& b) {
  if (a.components.size() != b.components.size()) return false;
  for (std::size_t i = 0; i < a.components.size(); ++i) {
    const auto& x = a.components[i];
    const auto& y = b.components[i];
    if (x.kind != y.kind || x.index != y.index || x.present != y.present) return false;
    if (x.present && x.digest != y.digest) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const machprint::Digest16 fingerprint = machprint::KeyFingerprint();
  const std::string text(reinterpret_cast<const char*>(data), size);

  Snapshot snapshot;
  std::string error;
  if (!machprint::tool::ParseSnapshot(text, fingerprint, snapshot, error)) {
    if (error.empty()) Fail("refused without a reason");
    for (char c : error) {
      if (c < 0x20 || c > 0x7E) Fail("a reason with an unprintable byte");
    }
    if (!snapshot.components.empty()) Fail("a refused snapshot filled the output");
    return 0;
  }
  if (snapshot.keyFingerprint != fingerprint) Fail("accepted another key");
  for (const auto& c : snapshot.components) {
    if (c.index >= machprint::MaxComponentCount(c.kind)) Fail("accepted an index no record can have");
  }

  Snapshot again;
  if (!machprint::tool::ParseSnapshot(machprint::tool::RenderSnapshotJson(snapshot), fingerprint, again, error)) {
    Fail("refused its own rendering");
  }
  if (again.identifier != snapshot.identifier || !SameComponents(snapshot, again)) {
    Fail("the rendering read back differently");
  }
  const auto changes = machprint::CompareComponents(snapshot.components, again.components);
  if (!changes.empty()) Fail("a snapshot differs from itself");
  for (const machprint::SourceTraits* sources : {&machprint::kLinuxSourceTraits, &machprint::kWindowsSourceTraits}) {
    if (machprint::tool::RenderExplainTable(snapshot, *sources).empty()) Fail("an empty table");
    if (machprint::tool::RenderChanges(snapshot, again, changes, *sources).find("no component changed") ==
        std::string::npos) {
      Fail("no change not reported");
    }
  }
  machprint::tool::RenderChangesJson(snapshot, again, changes);
  return 0;
}
