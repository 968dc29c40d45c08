/*
 * Builds a fake system root on disk whose device links are costly to resolve. The fixed files and
 * the shared `c` directory come first, then a chain of links inside `c`, then one interface and
 * one disk per entry whose `device` links lead into `c`. Any detected failure returns an empty
 * string and leaves what was already written.
 */
#include "cap_tree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "collectors/linux/file_system.h"

namespace machprint::bench {
namespace {

namespace fs = std::filesystem;

// Each pair enters `d` and leaves it again, so the path ends where it began but costs two more
// components: Pairs(2) is "d/../d/../". Resolving it needs a real `d` at that spot.
std::string Pairs(int count) {
  std::string path;
  for (int i = 0; i < count; ++i) path += "d/../";
  return path;
}

std::string Numbered(const char* prefix, int i) {
  std::string name = prefix;
  name += std::to_string(i);
  return name;
}

// The directory error goes unchecked because a missing parent makes the stream fail to open, which
// the result reports.
bool Write(const fs::path& path, const std::string& content) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

std::string MakeCapTree(const std::string& dir, int entries, LinkShape shape) {
  const fs::path root = fs::path(dir) / "root";
  std::error_code error;
  // The device every link ends at, and the directory the pairs step into.
  if (!Write(root / "c/end/model", "MODEL\n") || !Write(root / "c/end/serial", "SERIAL\n") ||
      !Write(root / "c/d/.keep", "") || !Write(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n") ||
      !Write(root / "sys/class/dmi/id/bios_vendor", "VENDOR\n")) {
    return {};
  }
  // c/l1 -> c/l2 -> ... -> c/l39 -> c/end, two pairs in each target: with
  // the device link itself, 40 links.
  for (int i = 1; i < kMaxLinks; ++i) {
    const std::string next = i + 1 < kMaxLinks ? Numbered("l", i + 1) : std::string("end");
    // Fails if the name exists, so a second call on the same `dir` returns empty. A target need
    // not exist yet: l1 is made before l2.
    fs::create_symlink(Pairs(2) + next, root / "c" / Numbered("l", i), error);
    if (error) return {};
  }
  for (int i = 0; i < entries; ++i) {
    // From sys/class/net/eN and sys/block/sdN to the root: 4 and 3 steps.
    std::string tail;
    if (shape == LinkShape::LongPairs) {
      // The net target is 12 + 2 + 4000 + 3 = 4017 bytes, still under Linux's 4096-byte path
      // limit.
      tail = "c/" + Pairs(800) + "end";
    } else if (i % 2 == 0) {
      tail = "c/l1";
    } else {
      // sys/class/net/eN/device/model: 4 + 1 + 4 + 1 + 2 * 122 + 1 + 1 = 256.
      tail = "c/" + Pairs(122) + "end";
    }
    const fs::path net = root / "sys/class/net" / Numbered("e", i);
    const fs::path disk = root / "sys/block" / Numbered("sd", i);
    if (!Write(net / "ifindex", std::to_string(i + 2) + "\n") || !Write(net / "address", "02:00:00:00:00:01\n") ||
        !Write(net / "addr_len", "6\n") || !Write(net / "type", "1\n") || !Write(disk / "removable", "0\n") ||
        !Write(disk / "size", "2048\n")) {
      return {};
    }
    // The writes above must come first, since they create the directory that holds this link.
    fs::create_symlink("../../../../" + tail, net / "device", error);
    if (error) return {};
    fs::create_symlink("../../../" + tail, disk / "device", error);
    if (error) return {};
  }
  return root.string();
}

}  // namespace machprint::bench
