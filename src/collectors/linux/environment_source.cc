#include "collectors/linux/environment_source.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "collectors/linux/linux_host_source.h"
#include "collectors/linux/sysfs_parsing.h"

namespace machprint {
namespace {

// Docker, podman, containerd and CRI-O name their IDs this long.
constexpr std::size_t kContainerIdLength = 64;

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsContainerIdText(std::string_view text) noexcept {
  return text.size() == kContainerIdLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The cgroup directories the engines make for a container, each with the
// prefix before the ID (systemd's "<prefix><id>.scope").
constexpr std::string_view kScopePrefixes[] = {"docker-", "libpod-", "cri-containerd-", "crio-", "containerd-"};

// A cgroup path component that names a container: the engines' parent
// directories ("/docker/<id>", "/kubepods/...", "/lxc/<name>") and scopes.
bool NamesContainer(std::string_view component) noexcept {
  if (component == "docker" || component == "lxc" || component == "libpod_parent" || component == "ecs") return true;
  if (StartsWith(component, "kubepods") || StartsWith(component, "lxc.payload.")) return true;
  // conmon, podman's monitor, runs beside the container, not in it.
  if (StartsWith(component, "libpod-conmon-")) return false;
  for (std::string_view prefix : kScopePrefixes) {
    if (prefix != "containerd-" && StartsWith(component, prefix)) return true;
  }
  return false;
}

// The container ID a path component carries, or empty.
std::string_view IdOfComponent(std::string_view component) noexcept {
  if (IsContainerIdText(component)) return component;
  constexpr std::string_view kScope = ".scope";
  if (component.size() > kScope.size() && component.substr(component.size() - kScope.size()) == kScope) {
    component.remove_suffix(kScope.size());
  }
  for (std::string_view prefix : kScopePrefixes) {
    if (StartsWith(component, prefix) && IsContainerIdText(component.substr(prefix.size()))) {
      return component.substr(prefix.size());
    }
  }
  return {};
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The union file systems a container engine puts under a container's root,
// by their mountinfo type ("fuse." left out).
constexpr std::string_view kUnionTypes[] = {"overlay", "overlayfs",      "aufs",
                                            "unionfs", "fuse-overlayfs", "unionfs-fuse"};

// The files an engine writes for each container (or each pod) and mounts
// over the image's: only their mounts are looked at for an ID. A container
// host's own mount table lists its containers' storage too (overlay roots,
// shm, kubelet's volume bind mounts), and must not give one.
constexpr std::string_view kEngineMountPoints[] = {"/etc/hostname", "/etc/hosts", "/etc/resolv.conf"};

// Whether `text` is a pod UID as kubelet names its directories (8-4-4-4-12
// lowercase hex digits).
constexpr std::size_t kPodUidLength = 36;
bool IsPodUidText(std::string_view text) noexcept {
  if (text.size() != kPodUidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The ID that follows `marker` in `root` as a whole path component
// ("<marker><id>" then "/" or the end), checked by `isId`, or empty. `marker`
// ends in "/" and is matched at the start of a component; `skipOne` skips one
// component after it first (containerd's namespace in its task directories).
std::string_view IdAfter(std::string_view root, std::string_view marker, std::size_t idLength,
                         bool (*isId)(std::string_view) noexcept, bool skipOne = false) noexcept {
  for (std::size_t at = root.find(marker); at != std::string_view::npos; at = root.find(marker, at + 1)) {
    if (at != 0 && root[at - 1] != '/') continue;
    std::string_view rest = root.substr(at + marker.size());
    if (skipOne) {
      const std::size_t slash = rest.find('/');
      if (slash == 0 || slash == std::string_view::npos) continue;
      rest.remove_prefix(slash + 1);
    }
    if (rest.size() >= idLength && isId(rest.substr(0, idLength)) &&
        (rest.size() == idLength || rest[idLength] == '/')) {
      return rest.substr(0, idLength);
    }
  }
  return {};
}

// The instance ID in the root of one of those mounts and its rank: lower
// ranks win, so that every container of a Kubernetes pod gives the pod's
// sandbox ID, whichever of its files a runtime mounts first.
//   0  containerd's CRI sandbox directory, ".../io.containerd.grpc.v1.cri/
//      sandboxes/<64 hex>/hostname|hosts|resolv.conf"
//   1  ".../containers/<64 hex>/..." (Docker's "containers/<id>/hostname",
//      podman's and CRI-O's "overlay-containers/<id>/userdata/...", where
//      CRI-O keeps the sandbox's files)
//   2  a containerd task's bundle, ".../io.containerd.runtime.v2.task/
//      <namespace>/<64 hex>/..."
//   3  kubelet's pod directory, ".../pods/<pod UID>/etc-hosts"
struct RankedId {
  std::string_view id;
  int rank = 0;
};
RankedId IdInEngineMountRoot(std::string_view root) noexcept {
  if (auto id = IdAfter(root, "io.containerd.grpc.v1.cri/sandboxes/", kContainerIdLength, IsContainerIdText);
      !id.empty()) {
    return {id, 0};
  }
  if (auto id = IdAfter(root, "containers/", kContainerIdLength, IsContainerIdText); !id.empty()) return {id, 1};
  // "overlay-containers/<id>" ends in "containers/" too, but not at the start
  // of a component.
  if (auto id = IdAfter(root, "overlay-containers/", kContainerIdLength, IsContainerIdText); !id.empty()) {
    return {id, 1};
  }
  if (auto id = IdAfter(root, "io.containerd.runtime.v2.task/", kContainerIdLength, IsContainerIdText, true);
      !id.empty()) {
    return {id, 2};
  }
  if (auto id = IdAfter(root, "pods/", kPodUidLength, IsPodUidText); !id.empty()) return {id, 3};
  return {};
}

}  // namespace

CgroupContainer ParseCgroupContainer(std::string_view cgroupFile) {
  CgroupContainer out;
  for (std::string_view line : Split(cgroupFile, '\n')) {
    // "hierarchy:controllers:path"; the path may hold colons itself.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::vector<std::string_view> components = Split(line.substr(second + 1), '/');
    for (std::size_t i = 0; i < components.size(); ++i) {
      const std::string_view component = components[i];
      if (NamesContainer(component)) out.named = true;
      if (!out.id.empty()) continue;
      if (StartsWith(component, "lxc.payload.") && component.size() > 12) {
        out.id = std::string(component.substr(12));
      } else if (component == "lxc" && i + 1 < components.size() && !components[i + 1].empty()) {
        out.id = std::string(components[i + 1]);
      } else if (const std::string_view id = IdOfComponent(component); !id.empty()) {
        out.id = std::string(id);
      }
    }
  }
  // An ID with nothing naming a container around it ("/<64 hex>" of some
  // other manager) is no container's.
  if (!out.named) out.id.clear();
  return out;
}

MountInfoFacts ParseMountInfo(std::string_view mountInfo) {
  MountInfoFacts out;
  int rank = std::numeric_limits<int>::max();  // of the ID found so far
  for (std::string_view line : Split(mountInfo, '\n')) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    // id, parent, major:minor, root, mount point, options, optional
    // fields, "-", type, source, super options.
    if (fields.size() < 7) continue;
    const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
    if (separator == fields.end() || separator + 1 == fields.end()) continue;
    const std::string root = Unescape(fields[3]);
    const std::string mountPoint = Unescape(fields[4]);
    std::string_view type = *(separator + 1);
    if (StartsWith(type, "fuse.")) type.remove_prefix(5);
    if (mountPoint == "/") {
      // The last mount on "/" is the one the process sees.
      const bool isUnion = std::find(std::begin(kUnionTypes), std::end(kUnionTypes), type) != std::end(kUnionTypes);
      out.unionRootType = isUnion ? std::string(type == "overlayfs" ? "overlay" : type) : std::string();
    } else if (mountPoint == "/etc/machine-id") {
      out.machineIdMounted = true;
    }
    if (std::find(std::begin(kEngineMountPoints), std::end(kEngineMountPoints), mountPoint) ==
        std::end(kEngineMountPoints)) {
      continue;
    }
    if (const RankedId found = IdInEngineMountRoot(root); !found.id.empty() && found.rank < rank) {
      out.containerId = std::string(found.id);
      rank = found.rank;
    }
  }
  return out;
}

bool IsOtherPidNamespace(std::string_view link) noexcept {
  return StartsWith(link, "pid:[") && link.size() > 6 && link.back() == ']' && link != kInitialPidNamespace;
}

MachineIdState MachineIdStateOf(const std::optional<std::string>& content) noexcept {
  if (!content) return MachineIdState::Missing;
  const std::string_view text = StripOneNewline(*content);
  if (text.empty()) return MachineIdState::Empty;
  if (text == "uninitialized") return MachineIdState::Uninitialized;
  return MachineIdState::Value;
}

EnvironmentFacts ReadEnvironmentFacts(const FileSystem& fs) {
  EnvironmentFacts facts;
  facts.dockerEnvFile = fs.Exists(".dockerenv");
  facts.containerEnvFile = fs.Exists("run/.containerenv");
  CgroupContainer init;
  if (const auto text = fs.ReadFile("proc/1/cgroup")) init = ParseCgroupContainer(*text);
  CgroupContainer self;
  if (const auto text = fs.ReadFile("proc/self/cgroup")) self = ParseCgroupContainer(*text);
  facts.initCgroupNamesContainer = init.named;
  facts.processCgroupNamesContainer = self.named;
  if (const auto link = fs.ReadLink("proc/self/ns/pid")) facts.pidNamespaceNotInitial = IsOtherPidNamespace(*link);
  MountInfoFacts mounts;
  if (const auto text = fs.ReadFile("proc/self/mountinfo")) mounts = ParseMountInfo(*text);
  facts.unionRootType = mounts.unionRootType;
  facts.machineIdBindMounted = mounts.machineIdMounted;
  for (const std::string& name : fs.ListDir("sys/bus/acpi/devices")) {
    if (StartsWith(name, "VMGENCTR:") || StartsWith(name, "QEMUVGID:")) facts.vmGenerationDevice = true;
  }
  facts.machineId = MachineIdStateOf(fs.ReadFile("etc/machine-id"));
  if (const auto name = ReadShortHostName(fs)) facts.hostNameTooLong = !FitsComputerName(*name);
  // This process's own cgroup first: PID 1 may be an init of the host's
  // shared with the container (docker run --pid=host).
  facts.containerId = !self.id.empty() ? self.id : !init.id.empty() ? init.id : mounts.containerId;
  return facts;
}

}  // namespace machprint
