#ifndef MACHPRINT_BENCH_CAP_TREE_H_
#define MACHPRINT_BENCH_CAP_TREE_H_

#include <string>

namespace machprint::bench {

// How the device links of a --root tree are built.
enum class LinkShape {
  // Every resolution at the caps: half the entries follow a chain of 40
  // links, the other half walk a link target of 256 components.
  AtCaps,
  // One link per entry holding 800 "d/../" pairs, far beyond the component
  // cap (the shape that took seconds per call before the cap).
  LongPairs,
};

// Writes below `dir` (which must not exist) a tree of `entries` network
// interfaces and as many disks, each with a device link of the given shape,
// and returns the root to pass to LinuxPlatform; empty when it cannot be
// written.
std::string MakeCapTree(const std::string& dir, int entries, LinkShape shape);

}  // namespace machprint::bench

#endif  // MACHPRINT_BENCH_CAP_TREE_H_
