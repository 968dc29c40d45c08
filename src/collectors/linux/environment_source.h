#ifndef MACHPRINT_COLLECTORS_LINUX_ENVIRONMENT_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_ENVIRONMENT_SOURCE_H_

#include <optional>
#include <string>
#include <string_view>

#include "collectors/environment_facts.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// The inode of the initial PID namespace (PROC_PID_INIT_INO), as procfs
// shows it in the link proc/<pid>/ns/pid.
inline constexpr char kInitialPidNamespace[] = "pid:[4026531836]";

// What a cgroup file (proc/<pid>/cgroup, "hierarchy:controllers:path" per
// line) says of a container: whether a path names one (docker, podman,
// containerd or CRI-O, Kubernetes pods, LXC) and the container's ID when a
// path carries it ("/docker/<64 hex>", ".../libpod-<64 hex>.scope",
// "/lxc.payload.<name>"). The cgroup "/" of a container with its own cgroup
// namespace names nothing.
struct CgroupContainer {
  bool named = false;
  std::string id;  // empty: none in the paths
};
CgroupContainer ParseCgroupContainer(std::string_view cgroupFile);

// What proc/self/mountinfo says: the type of the file system mounted last on
// "/" when it is a union ("overlay", "aufs", "fuse-overlayfs", ...; empty
// otherwise), whether /etc/machine-id is a mount of its own, and a
// container's ID found in the roots of the files an engine mounts over
// /etc/hostname, /etc/hosts and /etc/resolv.conf, and in no other mount (a
// container host's own table lists its containers' storage): Docker's
// ".../containers/<64 hex>/hostname", podman's and CRI-O's
// ".../overlay-containers/<64 hex>/userdata/...", containerd's CRI sandbox
// ".../io.containerd.grpc.v1.cri/sandboxes/<64 hex>/...", a containerd task's
// ".../io.containerd.runtime.v2.task/<namespace>/<64 hex>/..." and kubelet's
// ".../pods/<pod UID>/etc-hosts", in that order of preference: the
// containers of one Kubernetes pod give the pod's sandbox ID.
struct MountInfoFacts {
  std::string unionRootType;
  bool machineIdMounted = false;
  std::string containerId;
};
MountInfoFacts ParseMountInfo(std::string_view mountInfo);

// Whether the text of a pid namespace link names a namespace other than the
// initial one; false for text that is not a pid namespace link at all.
bool IsOtherPidNamespace(std::string_view link) noexcept;

// What /etc/machine-id holds, as a kind (its content, or nothing).
MachineIdState MachineIdStateOf(const std::optional<std::string>& content) noexcept;

// Reads the environment's evidence and instance facts below the root of
// `fs`: the marker files, the cgroup files of PID 1 and of this process,
// the pid namespace link, mountinfo, the VM generation ID devices on the
// ACPI bus, /etc/machine-id and the host name. Each is absent when the
// machine does not have it; a failure of the moment throws SourceFailure.
EnvironmentFacts ReadEnvironmentFacts(const FileSystem& fs);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_ENVIRONMENT_SOURCE_H_
