#ifndef MACHPRINT_BASE_BOUNDED_READ_H_
#define MACHPRINT_BASE_BOUNDED_READ_H_

// POSIX only.

#include <cstddef>
#include <string>

namespace machprint {

// An interrupted call is made again this many times before the interruption
// counts as a failure (EINTR) of its own.
inline constexpr int kMaxInterruptions = 8;

// The one bounded read of a file: the Linux sources read facts with it and
// the tool reads snapshots with it. It answers with what it found; each
// caller words its own errors (the sources by errno verdict, the tool in its
// messages).
//
// Example:
//
//   ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
//   const FileCheck check = CheckRegularFile(fd.get(), kLimit);
//   if (check.outcome != FileCheck::kRegular) return Refuse(check);
//   std::string text;
//   const ReadOutcome read = ReadBounded(fd.get(), kLimit, text);

// What fstat says about an open descriptor, checked before anything is read:
// a huge (or sparse) file costs nothing, and a FIFO or device is refused
// without blocking on it.
struct FileCheck {
  enum Outcome {
    kRegular,     // a regular file reporting at most the limit
    kStatFailed,  // fstat failed with `error`
    kDirectory,
    kNotRegular,  // a FIFO, device, socket, ...
    kTooLarge,    // a regular file reporting more than the limit
  };
  Outcome outcome = kStatFailed;
  int error = 0;
};
FileCheck CheckRegularFile(int fd, std::size_t limit) noexcept;

// Reads `fd` to its end into `content`, refusing more than `limit` bytes
// whatever the file reported (sysfs attributes report 4096 and procfs files
// 0). An interrupted read is made again up to kMaxInterruptions times.
// `content` is changed only when the whole file was read. Throws
// std::bad_alloc when the content cannot be held.
struct ReadOutcome {
  enum Outcome {
    kRead,
    kFailed,    // read failed with `error`
    kTooLarge,  // more than `limit` bytes
  };
  Outcome outcome = kFailed;
  int error = 0;
};
ReadOutcome ReadBounded(int fd, std::size_t limit, std::string& content);

}  // namespace machprint

#endif  // MACHPRINT_BASE_BOUNDED_READ_H_
