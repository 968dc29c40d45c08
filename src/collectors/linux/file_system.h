#ifndef MACHPRINT_COLLECTORS_LINUX_FILE_SYSTEM_H_
#define MACHPRINT_COLLECTORS_LINUX_FILE_SYSTEM_H_

#include <optional>
#include <string>
#include <vector>

namespace machprint {

// The one door through which the Linux sources look at the system. Paths are
// relative to a root ("sys/class/net", never "/sys/class/net"), so the same
// code reads the live system or a fixture tree that mirrors sysfs and procfs.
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
};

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
// Under any other root a file "<name>.eacces" beside "<name>" makes "<name>"
// unreadable: fixtures cannot rely on file modes, which do not stop root.
class RootedFileSystem final : public FileSystem {
 public:
  explicit RootedFileSystem(std::string root = "/");

  std::optional<std::string> ReadFile(const std::string& path) const override;
  std::vector<std::string> ListDir(const std::string& path) const override;
  bool IsDirectory(const std::string& path) const override;
  bool Exists(const std::string& path) const override;
  std::optional<std::string> RealPath(const std::string& path) const override;

  const std::string& root() const noexcept { return root_; }
  bool IsLiveSystem() const noexcept { return root_ == "/"; }

 private:
  std::string Full(const std::string& path) const;

  std::string root_;  // without a trailing "/", except for "/" itself
};

inline constexpr char kAccessDeniedMarker[] = ".eacces";

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_FILE_SYSTEM_H_
