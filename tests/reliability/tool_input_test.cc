// The machprint tool given bad input: malformed identifiers and pairs, and
// --root trees that are missing, not directories, unreadable, looping or full
// of garbage. Every run ends with a documented exit code and, on failure, a
// one-line "machprint: " message; never a signal, never a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace machprint::reliability {
namespace {

namespace fs = std::filesystem;

struct Result {
  bool exited = false;  // false: ended by a signal
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tool with `args`, stdin from /dev/null, outputs captured.
Result RunTool(const std::vector<std::string>& args) {
  const fs::path dir = fs::temp_directory_path() / ("machprint-reliability-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "out";
  const fs::path err = dir / "err";
  // A cross-built tool runs under the build's emulator (qemu-i386 for the
  // 32-bit build), as ctest runs the tests themselves.
  std::vector<std::string> copies;
  if (std::strlen(MACHPRINT_TOOL_EMULATOR) != 0) copies.push_back(MACHPRINT_TOOL_EMULATOR);
  copies.push_back(MACHPRINT_TOOL_PATH);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::dprintf(2, "test harness: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  Result result;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  fs::remove_all(dir);
  return result;
}

const std::string kId = "00112233445566778899aabbccddeeff";

// A copy of the laptop fixture tree, changed by the test.
class Tree {
 public:
  explicit Tree(const std::string& name)
      : root_(fs::temp_directory_path() / ("machprint-tree-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::copy(fs::path(MACHPRINT_SOURCE_DIR) / "tests/fixtures/laptop", root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~Tree() { fs::remove_all(root_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const fs::path& root() const { return root_; }
  std::vector<fs::path> RegularFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      std::error_code ignored;
      if (!entry.is_symlink(ignored) && entry.is_regular_file(ignored)) files.push_back(entry.path());
    }
    return files;
  }

 private:
  fs::path root_;
};

bool IsIdentifierLine(const std::string& out) { return std::regex_match(out, std::regex("[0-9a-f]{32}\n")); }

void ExpectCleanFailure(const Result& r, int code, const std::string& fragment) {
  ASSERT_TRUE(r.exited) << "ended by signal " << -r.code << "\n" << r.err;
  EXPECT_EQ(r.code, code) << r.err;
  EXPECT_EQ(r.err.rfind("machprint: ", 0), 0U) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

struct BadArgs {
  std::vector<std::string> args;
  int code;
  std::string fragment;
};

class BadArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BadArguments, DocumentedExitCodeAndMessage) {
  ExpectCleanFailure(RunTool(GetParam().args), GetParam().code, GetParam().fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, BadArguments,
    ::testing::Values(
        BadArgs{{"unmask", " " + kId, "0000"}, 64, "not a hex digit"},
        BadArgs{{"unmask", kId, "00 0"}, 64, "not a hex digit"},
        BadArgs{{"unmask", kId.substr(0, 30) + "\xc3\xa9", "0000"}, 64, "not a hex digit"},
        BadArgs{{"unmask", kId, "\xef\xbc\x90\xef\xbc\x90"}, 64, "not a hex digit"},  // fullwidth digits
        BadArgs{{"unmask", kId, "+0ff"}, 64, "not a hex digit"},
        BadArgs{{"unmask", "", "0000"}, 64, "identifier is empty"},
        BadArgs{{"unmask", kId, "0000", "--bogus"}, 64, "--bogus"},
        BadArgs{{"unmask", "--bogus", kId, "0000"}, 64, "--bogus"},
        BadArgs{{"--root", ""}, 64, "--root"},
        BadArgs{{"--root", std::string(5000, 'x')}, 64, "not a directory"},
        BadArgs{{"--root", "/etc/hostname"}, 64, "not a directory"},
        BadArgs{{"inspect", "--root", "/nonexistent/machprint"}, 64, "not a directory"}));

TEST(BadRoot, LoopingSysfsMeansNoIdentifier) {
  Tree tree("loop");
  fs::remove_all(tree.root() / "sys/class");
  fs::create_symlink("class", tree.root() / "sys/class");  // points at itself
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", tree.root().string()}, {"inspect", "--root", tree.root().string()},
        {"--json", "--root", tree.root().string()}}) {
    ExpectCleanFailure(RunTool(args), 1, "could not be computed");
  }
}

// Every file of the tree unreadable: the facts are missing, the identifier
// is still computed, and differs from the readable tree's.
TEST(BadRoot, UnreadableFilesGiveAnIdentifierOfWhatIsLeft) {
  Tree readable("readable");
  const Result before = RunTool({"--root", readable.root().string()});
  ASSERT_TRUE(IsIdentifierLine(before.out)) << before.err;

  Tree tree("unreadable");
  for (const fs::path& file : tree.RegularFiles()) std::ofstream(file.string() + ".eacces").put('\n');
  const Result r = RunTool({"--root", tree.root().string()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(IsIdentifierLine(r.out)) << r.out;
  EXPECT_NE(r.out, before.out);
}

// Files replaced by random bytes (zero bytes, no newlines, invalid UTF-8),
// some past the reader's size limit, one by a FIFO nobody writes to, one by
// a directory: still one identifier line, or the documented failure, and no
// hang.
TEST(BadRoot, GarbageFilesNeverCrashOrHang) {
  Tree tree("garbage");
  std::mt19937 random(20261215);
  std::vector<fs::path> files = tree.RegularFiles();
  ASSERT_GT(files.size(), 10U);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    fs::remove(file);
    if (i == 0) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      continue;
    }
    if (i == 1) {
      fs::create_directory(file);
      continue;
    }
    const std::size_t size = i % 7 == 0 ? (1u << 20) + 17 : random() % 300;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", tree.root().string()}, {"inspect", "--root", tree.root().string()}}) {
    const Result r = RunTool(args);
    ASSERT_TRUE(r.exited) << "ended by signal " << -r.code << "\n" << r.err;
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code << " " << r.err;
    if (r.code == 0 && args[0] == "--root") {
      EXPECT_TRUE(IsIdentifierLine(r.out)) << r.out;
    }
    if (r.code == 1) {
      EXPECT_EQ(r.err.rfind("machprint: ", 0), 0U) << r.err;
    }
  }
}

}  // namespace
}  // namespace machprint::reliability
