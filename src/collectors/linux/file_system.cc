#include "collectors/linux/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "base/bounded_read.h"
#include "base/scoped_fd.h"
#include "collectors/source_failure.h"

namespace machprint {
namespace {

// Bounds one read: sysfs attributes are a page at most and the largest file
// read here (/proc/meminfo) is a few kilobytes. A larger file is refused
// rather than read without limit.
constexpr std::size_t kMaxFileSize = 1 << 20;

struct ErrnoInfo {
  int error;
  const char* name;
  const char* text;  // said of a failure
};

constexpr ErrnoInfo kErrnos[] = {
    {ENOENT, "ENOENT", "no such file"},
    {ENOTDIR, "ENOTDIR", "not a directory"},
    {ENODEV, "ENODEV", "no such device"},
    {ENXIO, "ENXIO", "no such device or address"},
    {ELOOP, "ELOOP", "too many links"},
    {ENAMETOOLONG, "ENAMETOOLONG", "name too long"},
    {EISDIR, "EISDIR", "is a directory"},
    {EIO, "EIO", "input/output error"},
    {EINVAL, "EINVAL", "invalid argument"},
    {ENODATA, "ENODATA", "no data"},
    {EOPNOTSUPP, "EOPNOTSUPP", "operation not supported"},
    {ENOTTY, "ENOTTY", "not a terminal"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "address family not supported"},
    {EFAULT, "EFAULT", "bad address"},
    {EBUSY, "EBUSY", "device busy"},
    {EACCES, "EACCES", "permission denied"},
    {EPERM, "EPERM", "operation not permitted"},
    {EMFILE, "EMFILE", "too many open files"},
    {ENFILE, "ENFILE", "too many open files in the system"},
    {ENOMEM, "ENOMEM", "out of memory"},
    {ENOBUFS, "ENOBUFS", "no buffer space"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
    {EINTR, "EINTR", "interrupted too often"},
};

const ErrnoInfo* FindErrno(int error) noexcept {
  for (const ErrnoInfo& info : kErrnos) {
    if (info.error == error) return &info;
  }
  return nullptr;
}

const char* Doing(SystemOperation operation) noexcept {
  switch (operation) {
    case SystemOperation::Open: return "opening";
    case SystemOperation::Stat: return "looking up";
    case SystemOperation::Read: return "reading";
    case SystemOperation::ReadLink: return "resolving";
    case SystemOperation::List: return "listing";
    case SystemOperation::Ioctl: return "asking for the permanent address of";
  }
  return "reading";
}

std::string NormaliseRoot(std::string root) {
  if (root.empty()) return "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return root;
  // "/.", "/var/..", "//" or a link to "/" all name the machine itself.
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) != nullptr && std::strcmp(resolved, "/") == 0) return "/";
  return root;
}

// Puts the components of `path` in front of `pending`, in order; empty
// components (from "//" or a leading "/") are left out.
void PushComponents(std::string_view path, std::deque<std::string>& pending) {
  std::deque<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), std::make_move_iterator(components.begin()),
                 std::make_move_iterator(components.end()));
}

// A system call, made again while it is interrupted (at most
// kMaxInterruptions times); -1 with errno set when it fails.
template <typename Call>
auto Retrying(Call call) -> decltype(call()) {
  for (int attempt = 0;; ++attempt) {
    const auto result = call();
    if (result >= 0 || errno != EINTR || attempt == kMaxInterruptions) return result;
  }
}

// Settles the errno of each failed call for one path.
using Settler = void (*)(const void* context, SystemOperation operation, int error, const std::string& path);

std::optional<std::string> ReadLinkAt(int dir, const std::string& name, int& error) {
  char target[PATH_MAX];
  const ssize_t length = Retrying([&] { return ::readlinkat(dir, name.c_str(), target, sizeof target); });
  if (length < 0) {
    error = errno;
    return std::nullopt;
  }
  // An empty or over-long target is no target.
  if (length == 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// A name below a root, found with every link on the way resolved inside the
// root: the open directory that holds it, its name there ("." for that
// directory itself) and its path from the root ("/sys/devices/...").
struct Location {
  ScopedFd dir;
  std::string name;
  std::string path;
};

std::string JoinPath(const std::vector<std::string>& names, const std::string& last) {
  std::string path;
  for (const std::string& name : names) path += "/" + name;
  if (last != ".") path += "/" + last;
  return path.empty() ? "/" : path;
}

// One resolution below a root; failed calls go to the settler with the path
// asked for.
class Walk {
 public:
  Walk(const std::string& root, const std::string& path, Settler settle, const void* context, std::size_t& stepsLeft)
      : root_(root), path_(path), settle_(settle), context_(context), stepsLeft_(stepsLeft) {}

  // Nothing after a failed call.
  void Failed(SystemOperation operation, int error) const { settle_(context_, operation, error, path_); }

  // Walks the path from the root one component at a time, as the kernel
  // would if the root were "/": a link is read and its target walked in its
  // place, an absolute target from the root. A ".." above the root, a
  // missing or non-directory component on the way, more than kMaxLinks links
  // or more than kMaxWalkedComponents components give nothing. Every step
  // opens the directory it enters (O_NOFOLLOW), so a tree changed during the
  // walk cannot lead it outside. With `followLast` false a final link is
  // located itself, not its target.
  std::optional<Location> Locate(bool followLast) const {
    std::vector<ScopedFd> dirs;
    dirs.emplace_back(Retrying([&] { return ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!dirs.back()) return Fail(SystemOperation::Open, errno);
    std::vector<std::string> names;  // names[i] is the name of dirs[i + 1]
    std::deque<std::string> pending;
    PushComponents(path_, pending);
    int links = 0;
    int walked = 0;
    while (!pending.empty()) {
      if (++walked > kMaxWalkedComponents) return std::nullopt;
      if (stepsLeft_ == 0) {
        throw SourceFailure("the tree under the root is too large: its paths take too many steps to resolve");
      }
      --stepsLeft_;
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        if (dirs.size() == 1) return std::nullopt;  // above the root
        dirs.pop_back();
        names.pop_back();
        continue;
      }
      const bool last = pending.empty();
      const int dir = dirs.back().get();
      if (last && !followLast) {
        std::string where = JoinPath(names, name);
        return Location{std::move(dirs.back()), std::move(name), std::move(where)};
      }
      if (!last) {
        // Most steps enter a directory: one call does it, and anything else
        // (a link, a file) answers ENOTDIR and is looked at below.
        ScopedFd next(
            Retrying([&] { return ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (next) {
          dirs.push_back(std::move(next));
          names.push_back(std::move(name));
          continue;
        }
        if (errno != ENOTDIR) return Fail(SystemOperation::Open, errno);
      }
      struct stat info;
      if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SystemOperation::Stat, errno);
      if (S_ISLNK(info.st_mode)) {
        if (++links > kMaxLinks) return std::nullopt;
        int error = 0;
        const auto target = ReadLinkAt(dir, name, error);
        if (!target) return error != 0 ? Fail(SystemOperation::ReadLink, error) : std::nullopt;
        if (target->front() == '/') {
          dirs.resize(1);
          names.clear();
        }
        PushComponents(*target, pending);
        continue;
      }
      if (!last) return std::nullopt;  // a file where a directory should be
      std::string where = JoinPath(names, name);
      return Location{std::move(dirs.back()), std::move(name), std::move(where)};
    }
    // The path ended in a directory reached by "." or "..".
    std::string where = JoinPath(names, ".");
    return Location{std::move(dirs.back()), ".", std::move(where)};
  }

 private:
  std::nullopt_t Fail(SystemOperation operation, int error) const {
    Failed(operation, error);
    return std::nullopt;
  }

  const std::string& root_;
  const std::string& path_;
  Settler settle_;
  const void* context_;
  std::size_t& stepsLeft_;
};

// Reads an open descriptor when it is a regular file of at most
// kMaxFileSize bytes (the one bounded read, base/bounded_read.h).
std::optional<std::string> ReadRegularFile(const Walk& walk, ScopedFd fd) {
  const FileCheck check = CheckRegularFile(fd.get(), kMaxFileSize);
  if (check.outcome == FileCheck::kStatFailed) {
    walk.Failed(SystemOperation::Stat, check.error);
    return std::nullopt;
  }
  if (check.outcome != FileCheck::kRegular) return std::nullopt;
  std::string content;
  const ReadOutcome read = ReadBounded(fd.get(), kMaxFileSize, content);
  if (read.outcome == ReadOutcome::kFailed) {
    // EIO or EINVAL from an attribute the device does not support, and
    // ENODATA, are its stable answer: absent.
    walk.Failed(SystemOperation::Read, read.error);
    return std::nullopt;
  }
  if (read.outcome == ReadOutcome::kTooLarge) return std::nullopt;
  return content;
}

// Lists a directory stream, which it closes.
std::vector<std::string> ListDirectoryStream(const Walk& walk, DIR* dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        walk.Failed(SystemOperation::List, errno);
        return {};
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Non-blocking, and no controlling terminal: a FIFO or device node in a tree
// given as root must not stall or feed the call.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kListFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;

void SettleForFileSystem(const void* context, SystemOperation operation, int error, const std::string& path) {
  static_cast<const RootedFileSystem*>(context)->SettleFailedCall(operation, error, path);
}

}  // namespace

ErrnoVerdict ClassifyErrno(SystemOperation /*operation*/, int error) noexcept {
  // One verdict per errno whichever the call: no call of the table gives an
  // errno a meaning that another gives differently (see the table in
  // docs/linux-sources.md for which call returns which).
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:  // only once the retries are spent
      return ErrnoVerdict::Failure;
    case EACCES:
    case EPERM: return ErrnoVerdict::Refused;
    default:
      // ENOENT, ENOTDIR, ENODEV, ENXIO, ELOOP, ENAMETOOLONG, EISDIR; EIO,
      // EINVAL, ENODATA, EOPNOTSUPP, ENOTTY from attributes and requests a
      // device does not support; and anything else, which is the kernel's
      // answer about this one file.
      return ErrnoVerdict::Absent;
  }
}

std::string ErrnoName(int error) {
  if (const ErrnoInfo* info = FindErrno(error)) return info->name;
  return "errno " + std::to_string(error);
}

std::optional<int> ErrnoFromName(const std::string& name) noexcept {
  for (const ErrnoInfo& info : kErrnos) {
    if (name == info.name) return info.error;
  }
  return std::nullopt;
}

ErrnoVerdict SettleErrno(SystemOperation operation, int error, const std::string& path) {
  const ErrnoVerdict verdict = ClassifyErrno(operation, error);
  if (verdict == ErrnoVerdict::Failure) {
    const ErrnoInfo* info = FindErrno(error);
    throw SourceFailure(std::string(info != nullptr ? info->text : "system error") + " (" + ErrnoName(error) + ") " +
                        Doing(operation) + " " + path);
  }
  return verdict;
}

RootedFileSystem::RootedFileSystem(std::string root, std::size_t maxTreeSteps)
    : root_(NormaliseRoot(std::move(root))), stepsLeft_(maxTreeSteps) {}

std::string RootedFileSystem::Full(const std::string& path) const {
  std::string full = root_;
  if (full.back() != '/') full += '/';
  std::size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  full.append(path, start, std::string::npos);
  return full;
}

void RootedFileSystem::SettleFailedCall(SystemOperation operation, int error, const std::string& path) const {
  if (SettleErrno(operation, error, path) == ErrnoVerdict::Refused && refused_.size() < kMaxRefusalsKept &&
      std::find(refused_.begin(), refused_.end(), path) == refused_.end()) {
    refused_.push_back(path);
  }
}

std::optional<std::string> RootedFileSystem::ReadFile(const std::string& path) const {
  const Walk walk(root_, path, &SettleForFileSystem, this, stepsLeft_);
  if (IsLiveSystem()) {
    ScopedFd fd(Retrying([&] { return ::open(Full(path).c_str(), kReadFlags); }));
    if (!fd) {
      walk.Failed(SystemOperation::Open, errno);
      return std::nullopt;
    }
    return ReadRegularFile(walk, std::move(fd));
  }
  const auto location = walk.Locate(/*followLast=*/true);
  if (!location) return std::nullopt;
  ScopedFd fd(Retrying([&] { return ::openat(location->dir.get(), location->name.c_str(), kReadFlags | O_NOFOLLOW); }));
  if (!fd) {
    walk.Failed(SystemOperation::Open, errno);
    return std::nullopt;
  }
  return ReadRegularFile(walk, std::move(fd));
}

std::vector<std::string> RootedFileSystem::ListDir(const std::string& path) const {
  const Walk walk(root_, path, &SettleForFileSystem, this, stepsLeft_);
  if (IsLiveSystem()) {
    // opendir opens the directory itself, so the stream needs none of the
    // descriptor checks fdopendir makes.
    DIR* dir = nullptr;
    for (int attempt = 0; dir == nullptr && attempt <= kMaxInterruptions; ++attempt) {
      dir = ::opendir(Full(path).c_str());
      if (dir == nullptr && errno != EINTR) break;
    }
    if (dir == nullptr) {
      walk.Failed(SystemOperation::List, errno);
      return {};
    }
    return ListDirectoryStream(walk, dir);
  }
  const auto location = walk.Locate(/*followLast=*/true);
  if (!location) return {};
  ScopedFd fd(Retrying([&] { return ::openat(location->dir.get(), location->name.c_str(), kListFlags | O_NOFOLLOW); }));
  if (!fd) {
    walk.Failed(SystemOperation::List, errno);
    return {};
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    walk.Failed(SystemOperation::List, errno);
    return {};
  }
  fd.release();  // the stream owns it now
  return ListDirectoryStream(walk, dir);
}

bool RootedFileSystem::IsDirectory(const std::string& path) const {
  const Walk walk(root_, path, &SettleForFileSystem, this, stepsLeft_);
  struct stat info;
  if (IsLiveSystem()) {
    if (::stat(Full(path).c_str(), &info) != 0) {
      walk.Failed(SystemOperation::Stat, errno);
      return false;
    }
    return S_ISDIR(info.st_mode);
  }
  const auto location = walk.Locate(/*followLast=*/true);
  if (!location) return false;
  if (::fstatat(location->dir.get(), location->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    walk.Failed(SystemOperation::Stat, errno);
    return false;
  }
  return S_ISDIR(info.st_mode);
}

bool RootedFileSystem::Exists(const std::string& path) const {
  const Walk walk(root_, path, &SettleForFileSystem, this, stepsLeft_);
  struct stat info;
  if (IsLiveSystem()) {
    if (::lstat(Full(path).c_str(), &info) != 0) {
      walk.Failed(SystemOperation::Stat, errno);
      return false;
    }
    return true;
  }
  const auto location = walk.Locate(/*followLast=*/false);
  if (!location) return false;
  if (::fstatat(location->dir.get(), location->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    walk.Failed(SystemOperation::Stat, errno);
    return false;
  }
  return true;
}

std::optional<std::string> RootedFileSystem::RealPath(const std::string& path) const {
  const Walk walk(root_, path, &SettleForFileSystem, this, stepsLeft_);
  if (IsLiveSystem()) {
    char resolved[PATH_MAX];
    if (::realpath(Full(path).c_str(), resolved) == nullptr) {
      walk.Failed(SystemOperation::ReadLink, errno);
      return std::nullopt;
    }
    return std::string(resolved);
  }
  // Locate has checked that every component exists; the last is not a link.
  auto location = walk.Locate(/*followLast=*/true);
  if (!location) return std::nullopt;
  return std::move(location->path);
}

std::optional<std::string> RootedFileSystem::ReadLink(const std::string& path) const {
  const Walk walk(root_, path, &SettleForFileSystem, this, stepsLeft_);
  int error = 0;
  if (IsLiveSystem()) {
    const auto target = ReadLinkAt(AT_FDCWD, Full(path), error);
    if (!target && error != 0) walk.Failed(SystemOperation::ReadLink, error);
    return target;
  }
  // The link itself, found with the links on the way to it resolved.
  const auto location = walk.Locate(/*followLast=*/false);
  if (!location) return std::nullopt;
  const auto target = ReadLinkAt(location->dir.get(), location->name, error);
  if (!target && error != 0) walk.Failed(SystemOperation::ReadLink, error);
  return target;
}

}  // namespace machprint
