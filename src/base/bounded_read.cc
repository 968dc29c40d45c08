/*
 * Vets an already open descriptor by its fstat type and size, then reads it to the end with the
 * limit enforced again on the bytes that arrive. Neither function opens, closes or rewinds the
 * descriptor, so the read begins at its current offset.
 */
#include "base/bounded_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace machprint {

FileCheck CheckRegularFile(int fd, std::size_t limit) noexcept {
  FileCheck check;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    check.error = errno;
    return check;
  }
  if (S_ISDIR(info.st_mode)) {
    check.outcome = FileCheck::kDirectory;
  } else if (!S_ISREG(info.st_mode)) {
    check.outcome = FileCheck::kNotRegular;
  } else if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    check.outcome = FileCheck::kTooLarge;
  } else {
    check.outcome = FileCheck::kRegular;
  }
  return check;
}

ReadOutcome ReadBounded(int fd, std::size_t limit, std::string& content) {
  ReadOutcome outcome;
  std::string read;
  char chunk[16384];
  int interruptions = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      // The count goes from 0 to 7 over eight retries; a ninth EINTR in a row is returned as the
      // error.
      if (errno == EINTR && interruptions++ < kMaxInterruptions) continue;
      outcome.error = errno;
      return outcome;
    }
    interruptions = 0;  // the retries are counted per read
    if (got == 0) break;
    // Tested before the append, so exactly `limit` bytes pass and `read` never grows beyond them.
    if (read.size() + static_cast<std::size_t>(got) > limit) {
      outcome.outcome = ReadOutcome::kTooLarge;
      return outcome;
    }
    read.append(chunk, static_cast<std::size_t>(got));
  }
  content = std::move(read);
  outcome.outcome = ReadOutcome::kRead;
  return outcome;
}

}  // namespace machprint
