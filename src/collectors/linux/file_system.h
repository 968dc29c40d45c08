#ifndef MACHPRINT_COLLECTORS_LINUX_FILE_SYSTEM_H_
#define MACHPRINT_COLLECTORS_LINUX_FILE_SYSTEM_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace machprint {

// The system calls through which the Linux sources look at the system.
enum class SystemOperation {
  Open,      // open, openat
  Stat,      // stat, lstat, fstat, fstatat
  Read,      // read
  ReadLink,  // readlinkat, realpath
  List,      // opendir, fdopendir, readdir
  Ioctl,     // socket, ioctl (the permanent-address request)
};

// What an errno of one of those calls means for the fact being read.
enum class ErrnoVerdict {
  Absent,   // the machine does not have the fact (ENOENT, ENOTDIR, ...), or
            // answers every time that it cannot give it (EIO, EINVAL from an
            // attribute a device does not support)
  Refused,  // access control hides it (EACCES, EPERM): absent, and noted
  Failure,  // a failure of the moment (EMFILE, ENFILE, ENOMEM, ...): the
            // call fails
};

// The errno table of docs/linux-sources.md, the one place it is decided.
ErrnoVerdict ClassifyErrno(SystemOperation operation, int error) noexcept;

// "EMFILE", or "errno 1234" for a number without a name here.
std::string ErrnoName(int error);

// The errno named ("EMFILE"), or nothing: the inverse of ErrnoName for the
// errnos of the table.
std::optional<int> ErrnoFromName(const std::string& name) noexcept;

// Settles a failed call: throws SourceFailure ("too many open files (EMFILE)
// listing sys/class/net") when the errno is a Failure, else returns its
// verdict, Absent or Refused, and the caller goes on without the fact.
ErrnoVerdict SettleErrno(SystemOperation operation, int error, const std::string& path);

// The one door through which the Linux sources look at the system. Paths are
// relative to a root ("sys/class/net", never "/sys/class/net"), so the same
// code reads the live system or a fixture tree that mirrors sysfs and procfs.
//
// Every failed system call is settled by SettleErrno: a fact the machine does
// not have (or hides by access control) is absent, and the methods below say
// what they give then; a failure of the moment throws SourceFailure, which
// ends the call.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of a regular file, or nothing when it is missing,
  // cannot be read (sysfs serials are readable by root only) or is larger
  // than 1 MiB.
  virtual std::optional<std::string> ReadFile(const std::string& path) const = 0;
  // Entry names of a directory, "." and ".." left out, sorted bytewise; empty
  // when the directory cannot be listed.
  virtual std::vector<std::string> ListDir(const std::string& path) const = 0;
  // Follows symbolic links.
  virtual bool IsDirectory(const std::string& path) const = 0;
  // True when the name is there, even as a link whose target is missing.
  virtual bool Exists(const std::string& path) const = 0;
  // The path with every link resolved, relative to the root and starting
  // with "/" ("/sys/devices/pci0000:00/..."); nothing when it cannot be
  // resolved or resolves outside the root.
  virtual std::optional<std::string> RealPath(const std::string& path) const = 0;
  // The target of a symbolic link as it is written (procfs's namespace links
  // read "pid:[4026531836]"); nothing when the name is not a link or cannot
  // be read.
  virtual std::optional<std::string> ReadLink(const std::string& path) const = 0;
  // The paths whose facts access control refused (EACCES, EPERM) so far,
  // the first kMaxRefusalsKept of them, for explain's warning.
  virtual std::vector<std::string> Refused() const { return {}; }
};

inline constexpr std::size_t kMaxRefusalsKept = 8;

// A FileSystem over the real one under a root directory ("/" for the live
// system; so is any other spelling of it, such as "/.", "/var/.." or a link
// to "/").
//
// Any other root is a boundary. Paths are resolved one component at a time
// as if the root were "/": an absolute link target starts from the root, and
// a path or link that climbs above the root with ".." names nothing. So no
// read, listing or resolved path ever reaches outside the tree. On the live
// system paths are used as they are (sysfs links lead all over /sys).
//
// One path's resolution follows at most kMaxLinks links and walks at most
// kMaxWalkedComponents components (those of the links' targets included):
// beyond either it names nothing, as the kernel's ELOOP, so a tree of long
// link chains costs a bounded amount of work per path. All resolutions of
// one file system together walk at most `maxTreeSteps` components (by
// default kMaxTreeSteps, far more than a real sysfs tree needs): past that
// the tree is too large to read in bounded time, and the next step throws
// SourceFailure, which fails the call rather than giving the identifier of
// part of the tree.
//
// Every file of a tree is read as what it is, whatever its name: a failed
// call is the system's own.
inline constexpr int kMaxLinks = 40;
inline constexpr int kMaxWalkedComponents = 256;
inline constexpr std::size_t kMaxTreeSteps = std::size_t{1} << 17;

class RootedFileSystem final : public FileSystem {
 public:
  explicit RootedFileSystem(std::string root = "/", std::size_t maxTreeSteps = kMaxTreeSteps);

  std::optional<std::string> ReadFile(const std::string& path) const override;
  std::vector<std::string> ListDir(const std::string& path) const override;
  bool IsDirectory(const std::string& path) const override;
  bool Exists(const std::string& path) const override;
  std::optional<std::string> RealPath(const std::string& path) const override;
  std::optional<std::string> ReadLink(const std::string& path) const override;
  std::vector<std::string> Refused() const override { return refused_; }

  // SettleErrno for a call made for `path`, keeping the path of a refusal.
  void SettleFailedCall(SystemOperation operation, int error, const std::string& path) const;

  const std::string& root() const noexcept { return root_; }
  bool IsLiveSystem() const noexcept { return root_ == "/"; }

 private:
  std::string Full(const std::string& path) const;

  std::string root_;  // without a trailing "/", except for "/" itself
  mutable std::vector<std::string> refused_;
  mutable std::size_t stepsLeft_;  // of the resolutions under a root that is not "/"
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_FILE_SYSTEM_H_
