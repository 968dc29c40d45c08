#ifndef MACHPRINT_BASE_SCOPED_FD_H_
#define MACHPRINT_BASE_SCOPED_FD_H_

// POSIX only.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace machprint {

// ScopedFd owns one POSIX file descriptor and closes it when it goes, however
// the owner's scope ends. It is the one owner of descriptors in the tree: the
// Linux sources' files, directories and sockets, and the tool's snapshot
// files. A negative value is "no descriptor", so the result of open() can be
// taken as it is and tested afterwards.
//
// Example:
//
//   ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return errno;
//   ... ::read(fd.get(), ...) ...
//   return fd.Close();  // 0, or the errno close reported (a delayed write error)
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) noexcept : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { Reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now: 0, or the errno close() reported. Nothing is owned afterwards.
  int Close() noexcept {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  // A close() that fails in a destructor has nothing to tell anyone.
  void Reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_;
};

}  // namespace machprint

#endif  // MACHPRINT_BASE_SCOPED_FD_H_
