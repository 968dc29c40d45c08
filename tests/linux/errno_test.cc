// Every failed system call of the Linux sources is settled by its errno:
// absent for a fact the machine does not have, absent and noted for one
// access control refuses, a failed call for a failure of the moment. The
// table itself, then whole calls over a fixture tree whose fault markers
// make one call fail, then the library in a process out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collectors/linux/file_system.h"
#include "collectors/source_failure.h"
#include "testlib/fault_markers.h"

#ifdef MACHPRINT_HAVE_CORE
#include "base/processor_id.h"
#include "collectors/vm_probe.h"
#include "core/hardware_id.h"
#include "tree_platform.h"
#endif
#ifdef MACHPRINT_HAVE_ENTRY
#include "machprint/machprint.h"
#endif

namespace machprint {
namespace {

namespace fs = std::filesystem;

constexpr SystemOperation kOperations[] = {SystemOperation::Open,     SystemOperation::Stat, SystemOperation::Read,
                                           SystemOperation::ReadLink, SystemOperation::List, SystemOperation::Ioctl};

TEST(ErrnoTable, EachClassHasOneVerdictOnEveryCall) {
  const struct {
    int error;
    ErrnoVerdict verdict;
  } rows[] = {
      // Facts the machine does not have.
      {ENOENT, ErrnoVerdict::Absent},
      {ENOTDIR, ErrnoVerdict::Absent},
      {ENODEV, ErrnoVerdict::Absent},
      {ENXIO, ErrnoVerdict::Absent},
      {ELOOP, ErrnoVerdict::Absent},
      // The stable answer of an attribute or request a device does not
      // support.
      {EIO, ErrnoVerdict::Absent},
      {EINVAL, ErrnoVerdict::Absent},
      {ENODATA, ErrnoVerdict::Absent},
      {EOPNOTSUPP, ErrnoVerdict::Absent},
      // Access control.
      {EACCES, ErrnoVerdict::Refused},
      {EPERM, ErrnoVerdict::Refused},
      // Failures of the moment.
      {EMFILE, ErrnoVerdict::Failure},
      {ENFILE, ErrnoVerdict::Failure},
      {ENOMEM, ErrnoVerdict::Failure},
      {ENOBUFS, ErrnoVerdict::Failure},
      {EAGAIN, ErrnoVerdict::Failure},
      {EINTR, ErrnoVerdict::Failure},
  };
  for (const auto& row : rows) {
    for (SystemOperation operation : kOperations) {
      EXPECT_EQ(ClassifyErrno(operation, row.error), row.verdict)
          << ErrnoName(row.error) << " on call " << static_cast<int>(operation);
    }
    EXPECT_EQ(ErrnoFromName(ErrnoName(row.error)), row.error);
  }
}

TEST(ErrnoTable, AFailureThrowsWithTheReasonAndWhatWasRead) {
  try {
    SettleErrno(SystemOperation::List, EMFILE, "sys/class/net");
    FAIL() << "EMFILE did not fail";
  } catch (const SourceFailure& failure) {
    EXPECT_STREQ(failure.what(), "too many open files (EMFILE) listing sys/class/net");
  }
  EXPECT_EQ(SettleErrno(SystemOperation::Read, EIO, "sys/block/sda/device/vpd_pg80"), ErrnoVerdict::Absent);
  EXPECT_EQ(SettleErrno(SystemOperation::Open, EACCES, "etc/machine-id"), ErrnoVerdict::Refused);
}

#ifdef MACHPRINT_HAVE_CORE

std::string FixtureRoot(const char* machine) { return std::string(MACHPRINT_FIXTURES_DIR) + "/" + machine; }

// Copies of the laptop tree that a test changes.
class TreeCopy {
 public:
  TreeCopy() {
    char pattern[] = "/tmp/machprint-errno-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) base_ = pattern;
  }
  ~TreeCopy() {
    if (!base_.empty()) fs::remove_all(base_);
  }
  TreeCopy(const TreeCopy&) = delete;
  TreeCopy& operator=(const TreeCopy&) = delete;

  std::string Make(const std::string& name) const {
    const fs::path root = base_ / name;
    fs::copy(FixtureRoot("laptop"), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root.string();
  }

 private:
  fs::path base_;
};

struct CallResult {
  bool ok = false;
  std::array<std::uint8_t, 2> status{};
  std::array<std::uint8_t, 16> id{};
  std::string reason;
  std::vector<std::string> refused;
};

class ReasonObserver final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord&, std::size_t) override {}
  void OnFailure(const char* reason) noexcept override { reason_ = reason; }
  std::string reason_;
};

// One whole call over a tree describing a physical machine (indicator 0).
CallResult Compute(const std::string& root) {
  testing::TreePlatform platform(root, 0);
  ReasonObserver observer;
  CallResult result;
  result.status.fill(0xCC);
  result.id.fill(0xCC);
  result.ok = ComputeHardwareId(platform, result.status.data(), result.id.data(), &observer);
  result.reason = observer.reason_;
  result.refused = platform.Files().Refused();
  return result;
}

// A fault marker makes one call fail with one errno: a failure of the
// moment fails the call with the failure values and names why; any other
// errno gives exactly the identifier of the tree without that fact.
TEST(ErrnoThroughTheSeam, EveryClassOnEveryCall) {
  const std::string enp = "sys/class/net/enp0s31f6/";
  const std::string sda = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/";
  const struct {
    std::string marker;  // beside the name it stands for
    std::string fault;
    std::string reason;   // the failure's, or empty for a call that succeeds
    std::string without;  // for one that succeeds: the fact it must equal the absence of
    std::vector<std::string> refused;
  } rows[] = {
      {"sys/class/net", "list EMFILE", "too many open files (EMFILE) listing sys/class/net", "", {}},
      {"sys/block", "list ENFILE", "too many open files in the system (ENFILE) listing sys/block", "", {}},
      {"proc/meminfo", "read ENOMEM", "out of memory (ENOMEM) reading proc/meminfo", "", {}},
      {"etc/machine-id", "open EAGAIN", "resource temporarily unavailable (EAGAIN) opening etc/machine-id", "", {}},
      {"sys/class/dmi/id/bios_vendor",
       "read EINTR",
       "interrupted too often (EINTR) reading sys/class/dmi/id/bios_vendor",
       "",
       {}},
      {"sys/block/sda/device", "readlink ENOBUFS", "no buffer space (ENOBUFS) resolving sys/block/sda/device", "", {}},
      {enp + "device", "stat EMFILE", "too many open files (EMFILE) looking up " + enp + "device", "", {}},
      {"sys/class", "stat ENOMEM", "out of memory (ENOMEM) looking up sys/class", "", {}},
      {"sys/class/dmi/id/bios_vendor", "open ENOENT", "", "sys/class/dmi/id/bios_vendor", {}},
      {"proc/sys/kernel/hostname", "open ENODEV", "", "proc/sys/kernel/hostname", {}},
      {sda + "model", "read EIO", "", sda + "model", {}},
      {enp + "type", "read EINVAL", "", enp + "type", {}},
      {"sys/block/sda/device", "readlink ENOENT", "", "sys/block/sda/device", {}},
      {"etc/machine-id", "open EACCES", "", "etc/machine-id", {"etc/machine-id"}},
      {"sys/block/sda/size", "read EPERM", "", "sys/block/sda/size", {"sys/block/sda/size"}},
  };
  const std::uint8_t indicator = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.marker + ": " + row.fault);
    TreeCopy copies;
    const std::string faulty = copies.Make("faulty");
    std::ofstream(faulty + "/" + row.marker + testing::kFaultMarker) << row.fault << "\n";
    const CallResult got = Compute(faulty);
    if (!row.reason.empty()) {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.id, (std::array<std::uint8_t, 16>{}));
      EXPECT_EQ(got.status, (std::array<std::uint8_t, 2>{1, indicator}));
      EXPECT_EQ(got.reason, row.reason);
      continue;
    }
    const std::string without = copies.Make("without");
    fs::remove_all(without + "/" + row.without);
    const CallResult expected = Compute(without);
    ASSERT_TRUE(expected.ok);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.id, expected.id);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.refused, row.refused);
  }
}

#endif

#ifdef MACHPRINT_HAVE_ENTRY
// Descriptors really exhausted (RLIMIT_NOFILE reached before the call): the
// library's own entry on the live system fails with the failure values, in
// a child process so that the limit binds nothing else.
TEST(ErrnoEndToEnd, NoDescriptorsLeftFailsTheLiveCall) {
  if (!fs::is_directory("/sys/class")) GTEST_SKIP() << "no sysfs here: the call fails by design";
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE) ::_exit(3);
    std::uint8_t out[1 + 2 + 16];
    std::memset(out, 0xCC, sizeof out);
    out[0] = GetHwid(out + 1, out + 3) ? 1 : 0;
    ::_exit(::write(results[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 4);
  }
  ::close(results[1]);
  std::uint8_t out[1 + 2 + 16] = {};
  const ssize_t got = ::read(results[0], out, sizeof out);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out));
  EXPECT_EQ(out[0], 0) << "the call succeeded without descriptors";
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], VmProbe(ProcessorCpuid()));
  EXPECT_EQ(std::vector<std::uint8_t>(out + 3, out + 19), std::vector<std::uint8_t>(16, 0));
}

#endif

}  // namespace
}  // namespace machprint
