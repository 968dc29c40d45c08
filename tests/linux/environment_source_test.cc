// The environment's evidence as the Linux sources read it: the cgroup paths,
// mountinfo and the pid namespace link as the kernel writes them, and the
// reading of a whole tree behind the file-system seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "collectors/linux/environment_source.h"
#include "collectors/linux/file_system.h"
#include "collectors/source_failure.h"
#include "memory_file_system.h"
#include "testlib/fault_markers.h"

namespace machprint {
namespace {

namespace fs = std::filesystem;

// Two different IDs of 64 hex digits. Where a test puts both in its input, the one that comes back
// shows which source or line won.
const std::string kId = "3f4e2a1b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Being named and having an ID are separate results: "/kubepods/burstable" shows a container but
// carries no ID, so it expects true with an empty string.
struct CgroupCase {
  const char* what;
  std::string file;
  bool named;
  std::string id;
};

// GoogleTest prints parameters through this operator, so a failing case shows its short
// description and not the whole file text.
std::ostream& operator<<(std::ostream& out, const CgroupCase& c) { return out << c.what; }

class CgroupTest : public ::testing::TestWithParam<CgroupCase> {};

// Both results are compared for every row, so a negative row also proves that no ID leaks out when
// the container is not named.
TEST_P(CgroupTest, PathsNameTheContainer) {
  const CgroupCase& c = GetParam();
  const CgroupContainer container = ParseCgroupContainer(c.file);
  EXPECT_EQ(container.named, c.named);
  EXPECT_EQ(container.id, c.id);
}

// An expected ID is the bare one: "docker-", "libpod-", "cri-containerd-" and "crio-" are cut from
// the front and ".scope" from the end, and for LXC the container's name serves as the ID. The
// negative rows stay close to the positive ones. A 64-digit ID does not count by itself ("/" +
// kId) nor behind "libpod-conmon-", and "docker.service" is the daemon's unit, not a container. In
// the last row the path looks right, but the line lacks the colon-separated fields of a cgroup
// file.
INSTANTIATE_TEST_SUITE_P(
    Files, CgroupTest,
    ::testing::Values(
        CgroupCase{"docker, cgroup v1",
                   "12:pids:/docker/" + kId + "\n11:memory:/docker/" + kId + "\n0::/docker/" + kId + "\n", true, kId},
        CgroupCase{"docker under systemd", "0::/system.slice/docker-" + kId + ".scope\n", true, kId},
        CgroupCase{"podman", "0::/machine.slice/libpod-" + kId + ".scope/container\n", true, kId},
        CgroupCase{"podman, cgroup v1", "1:name=systemd:/libpod_parent/libpod-" + kId + "\n", true, kId},
        CgroupCase{"kubernetes with containerd",
                   "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1a2b_3c4d.slice/"
                   "cri-containerd-" +
                       kId + ".scope\n",
                   true, kId},
        CgroupCase{"kubernetes, cgroup v1", "11:memory:/kubepods/besteffort/pod1a2b3c4d-0000/" + kId + "\n", true, kId},
        CgroupCase{"CRI-O", "0::/kubepods.slice/kubepods-pod1.slice/crio-" + kId + ".scope\n", true, kId},
        CgroupCase{"LXC", "0::/lxc/web1\n", true, "web1"},
        CgroupCase{"LXC payload", "0::/lxc.payload.web1/init.scope\n", true, "web1"},
        // The first path with an ID gives it.
        CgroupCase{"two IDs", "2:cpu:/docker/" + kId + "\n1:memory:/docker/" + kOther + "\n", true, kId},
        CgroupCase{"kubepods without an ID", "0::/kubepods/burstable\n", true, ""},
        CgroupCase{"systemd's init", "0::/init.scope\n", false, ""},
        CgroupCase{"a login session", "0::/user.slice/user-1000.slice/session-2.scope\n", false, ""},
        CgroupCase{"the docker daemon", "0::/system.slice/docker.service\n", false, ""},
        CgroupCase{"podman's monitor", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n", false, ""},
        CgroupCase{"own cgroup namespace", "0::/\n", false, ""},
        CgroupCase{"a sandbox's own group", "4:memory:/process_api/b3463523439f49fa3b310d2266e62e99\n0::/\n", false,
                   ""},
        CgroupCase{"an ID alone", "0::/" + kId + "\n", false, ""},
        CgroupCase{"not a cgroup file", "docker\n/docker/" + kId + "\n\n", false, ""}));

// Three independent facts come from one mount table: the union file system on "/", whether
// something is mounted on /etc/machine-id, and the container's ID. Rows mix them freely; the btrfs
// row, for example, has an ID but no union root.
struct MountCase {
  const char* what;
  std::string mountInfo;
  // Empty whenever the root is not a union file system, which includes ext4, btrfs and zfs, and
  // also when the table has no root line.
  std::string unionRoot;
  bool machineIdMounted;
  std::string id;
};

// Keeps failure messages to the case's description, since the mount tables are long.
std::ostream& operator<<(std::ostream& out, const MountCase& c) { return out << c.what; }

class MountInfoTest : public ::testing::TestWithParam<MountCase> {};

// Checks all three facts for every row, so a row written for one of them also guards the other two
// against false positives.
TEST_P(MountInfoTest, RootTypeMachineIdAndContainer) {
  const MountCase& c = GetParam();
  const MountInfoFacts facts = ParseMountInfo(c.mountInfo);
  EXPECT_EQ(facts.unionRootType, c.unionRoot);
  EXPECT_EQ(facts.machineIdMounted, c.machineIdMounted);
  EXPECT_EQ(facts.containerId, c.id);
}

// In a mountinfo line the fourth field is the root within the mounted file system, the fifth is
// the mount point, and the type follows the lone "-". This table has no optional fields before
// that dash.
const std::string kExt4Root =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n21 27 0:20 / /proc rw,relatime - proc proc rw\n";
// The optional field "master:313" stands before the dash here, so the type cannot be found by
// counting fields from the left. The overlay2 paths in the options hold no container ID, and the
// rows using this root alone for the type expect none from it.
const std::string kOverlayRoot =
    "1290 1145 0:119 / / rw,relatime master:313 - overlay overlay rw,lowerdir=/var/lib/docker/overlay2/l/ABC,"
    "upperdir=/var/lib/docker/overlay2/9f/diff,workdir=/var/lib/docker/overlay2/9f/work\n";

INSTANTIATE_TEST_SUITE_P(
    Files, MountInfoTest,
    ::testing::Values(
        MountCase{"docker",
                  kOverlayRoot + "1310 1290 254:1 /var/lib/docker/containers/" + kId +
                      "/hostname /etc/hostname rw,relatime - ext4 /dev/vda1 rw\n",
                  "overlay", false, kId},
        MountCase{"podman, rootless",
                  "600 580 0:52 / / rw,nodev,relatime - fuse.fuse-overlayfs fuse-overlayfs rw,user_id=0\n"
                  "610 600 0:30 /containers/storage/overlay-containers/" +
                      kId +
                      "/userdata/hostname /etc/hostname rw - tmpfs tmpfs rw\n"
                      "611 600 254:1 /etc/machine-id /etc/machine-id ro,relatime - ext4 /dev/vda1 rw\n",
                  "fuse-overlayfs", true, kId},
        MountCase{"aufs", "100 90 0:40 / / rw,relatime - aufs none rw,si=1a2b\n", "aufs", false, ""},
        MountCase{"a host", kExt4Root, "", false, ""},
        // What is mounted last on "/" is what the process sees.
        MountCase{"ext4 over overlay", kOverlayRoot + "1400 1290 254:0 / / rw - ext4 /dev/vda rw\n", "", false, ""},
        MountCase{"overlay elsewhere",
                  kExt4Root + "50 27 0:60 / /var/lib/docker/overlay2/9f/merged rw - overlay "
                              "overlay rw\n",
                  "", false, ""},
        MountCase{"escaped mount point", "60 27 0:61 / /etc/machine\\040id rw - tmpfs tmpfs rw\n", "", false, ""},
        MountCase{"not a container's directory",
                  "61 27 254:1 /srv/containers/" + kId + "x/hostname /etc/hostname rw - ext4 /dev/vda1 rw\n", "", false,
                  ""},
        MountCase{"malformed lines", "1 2 3\n- - - - - - - overlay\n\n", "", false, ""},
        // docker run --pid=host on btrfs and zfs: the root a directory bound,
        // the roots of the files relative to the file system that holds them.
        MountCase{"docker on btrfs",
                  "1290 1145 0:33 /@/var/lib/docker/btrfs/subvolumes/9c1f / rw - btrfs /dev/sda2 rw,subvolid=301\n"
                  "1310 1290 0:33 /@/var/lib/docker/containers/" +
                      kId + "/hostname /etc/hostname rw - btrfs /dev/sda2 rw,subvolid=256\n",
                  "", false, kId},
        MountCase{"docker on zfs",
                  "1290 1145 0:60 / / rw - zfs rpool/docker/4b5a rw\n1310 1290 0:48 /containers/" + kId +
                      "/resolv.conf /etc/resolv.conf rw - zfs rpool/var/lib/docker rw\n",
                  "", false, kId},
        // A Kubernetes pod on containerd: the sandbox's files and kubelet's
        // hosts file; the sandbox ID wins whatever the order.
        MountCase{"containerd sandbox",
                  kOverlayRoot +
                      "1527 1520 254:1 /var/lib/kubelet/pods/7d3f9a1c-2b4e-4c6d-8e0f-1a2b3c4d5e6f/etc-hosts "
                      "/etc/hosts rw - ext4 /dev/vda1 rw\n"
                      "1529 1520 254:1 /var/lib/containerd/io.containerd.grpc.v1.cri/sandboxes/" +
                      kId + "/hostname /etc/hostname rw - ext4 /dev/vda1 rw\n",
                  "overlay", false, kId},
        MountCase{"containerd sandbox on its own file system",
                  "1530 1520 254:2 /io.containerd.grpc.v1.cri/sandboxes/" + kId +
                      "/resolv.conf /etc/resolv.conf rw - ext4 /dev/vdb rw\n",
                  "", false, kId},
        MountCase{"containerd task bundle",
                  "1529 1520 0:25 /containerd/io.containerd.runtime.v2.task/k8s.io/" + kId +
                      "/hostname /etc/hostname rw - tmpfs tmpfs rw\n",
                  "", false, kId},
        // The sandbox's directory over the task's, whichever comes first.
        MountCase{"sandbox over task",
                  "1529 1520 0:25 /containerd/io.containerd.runtime.v2.task/k8s.io/" + kOther +
                      "/hostname /etc/hostname rw - tmpfs tmpfs rw\n"
                      "1530 1520 254:1 /var/lib/containerd/io.containerd.grpc.v1.cri/sandboxes/" +
                      kId + "/resolv.conf /etc/resolv.conf rw - ext4 /dev/vda1 rw\n",
                  "", false, kId},
        MountCase{
            "kubelet's hosts file alone",
            "1527 1520 254:1 /var/lib/kubelet/pods/7d3f9a1c-2b4e-4c6d-8e0f-1a2b3c4d5e6f/etc-hosts /etc/hosts rw - "
            "ext4 /dev/vda1 rw\n",
            "", false, "7d3f9a1c-2b4e-4c6d-8e0f-1a2b3c4d5e6f"},
        MountCase{"CRI-O sandbox",
                  "1529 1520 0:25 /containers/storage/overlay-containers/" + kId +
                      "/userdata/hostname /etc/hostname rw - tmpfs tmpfs rw\n",
                  "", false, kId},
        MountCase{"not a pod UID",
                  "1527 1520 254:1 /var/lib/kubelet/pods/7d3f9a1c-2b4e-4c6d-8e0f-1a2b3c4d5e6/etc-hosts /etc/hosts rw - "
                  "ext4 /dev/vda1 rw\n",
                  "", false, ""},
        MountCase{"task without a namespace",
                  "1529 1520 0:25 /containerd/io.containerd.runtime.v2.task/" + kId +
                      "/hostname /etc/hostname rw - tmpfs tmpfs rw\n",
                  "", false, ""},
        // A container host's own table lists its containers' storage, their
        // IDs in roots and mount points, but over none of the three files.
        MountCase{"docker host",
                  kExt4Root + "401 22 0:51 / /var/lib/docker/containers/" + kId +
                      "/mounts/shm rw - tmpfs shm rw\n"
                      "402 22 254:0 /var/lib/docker/containers/" +
                      kId + "/hostname /srv/copy/hostname rw - ext4 /dev/vda rw\n",
                  "", false, ""},
        MountCase{"kubernetes node",
                  kExt4Root + "611 30 0:88 / /run/containerd/io.containerd.grpc.v1.cri/sandboxes/" + kId +
                      "/shm rw - tmpfs shm rw\n"
                      "612 30 0:89 / /run/containerd/io.containerd.runtime.v2.task/k8s.io/" +
                      kOther +
                      "/rootfs rw - overlay overlay rw\n"
                      "621 22 254:0 /var/lib/kubelet/pods/7d3f9a1c-2b4e-4c6d-8e0f-1a2b3c4d5e6f/volumes/x/app.yaml "
                      "/var/lib/kubelet/pods/7d3f9a1c-2b4e-4c6d-8e0f-1a2b3c4d5e6f/volume-subpaths/x/app/0 rw - ext4 "
                      "/dev/vda rw\n"
                      "622 22 254:0 /var/lib/containerd/io.containerd.grpc.v1.cri/sandboxes/" +
                      kId + " /srv/debug/sandbox rw - ext4 /dev/vda rw\n",
                  "", false, ""}));

// The number 4026531836 is the initial pid namespace of Linux, so only a well-formed pid link with
// a different number counts. An empty link, another namespace type or missing digits give false,
// which means that unreadable evidence is not taken for a container.
TEST(PidNamespaceTest, OnlyAnotherPidNamespaceCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"pid:[4026531836]", false}, {"pid:[4026532513]", true}, {"", false},
      {"mnt:[4026532513]", false}, {"pid:[", false},           {"pid:[]", false},
  };
  for (const auto& [link, other] : cases) EXPECT_EQ(IsOtherPidNamespace(link), other) << link;
}

// A missing file and an empty one are different states, hence the nullopt and the empty string. A
// lone newline is still empty, and "uninitialized" is recognized with its line end, so the text is
// judged without trailing white space.
TEST(MachineIdStateTest, ContentGivesTheState) {
  EXPECT_EQ(MachineIdStateOf(std::nullopt), MachineIdState::Missing);
  EXPECT_EQ(MachineIdStateOf(std::string()), MachineIdState::Empty);
  EXPECT_EQ(MachineIdStateOf(std::string("\n")), MachineIdState::Empty);
  EXPECT_EQ(MachineIdStateOf(std::string("uninitialized\n")), MachineIdState::Uninitialized);
  EXPECT_EQ(MachineIdStateOf(std::string("4c4c4544003d3510804bc4c04f4e3332\n")), MachineIdState::Value);
}

// The evidence is made to disagree on purpose of telling the sources apart: process 1 has a bare
// cgroup path while the reading process has a container's, and the cgroup and the mount table name
// different containers.
TEST(ReadEnvironmentFactsTest, ContainerTree) {
  testing::MemoryFileSystem tree;
  tree.AddFile(".dockerenv", "");
  // With "/" as its path, process 1 names no container, so the two cgroup flags must come out
  // different below.
  tree.AddFile("proc/1/cgroup", "0::/\n");
  tree.AddFile("proc/self/cgroup", "0::/system.slice/docker-" + kOther + ".scope\n");
  tree.AddLinkText("proc/self/ns/pid", "pid:[4026532513]");
  // Carries kId while the cgroup above carries kOther. Taking the ID from the mounts first would
  // therefore fail the containerId check.
  tree.AddFile("proc/self/mountinfo", kOverlayRoot + "1310 1290 254:1 /var/lib/docker/containers/" + kId +
                                          "/hostname /etc/hostname rw - ext4 /dev/vda1 rw\n");
  // Sixteen characters without a dot, which already counts as too long.
  tree.AddFile("proc/sys/kernel/hostname", "ip-172-31-120-15\n");
  const EnvironmentFacts facts = ReadEnvironmentFacts(tree);
  EXPECT_TRUE(facts.dockerEnvFile);
  EXPECT_FALSE(facts.containerEnvFile);
  EXPECT_FALSE(facts.initCgroupNamesContainer);
  EXPECT_TRUE(facts.processCgroupNamesContainer);
  EXPECT_TRUE(facts.pidNamespaceNotInitial);
  EXPECT_EQ(facts.unionRootType, "overlay");
  EXPECT_FALSE(facts.vmGenerationDevice);
  // The tree has no etc/machine-id, and that is reported as a state, not as an error.
  EXPECT_EQ(facts.machineId, MachineIdState::Missing);
  EXPECT_TRUE(facts.hostNameTooLong);
  // The process's own cgroup before the mounts.
  EXPECT_EQ(facts.containerId, kOther);
  EXPECT_FALSE(facts.vmGenerationId);
}

// The counterpart of the container tree: .dockerenv is there, but the cgroups, pid namespace and
// root are those of an ordinary system. The stray file must set its own flag and leave the other
// container facts alone.
TEST(ReadEnvironmentFactsTest, VirtualMachineTree) {
  testing::MemoryFileSystem tree;
  tree.AddFile(".dockerenv", "");
  tree.AddFile("proc/1/cgroup", "0::/init.scope\n");
  tree.AddFile("proc/self/cgroup", "0::/user.slice/user-0.slice/session-1.scope\n");
  tree.AddLinkText("proc/self/ns/pid", kInitialPidNamespace);
  tree.AddFile("proc/self/mountinfo", kExt4Root);
  // A directory entry with this name is enough to report the device; nothing inside it is needed.
  tree.AddDirectory("sys/bus/acpi/devices/VMGENCTR:00");
  // An ordinary neighbour in the same listing, so the generation device is not the only entry to
  // look through.
  tree.AddDirectory("sys/bus/acpi/devices/PNP0A03:00");
  tree.AddFile("etc/machine-id", "uninitialized\n");
  // The whole name has 17 characters, more than the one found too long above, yet it is accepted:
  // only "web-7", the part before the first dot, is measured.
  tree.AddFile("proc/sys/kernel/hostname", "web-7.example.com\n");
  const EnvironmentFacts facts = ReadEnvironmentFacts(tree);
  EXPECT_TRUE(facts.dockerEnvFile);
  EXPECT_FALSE(facts.initCgroupNamesContainer);
  EXPECT_FALSE(facts.processCgroupNamesContainer);
  EXPECT_FALSE(facts.pidNamespaceNotInitial);
  EXPECT_EQ(facts.unionRootType, "");
  EXPECT_TRUE(facts.vmGenerationDevice);
  EXPECT_EQ(facts.machineId, MachineIdState::Uninitialized);
  EXPECT_FALSE(facts.hostNameTooLong);
  EXPECT_EQ(facts.containerId, "");

  // A second device name gives the same flag. This tree holds nothing else, so it also shows that
  // the reading gets by without the proc and etc files.
  testing::MemoryFileSystem qemu;
  qemu.AddDirectory("sys/bus/acpi/devices/QEMUVGID:00");
  EXPECT_TRUE(ReadEnvironmentFacts(qemu).vmGenerationDevice);
}

// The namespace link and the fault markers through the real file system
// below a root: a refused file is absent and noted, a failure of the moment
// fails the reading.
class EnvironmentTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at the same time out of each other's
    // trees.
    root_ = fs::temp_directory_path() / ("machprint-environment-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process ID may have left; otherwise create_symlink
    // below would fail on the existing link.
    fs::remove_all(root_);
    // Also creates proc/self, which Write needs because an ofstream does not create directories.
    fs::create_directories(root_ / "proc/self/ns");
    // The target is no real path, so the link dangles. That does not matter as long as the link's
    // text is read and the link is not followed.
    fs::create_symlink("pid:[4026532513]", root_ / "proc/self/ns/pid");
    Write("proc/self/mountinfo", kOverlayRoot);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
  // the text is on disk before the caller reads the tree.
  void Write(const std::string& path, const std::string& content) const {
    std::ofstream(root_ / path, std::ios::binary | std::ios::trunc) << content;
  }

  fs::path root_;
};

TEST_F(EnvironmentTreeTest, LinkIsReadAsWritten) {
  const RootedFileSystem files(root_.string());
  EXPECT_EQ(files.ReadLink("proc/self/ns/pid"), "pid:[4026532513]");
  // An ordinary file gives no value, just as a link that cannot be had does, and does not throw.
  EXPECT_EQ(files.ReadLink("proc/self/mountinfo"), std::nullopt) << "not a link";
  const EnvironmentFacts facts = ReadEnvironmentFacts(files);
  EXPECT_TRUE(facts.pidNamespaceNotInitial);
  EXPECT_EQ(facts.unionRootType, "overlay");
}

// Separates two kinds of fault. EACCES and EPERM are lasting refusals, so the fact takes its
// default and the path is noted; EMFILE and ENOMEM may pass, and treating them as absence would
// let the same machine give different facts from one run to the next.
TEST_F(EnvironmentTreeTest, RefusedIsAbsentAndFailureFails) {
  // A marker sits beside the file it affects, named after it with ".errno" added, and holds the
  // operation and the error to raise.
  Write("proc/self/mountinfo.errno", "open EACCES\n");
  Write("proc/self/ns/pid.errno", "readlink EPERM\n");
  const testing::FaultMarkedFileSystem refused(root_.string());
  const EnvironmentFacts facts = ReadEnvironmentFacts(refused);
  EXPECT_FALSE(facts.pidNamespaceNotInitial);
  EXPECT_EQ(facts.unionRootType, "");
  // The comparison is ordered, so it also fixes that the namespace link is read before the mount
  // table. Files that are simply not in the tree are not listed as refused.
  EXPECT_EQ(refused.Refused(), (std::vector<std::string>{"proc/self/ns/pid", "proc/self/mountinfo"}));

  const std::pair<const char*, const char*> failures[] = {
      {"proc/self/mountinfo.errno", "read EMFILE\n"},
      {"proc/self/ns/pid.errno", "readlink ENOMEM\n"},
  };
  for (const auto& [marker, fault] : failures) {
    // Both markers go before one is written, so each round has a single fault. The first round
    // removes the refusals from above; fs::remove on a file that does not exist just returns
    // false.
    fs::remove(root_ / "proc/self/mountinfo.errno");
    fs::remove(root_ / "proc/self/ns/pid.errno");
    Write(marker, fault);
    // Made anew in each round, after its marker is written, so nothing carries over from the
    // previous fault.
    const testing::FaultMarkedFileSystem failing(root_.string());
    // The exception must come out of the whole reading, not just the single file access, so no
    // partly filled facts are returned.
    EXPECT_THROW(ReadEnvironmentFacts(failing), SourceFailure) << marker;
  }
}

}  // namespace
}  // namespace machprint
