#include "tools/snapshot_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace machprint::tool {
namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now and reports the error close found (a delayed write error).
  int Close() noexcept { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// Ignores SIGXFSZ while it lives: a write past the file-size limit then
// fails with EFBIG, which is reported, instead of killing the process and
// leaving its temporary file behind.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
  }
  ~IgnoreFileSizeSignal() {
    if (saved_) ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  struct sigaction previous_ {};
  bool saved_ = false;
};

std::string Reason(int code) { return std::strerror(code); }

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool ReadSnapshotFile(const std::string& path, std::string& text, std::string& error) {
  // Non-blocking: a FIFO given as the snapshot must not stall the tool.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    error = "cannot read the snapshot: " + Reason(errno);
    return false;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    error = "cannot read the snapshot: " + Reason(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error = "cannot read the snapshot: " + Reason(EISDIR);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "cannot read the snapshot: not a regular file";
    return false;
  }
  const std::string tooLarge = "not a machprint snapshot (larger than 1 MiB)";
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxSnapshotBytes) {
    error = tooLarge;
    return false;
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "cannot read the snapshot: " + Reason(errno);
      return false;
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > kMaxSnapshotBytes) {
      error = tooLarge;
      return false;
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
  text = std::move(content);
  return true;
}

bool SaveSnapshotFile(const std::string& path, std::string_view content, std::string& error) {
  struct stat existing;
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  const std::string outcome = exists ? "; the previous file is unchanged" : "; no file was written";
  const auto fail = [&](const std::string& reason) {
    error = "cannot save the snapshot: " + reason + outcome;
    return false;
  };
  if (exists && S_ISLNK(existing.st_mode)) {
    // The link itself is replaced; but one that stands for a device, a
    // stream or the tool's own output (/dev/stdout, /dev/fd/1, even when
    // that is a regular file) is not turned into a file.
    struct stat target;
    if (::stat(path.c_str(), &target) == 0) {
      if (!S_ISREG(target.st_mode)) return fail("it is a link to something that is not a regular file");
      for (int stream = 0; stream <= 2; ++stream) {
        struct stat open;
        if (::fstat(stream, &open) == 0 && open.st_dev == target.st_dev && open.st_ino == target.st_ino) {
          return fail("it is a link to the tool's own standard input or output");
        }
      }
    }
  } else if (exists && S_ISDIR(existing.st_mode)) {
    return fail(Reason(EISDIR));
  } else if (exists && !S_ISREG(existing.st_mode)) {
    return fail("not a regular file");
  }

  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = (dir == "/" ? "" : dir) + "/.machprint-snapshot-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(Reason(errno));

  const IgnoreFileSizeSignal keepRunning;
  // A replaced file keeps its permissions; a new one gets the usual ones.
  ::fchmod(fd.get(), exists && S_ISREG(existing.st_mode) ? existing.st_mode & 07777 : NewFileMode());
  int code = WriteAll(fd.get(), content);
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  const int closed = fd.Close();
  if (code == 0) code = closed;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail(Reason(code));
  }
  // The rename itself reaches the disk with the directory. It has taken
  // effect either way, so a file system that cannot sync a directory is no
  // failure.
  Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return true;
}

}  // namespace machprint::tool
