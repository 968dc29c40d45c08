#include "tools/snapshot_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/bounded_read.h"
#include "base/scoped_fd.h"

namespace machprint::tool {
namespace {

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
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    error = "cannot read the snapshot: " + Reason(errno);
    return false;
  }
  const std::string tooLarge = "not a machprint snapshot (larger than 1 MiB)";
  const FileCheck check = CheckRegularFile(fd.get(), kMaxSnapshotBytes);
  switch (check.outcome) {
    case FileCheck::kRegular: break;
    case FileCheck::kStatFailed: error = "cannot read the snapshot: " + Reason(check.error); return false;
    case FileCheck::kDirectory: error = "cannot read the snapshot: " + Reason(EISDIR); return false;
    case FileCheck::kNotRegular: error = "cannot read the snapshot: not a regular file"; return false;
    case FileCheck::kTooLarge: error = tooLarge; return false;
  }
  std::string content;
  const ReadOutcome read = ReadBounded(fd.get(), kMaxSnapshotBytes, content);
  if (read.outcome == ReadOutcome::kFailed) {
    error = "cannot read the snapshot: " + Reason(read.error);
    return false;
  }
  if (read.outcome == ReadOutcome::kTooLarge) {
    error = tooLarge;
    return false;
  }
  text = std::move(content);
  return true;
}

namespace {

// The temporary name a save has given its file, for the handlers of the
// signals that would end the tool: they remove it before the signal does.
// Only changed while those signals are blocked.
int gTempDirectory = -1;
char gTempName[64];  // empty: no name to remove

void RemoveTempAndResignal(int signal) {
  const int saved = errno;
  if (gTempName[0] != '\0') ::unlinkat(gTempDirectory, gTempName, 0);
  errno = saved;
  // SA_RESETHAND has put the default action back (the tool sets no other);
  // the signal, blocked while this handler runs, takes it, ending the tool
  // as it would have ended without the handler, once the handler returns.
  ::raise(signal);
}

// Whether the default action of `signal` ends the process (with or without
// a core dump) and a handler can be installed for it: every signal but
// SIGKILL and SIGSTOP, those whose default is to stop or continue the
// process or to be ignored, and those the C library keeps for itself
// (below SIGRTMIN). SIGXFSZ is among them although a save ignores it
// (IgnoreFileSizeSignal): its handler then never runs.
bool EndsTheProcess(int signal) {
  switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH: return false;
    default: break;
  }
#ifdef SIGRTMIN
  // Linux numbers the real-time signals after SIGSYS; glibc reserves the
  // first of them for its threads.
  if (signal > SIGSYS && signal < SIGRTMIN) return false;
#endif
  return signal > 0 && signal < NSIG;
}

// Installs those handlers while it lives (a signal the tool was started
// with ignored, as by nohup, stays ignored; a handler that someone else
// installed is left alone), and names the temporary file to them.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(int directory) noexcept {
    sigemptyset(&signals_);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (EndsTheProcess(signal)) sigaddset(&signals_, signal);
    }
    Block();
    gTempDirectory = directory;
    gTempName[0] = '\0';
    struct sigaction handler {};
    handler.sa_handler = RemoveTempAndResignal;
    handler.sa_mask = signals_;
    handler.sa_flags = SA_RESETHAND;
    for (int signal = 1; signal < NSIG; ++signal) {
      installed_[signal] = sigismember(&signals_, signal) == 1 &&
                           ::sigaction(signal, nullptr, &previous_[signal]) == 0 &&
                           previous_[signal].sa_handler == SIG_DFL && ::sigaction(signal, &handler, nullptr) == 0;
    }
    Unblock();
  }
  ~RemoveOnSignal() {
    Block();
    gTempName[0] = '\0';
    for (int signal = 1; signal < NSIG; ++signal) {
      if (installed_[signal]) ::sigaction(signal, &previous_[signal], nullptr);
    }
    Unblock();
  }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

  // Between Block and Unblock a name is made and Named, or Forgotten and
  // removed, with no handler in between.
  void Block() noexcept { ::sigprocmask(SIG_BLOCK, &signals_, &unblocked_); }
  void Unblock() noexcept { ::sigprocmask(SIG_SETMASK, &unblocked_, nullptr); }
  void Name(const std::string& name) noexcept {
    std::memcpy(gTempName, name.c_str(), std::min(name.size() + 1, sizeof gTempName));
    gTempName[sizeof gTempName - 1] = '\0';
  }
  void Forget() noexcept { gTempName[0] = '\0'; }

 private:
  sigset_t signals_{};
  sigset_t unblocked_{};
  struct sigaction previous_[NSIG] {};
  bool installed_[NSIG] = {};
};

// A fresh name for a temporary file beside the target: short, whatever the
// length of the target's path, since every call is relative to the
// directory's descriptor.
std::string TempName() {
  static std::uint64_t state = 0;
  if (state == 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec) ^
            (static_cast<std::uint64_t>(::getpid()) << 40) ^ 0x9E3779B97F4A7C15ULL;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".machprint-snapshot-";
  std::uint64_t bits = state;
  for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
  return name;
}

constexpr int kNameAttempts = 100;

// Whether the directory lets files be added to it but none be renamed or
// removed (the append-only attribute): then no file in it can be replaced,
// and a named temporary file could not be taken away again.
bool DirectoryIsAppendOnly(int directory) {
  ScopedFd dir(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  int flags = 0;
  return dir.get() >= 0 && ::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// Gives the file's descriptor the mode `mode`; a file system that cannot
// change modes but already shows this one is no failure.
int SetMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  const int code = errno;
  struct stat info;
  return ::fstat(fd, &info) == 0 && (info.st_mode & 07777) == mode ? 0 : code;
}

// Writes the content to `fd`, gives it its mode and flushes it to the disk.
int Fill(int fd, std::string_view content, mode_t mode) {
  int code = WriteAll(fd, content);
  if (code == 0) code = SetMode(fd, mode);
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  return code;
}

// Gives the unnamed file `fd` the name `name` in `directory`: through the
// descriptor itself where the caller may (CAP_DAC_READ_SEARCH), else
// through its /proc link. ENOENT when neither is possible here.
int LinkUnnamed(int fd, int directory, const std::string& name) {
  if (::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  std::string proc = "/proc/self/fd/";
  proc += std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

enum class Unnamed { kSaved, kFailed, kUnsupported };

// The save through an unnamed file (O_TMPFILE): until it is complete and on
// the disk it has no name, so a crash or SIGKILL leaves nothing behind. A
// new target gets its name in one step; an existing one is replaced by a
// rename from a temporary name, which exists only between those two calls.
Unnamed SaveThroughUnnamedFile(int directory, const std::string& name, bool exists, mode_t mode,
                               std::string_view content, RemoveOnSignal& cleanup, int& code) {
  ScopedFd fd(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // Older kernels and some file systems have no unnamed files.
    code = errno;
    return code == EOPNOTSUPP || code == EISDIR || code == EINVAL ? Unnamed::kUnsupported : Unnamed::kFailed;
  }
  code = Fill(fd.get(), content, mode);
  if (code != 0) return Unnamed::kFailed;
  if (!exists) {
    code = LinkUnnamed(fd.get(), directory, name);
    if (code == 0) return Unnamed::kSaved;
    if (code == ENOENT) return Unnamed::kUnsupported;
    if (code != EEXIST) return Unnamed::kFailed;
    // Made by someone else meanwhile: replaced like any other.
  }
  std::string temp;
  cleanup.Block();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temp = TempName();
    code = LinkUnnamed(fd.get(), directory, temp);
    if (code != EEXIST) break;
  }
  if (code == 0) cleanup.Name(temp);
  cleanup.Unblock();
  if (code == ENOENT) return Unnamed::kUnsupported;
  if (code != 0) return Unnamed::kFailed;
  code = fd.Close();
  if (code == 0 && ::renameat(directory, temp.c_str(), directory, name.c_str()) != 0) code = errno;
  cleanup.Block();
  if (code != 0) ::unlinkat(directory, temp.c_str(), 0);
  cleanup.Forget();
  cleanup.Unblock();
  return code == 0 ? Unnamed::kSaved : Unnamed::kFailed;
}

// The save through a named temporary file, where unnamed ones are not to be
// had: the handlers remove it when the tool is interrupted, and it is
// removed when the rename fails.
int SaveThroughNamedFile(int directory, const std::string& name, mode_t mode, std::string_view content,
                         RemoveOnSignal& cleanup) {
  std::string temp;
  int code = 0;
  cleanup.Block();
  int raw = -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temp = TempName();
    raw = ::openat(directory, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) code = errno;
  if (raw >= 0) cleanup.Name(temp);
  cleanup.Unblock();
  if (raw < 0) return code;
  ScopedFd fd(raw);
  code = Fill(fd.get(), content, mode);
  const int closed = fd.Close();
  if (code == 0) code = closed;
  if (code == 0 && ::renameat(directory, temp.c_str(), directory, name.c_str()) != 0) code = errno;
  cleanup.Block();
  if (code != 0) ::unlinkat(directory, temp.c_str(), 0);
  cleanup.Forget();
  cleanup.Unblock();
  return code;
}

}  // namespace

bool SaveSnapshotFile(const std::string& path, std::string_view content, std::string& error) {
  // Everything below is relative to the directory's descriptor, so a target
  // whose path just fits PATH_MAX is saved like any other.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name.push_back('.');  // "dir/": the directory itself
  ScopedFd directory(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int opened = errno;
  struct stat existing;
  const bool exists =
      directory.get() >= 0 && ::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string outcome = exists ? "; the previous file is unchanged" : "; no file was written";
  const auto fail = [&](const std::string& reason) {
    error = "cannot save the snapshot: " + reason + outcome;
    return false;
  };
  if (directory.get() < 0) return fail(Reason(opened));
  if (exists && S_ISLNK(existing.st_mode)) {
    // The link itself is replaced; but one that stands for a device, a
    // stream or the tool's own output (/dev/stdout, /dev/fd/1, even when
    // that is a regular file) is not turned into a file.
    struct stat target;
    if (::fstatat(directory.get(), name.c_str(), &target, 0) == 0) {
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
  } else if (exists && ::faccessat(directory.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
    // Owning the directory is enough to rename over any file in it; a file
    // the caller could not have opened for writing is not replaced either.
    const int code = errno;
    return fail(Reason(code) + (code == EACCES || code == EPERM ? " (the file is not writable by this user)" : ""));
  }
  const bool appendOnly = DirectoryIsAppendOnly(directory.get());
  if (exists && appendOnly) return fail("the directory is append-only: a file in it cannot be replaced");

  // A replaced file keeps its permissions (its owner and group become the
  // caller's); a new one gets the usual ones.
  const mode_t mode = exists && S_ISREG(existing.st_mode) ? existing.st_mode & 07777 : NewFileMode();
  const IgnoreFileSizeSignal keepRunning;
  RemoveOnSignal cleanup(directory.get());
  int code = 0;
  const Unnamed unnamed = SaveThroughUnnamedFile(directory.get(), name, exists, mode, content, cleanup, code);
  if (unnamed == Unnamed::kFailed) return fail(Reason(code));
  if (unnamed == Unnamed::kUnsupported) {
    // A named file could not be renamed out of an append-only directory.
    if (appendOnly) return fail("the directory is append-only and its file system has no unnamed files");
    code = SaveThroughNamedFile(directory.get(), name, mode, content, cleanup);
    if (code != 0) return fail(Reason(code));
  }
  // The new name reaches the disk with the directory. It has taken effect
  // either way, so a file system that cannot sync a directory is no failure.
  ScopedFd synced(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced.get() >= 0) ::fsync(synced.get());
  return true;
}

}  // namespace machprint::tool
