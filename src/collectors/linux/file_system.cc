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

namespace machprint {
namespace {

// Bounds one read: sysfs attributes are a page at most and the largest file
// read here (/proc/meminfo) is a few kilobytes. A larger file is refused
// rather than read without limit.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Links followed while one path is resolved below a root: the kernel's own
// limit before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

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

std::optional<std::string> ReadLinkAt(int dir, const std::string& name) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(dir, name.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

// A name below a root, found with every link on the way resolved inside the
// root: the open directory that holds it, its name there ("." for that
// directory itself) and its path from the root ("/sys/devices/...").
struct Location {
  Fd dir;
  std::string name;
  std::string path;
};

std::string JoinPath(const std::vector<std::string>& names, const std::string& last) {
  std::string path;
  for (const std::string& name : names) path += "/" + name;
  if (last != ".") path += "/" + last;
  return path.empty() ? "/" : path;
}

// Walks `path` from the root one component at a time, as the kernel would
// if the root were "/": a link is read and its target walked in its place,
// an absolute target from the root. A ".." above the root, a missing or
// non-directory component on the way, or more than kMaxLinks links give
// nothing. Every step opens the directory it enters (O_NOFOLLOW), so a tree
// changed during the walk cannot lead it outside. With `followLast` false a
// final link is located itself, not its target.
std::optional<Location> Locate(const std::string& root, std::string_view path, bool followLast) {
  std::vector<Fd> dirs;
  dirs.emplace_back(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirs.back()) return std::nullopt;
  std::vector<std::string> names;  // names[i] is the name of dirs[i + 1]
  std::deque<std::string> pending;
  PushComponents(path, pending);
  int links = 0;
  while (!pending.empty()) {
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
    struct stat info;
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      const auto target = ReadLinkAt(dir, name);
      if (!target) return std::nullopt;
      if (target->front() == '/') {
        dirs.resize(1);
        names.clear();
      }
      PushComponents(*target, pending);
      continue;
    }
    if (last) {
      std::string where = JoinPath(names, name);
      return Location{std::move(dirs.back()), std::move(name), std::move(where)};
    }
    Fd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    dirs.push_back(std::move(next));
    names.push_back(std::move(name));
  }
  // The path ended in a directory reached by "." or "..".
  std::string where = JoinPath(names, ".");
  return Location{std::move(dirs.back()), ".", std::move(where)};
}

// Reads an open descriptor when it is a regular file of at most
// kMaxFileSize bytes. The size the file reports is checked first, so a huge
// (or sparse) file costs nothing; sysfs attributes report 4096 and procfs
// files 0 whatever they hold, so the read itself is bounded too.
std::optional<std::string> ReadRegularFile(Fd fd) {
  if (!fd) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uintmax_t>(info.st_size) > kMaxFileSize) {
    return std::nullopt;
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // EISDIR, EACCES on some attributes, I/O errors
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > kMaxFileSize) return std::nullopt;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  return content;
}

// Lists a directory stream, which it closes.
std::vector<std::string> ListDirectoryStream(DIR* dir) {
  std::vector<std::string> names;
  if (dir == nullptr) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ListOpenDirectory(Fd fd) {
  if (!fd) return {};
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return {};
  fd.release();  // the stream owns it now
  return ListDirectoryStream(dir);
}

// Non-blocking, and no controlling terminal: a FIFO or device node in a tree
// given as root must not stall or feed the call.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kListFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;

}  // namespace

RootedFileSystem::RootedFileSystem(std::string root) : root_(NormaliseRoot(std::move(root))) {}

std::string RootedFileSystem::Full(const std::string& path) const {
  std::string full = root_;
  if (full.back() != '/') full += '/';
  std::size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  full.append(path, start, std::string::npos);
  return full;
}

std::optional<std::string> RootedFileSystem::ReadFile(const std::string& path) const {
  if (IsLiveSystem()) return ReadRegularFile(Fd(::open(Full(path).c_str(), kReadFlags)));
  if (Exists(path + kAccessDeniedMarker)) return std::nullopt;
  const auto location = Locate(root_, path, /*followLast=*/true);
  if (!location) return std::nullopt;
  return ReadRegularFile(Fd(::openat(location->dir.get(), location->name.c_str(), kReadFlags | O_NOFOLLOW)));
}

std::vector<std::string> RootedFileSystem::ListDir(const std::string& path) const {
  // opendir opens the directory itself, so the stream needs none of the
  // descriptor checks fdopendir makes.
  if (IsLiveSystem()) return ListDirectoryStream(::opendir(Full(path).c_str()));
  const auto location = Locate(root_, path, /*followLast=*/true);
  if (!location) return {};
  return ListOpenDirectory(Fd(::openat(location->dir.get(), location->name.c_str(), kListFlags | O_NOFOLLOW)));
}

bool RootedFileSystem::IsDirectory(const std::string& path) const {
  struct stat info;
  if (IsLiveSystem()) return ::stat(Full(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const auto location = Locate(root_, path, /*followLast=*/true);
  return location && ::fstatat(location->dir.get(), location->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

bool RootedFileSystem::Exists(const std::string& path) const {
  struct stat info;
  if (IsLiveSystem()) return ::lstat(Full(path).c_str(), &info) == 0;
  const auto location = Locate(root_, path, /*followLast=*/false);
  return location && ::fstatat(location->dir.get(), location->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> RootedFileSystem::RealPath(const std::string& path) const {
  if (IsLiveSystem()) {
    char resolved[PATH_MAX];
    if (::realpath(Full(path).c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
  }
  // Locate has checked every component but the last exists; the last is
  // not a link.
  auto location = Locate(root_, path, /*followLast=*/true);
  struct stat info;
  if (!location || ::fstatat(location->dir.get(), location->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return std::move(location->path);
}

}  // namespace machprint
