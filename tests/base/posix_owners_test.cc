// The POSIX owners of base: the scoped descriptor and the bounded read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/bounded_read.h"
#include "base/scoped_fd.h"

namespace machprint {
namespace {

// F_GETFD reads the descriptor's flags and changes nothing, and it fails for a number that is not
// open. A closed number can be handed out again by a later open, so ask before opening anything
// else.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFd, ClosesWhenItGoesAndHandsOverOnMove) {
  int raw = -1;
  {
    ScopedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    ScopedFd moved(std::move(fd));
    EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  ScopedFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(IsOpen(raw));
  // Takes back the number that release() gave up, which would otherwise stay open.
  ScopedFd closed(raw);
  EXPECT_EQ(closed.Close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(closed.Close(), 0);  // nothing left to close
  EXPECT_FALSE(ScopedFd(-1));
}

// A scratch directory with a file of `size` bytes, a FIFO and a directory.
class BoundedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/machprint-bounded-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // rmdir removes just an empty directory, so the files go first. Unlinking one that the test
    // never made fails harmlessly.
    for (const char* leaf : {"/file", "/fifo"}) ::unlink((dir_ + leaf).c_str());
    ::rmdir(dir_.c_str());
  }
  // Writes through one descriptor and returns another that reads from the start. The path is
  // fixed, so a second call in a test truncates the file behind the first descriptor.
  ScopedFd File(std::size_t size) {
    const std::string path = dir_ + "/file";
    ScopedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string content(size, 'x');
    EXPECT_EQ(::write(out.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string dir_;
};

TEST_F(BoundedReadTest, ChecksTheKindAndReportedSizeBeforeReading) {
  const ScopedFd directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, and none comes.
  const ScopedFd fifo(::open((dir_ + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo);
  struct Row {
    const char* name;
    int fd;
    std::size_t limit;
    FileCheck::Outcome outcome;
  };
  const ScopedFd small = File(100);
  // The limit is inclusive: 100 bytes pass with 100 and fail with 99. The directory and the FIFO
  // get 1 MiB, so that their kind decides and not their size.
  const Row rows[] = {
      {"regular within the limit", small.get(), 100, FileCheck::kRegular},
      {"regular over the limit", small.get(), 99, FileCheck::kTooLarge},
      {"directory", directory.get(), 1 << 20, FileCheck::kDirectory},
      {"fifo", fifo.get(), 1 << 20, FileCheck::kNotRegular},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckRegularFile(row.fd, row.limit).outcome, row.outcome);
  }
  const FileCheck closed = CheckRegularFile(-1, 100);
  EXPECT_EQ(closed.outcome, FileCheck::kStatFailed);
  EXPECT_EQ(closed.error, EBADF);
}

// The read is bounded by what arrives, not by what the file reported: a
// pipe reports nothing, as procfs files report 0 and sysfs ones 4096.
TEST_F(BoundedReadTest, StopsAtTheLimitWhateverTheFileReported) {
  for (const std::size_t limit : {std::size_t{100}, std::size_t{99}}) {
    SCOPED_TRACE(limit);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const ScopedFd reader(ends[0]);
    {
      // The writer closes at the end of this block, which gives the reader an end of file after
      // the 100 bytes; otherwise a further read would block.
      const ScopedFd writer(ends[1]);
      ASSERT_EQ(::write(writer.get(), std::string(100, 'y').data(), 100), 100);
    }
    std::string content = "unchanged";
    const ReadOutcome read = ReadBounded(reader.get(), limit, content);
    if (limit == 100) {
      EXPECT_EQ(read.outcome, ReadOutcome::kRead);
      EXPECT_EQ(content, std::string(100, 'y'));
    } else {
      EXPECT_EQ(read.outcome, ReadOutcome::kTooLarge);
      EXPECT_EQ(content, "unchanged");
    }
  }
}

TEST_F(BoundedReadTest, ReportsTheErrnoOfAFailedRead) {
  // Linux opens a directory read-only but fails read() on it with EISDIR, which gives a read error
  // on a valid descriptor.
  const ScopedFd directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string content = "unchanged";
  const ReadOutcome read = ReadBounded(directory.get(), 100, content);
  EXPECT_EQ(read.outcome, ReadOutcome::kFailed);
  EXPECT_EQ(read.error, EISDIR);
  EXPECT_EQ(content, "unchanged");
}

}  // namespace
}  // namespace machprint
