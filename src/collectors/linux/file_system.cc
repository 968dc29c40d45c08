#include "collectors/linux/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace machprint {
namespace {

// Bounds one read: sysfs attributes are a page at most and the largest file
// read here (/proc/meminfo) is a few kilobytes. A larger file is refused
// rather than read without limit.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string NormaliseRoot(std::string root) {
  if (root.empty()) return "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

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
  const std::string full = Full(path);
  if (!IsLiveSystem()) {
    struct stat marker;
    if (::lstat((full + kAccessDeniedMarker).c_str(), &marker) == 0) return std::nullopt;
  }
  // Non-blocking and regular files only: a FIFO or device node in a tree
  // given as root must not stall or feed the call.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;  // EISDIR, EACCES on some attributes, I/O errors
      break;
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
      ok = false;
      break;
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

std::vector<std::string> RootedFileSystem::ListDir(const std::string& path) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(Full(path).c_str());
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

bool RootedFileSystem::IsDirectory(const std::string& path) const {
  struct stat info;
  return ::stat(Full(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool RootedFileSystem::Exists(const std::string& path) const {
  struct stat info;
  return ::lstat(Full(path).c_str(), &info) == 0;
}

std::optional<std::string> RootedFileSystem::RealPath(const std::string& path) const {
  char resolved[PATH_MAX];
  if (::realpath(Full(path).c_str(), resolved) == nullptr) return std::nullopt;
  std::string result = resolved;
  if (IsLiveSystem()) return result;
  char rootResolved[PATH_MAX];
  if (::realpath(root_.c_str(), rootResolved) == nullptr) return std::nullopt;
  const std::string base = rootResolved;
  if (result == base) return std::string("/");
  if (result.size() <= base.size() || result.compare(0, base.size(), base) != 0 ||
      result[base.size()] != '/') {
    return std::nullopt;
  }
  return result.substr(base.size());
}

}  // namespace machprint
