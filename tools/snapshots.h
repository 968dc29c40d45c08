#ifndef MACHPRINT_TOOLS_SNAPSHOTS_H_
#define MACHPRINT_TOOLS_SNAPSHOTS_H_

// The snapshots of `machprint explain`: the components of a record with
// their keyed digests and warnings as JSON and as a table, reading a saved
// snapshot back, and what changed since one. Pure functions over the
// component lists, tested without a machine.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "explain/compare.h"
#include "explain/components.h"
#include "explain/environment.h"

namespace machprint::tool {

// The snapshot format this build writes and reads.
inline constexpr int kSnapshotFormat = 1;

struct Snapshot {
  Digest16 keyFingerprint{};
  Digest16 identifier{};
  std::vector<Component> components;
  std::vector<std::string> warnings;
  // Both absent from snapshots made before the environment was reported.
  std::optional<EnvironmentReport> environment;
  std::optional<std::vector<std::string>> identifierRestsOn;  // component names
  // "linux" or "windows"; absent from snapshots made before it was written,
  // and read as absent when it is not a string.
  std::optional<std::string> platform;
};

// The snapshot as one JSON document (also the output of `explain --json`).
std::string RenderSnapshotJson(const Snapshot& snapshot);

// Reads a saved snapshot. Returns false with a one-line reason when the text
// is not a snapshot of this format (not JSON, nested deeper than a snapshot
// can be, a component index no record can have, ...), or when it was written
// by a build with another key (identifiers and digests are then not
// comparable). Snapshots are not authenticated: one edited by hand with the
// right key fingerprint is read like any other.
bool ParseSnapshot(const std::string& text, const Digest16& expectedKeyFingerprint, Snapshot& out, std::string& error);

// The readable table: each component, a short digest (or "absent") and its
// warnings, or why it is absent; the environment's verdict and evidence, and
// what the identifier rests on. Components are named in the words of the
// platform (`sources`): "host name" and "machine-id" on Linux.
std::string RenderExplainTable(const Snapshot& snapshot, const SourceTraits& sources);

// Whether the component changes agree with the identifiers: the same
// identifier with changed components means the snapshot's components are not
// those of its identifier (it was edited or damaged).
bool ComponentsMatchIdentifier(const Snapshot& before, const Snapshot& now,
                               const std::vector<ComponentChange>& changes);

// What changed between a saved snapshot and now, readable or as JSON. When
// the snapshot's components do not match its identifier, no component
// change is listed, only that. The readable form names components in the
// words of the platform, as the table does; the JSON keeps their labels.
std::string RenderChanges(const Snapshot& before, const Snapshot& now, const std::vector<ComponentChange>& changes,
                          const SourceTraits& sources);
std::string RenderChangesJson(const Snapshot& before, const Snapshot& now, const std::vector<ComponentChange>& changes);

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_SNAPSHOTS_H_
