// Running the built machprint tool from a test: one started process, stdin
// from /dev/null, its outputs captured in files of its own (so that several
// can run at once), through the build's emulator where there is one and
// behind a wrapper program where a test asks for it (strace, setpriv,
// prlimit, env). Also the tool copy that any user can run, and the checks
// every tool test makes of a failed run.
//
// The program that includes this is compiled with MACHPRINT_TOOL_PATH (the
// tests' build of the tool, which reads the fault markers of fixture trees),
// MACHPRINT_SHIPPED_TOOL_PATH (the tool as shipped), MACHPRINT_TOOL_EMULATOR (its emulator, words separated by
// spaces; empty for a native build) and MACHPRINT_TOOL_LIBRARIES (the
// project's shared libraries the tool loads, separated by ';').
#ifndef MACHPRINT_TESTS_TESTLIB_TOOL_RUN_H_
#define MACHPRINT_TESTS_TESTLIB_TOOL_RUN_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace machprint::testing {

struct ToolResult {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // the exit code, or minus the signal
  std::string out;
  std::string err;
};

// How a run is set up beyond its arguments.
struct RunOptions {
  std::string stdoutPath;                // empty: captured
  bool closeStdout = false;              // no stdout at all
  rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE of the tool
  std::vector<std::string> wrapper;      // a program that runs the tool: strace, setpriv, ...
  std::string tool = MACHPRINT_TOOL_PATH;
  bool emulated = true;  // false: `tool` is a program of this machine (cat, ...)
};

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for a cross build, whose tool runs under an emulator: tracing,
// descriptor limits and other users then apply to the emulator instead.
inline bool ToolIsEmulated() { return std::strlen(MACHPRINT_TOOL_EMULATOR) != 0; }

class ToolRun {
 public:
  explicit ToolRun(const std::vector<std::string>& args, const RunOptions& options = {}) {
    namespace fs = std::filesystem;
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("machprint-tool-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    const fs::path out = options.stdoutPath.empty() ? dir_ / "out" : fs::path(options.stdoutPath);
    const fs::path err = dir_ / "err";
    std::vector<std::string> words = options.wrapper;
    std::istringstream emulator(options.emulated ? MACHPRINT_TOOL_EMULATOR : "");
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(options.tool);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The tool inherits descriptors 0, 1 and 2 only (besides those the
      // test process leaves open across exec): the descriptor tests count.
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
      if (options.closeStdout) ::close(1);
      const rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
      if (options.fileSizeLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      ::execvp(argv[0], argv.data());
      ::dprintf(2, "test harness: cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
  }
  ~ToolRun() {
    if (pid_ > 0) Wait();
    std::filesystem::remove_all(dir_);
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  bool Running() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return pid_ > 0;
    Finish(status);
    return false;
  }
  ToolResult Wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) Finish(status);
    result_.out = ReadAll(dir_ / "out");
    result_.err = ReadAll(dir_ / "err");
    return result_;
  }

 private:
  void Finish(int status) {
    result_.exited = WIFEXITED(status);
    result_.code = result_.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    pid_ = 0;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  ToolResult result_;
};

inline ToolResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return ToolRun(args, options).Wait();
}

// Exactly `digits` lowercase hex digits, then `end`. (Not std::regex: GCC 12
// warns falsely inside it in sanitizer builds.)
inline bool IsLowerHex(const std::string& text, std::size_t digits, const std::string& end = "") {
  if (text.size() != digits + end.size() || text.compare(digits, std::string::npos, end) != 0) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(digits),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A run that failed as documented: exit code `code`, nothing on stdout, and
// one message starting "machprint: " that holds `fragment`.
inline void ExpectCleanFailure(const ToolResult& r, int code, const std::string& fragment) {
  ASSERT_TRUE(r.exited) << "ended by signal " << -r.code << "\n" << r.err;
  EXPECT_EQ(r.code, code) << r.err;
  EXPECT_EQ(r.err.rfind("machprint: ", 0), 0U) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "nothing may reach stdout on an error";
}

// strace running the tool with the given options (-e inject=... and the
// like). LeakSanitizer cannot stop a traced process, so a sanitizer build
// checks no leaks there.
inline std::vector<std::string> Strace(const std::vector<std::string>& options) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> wrapper = {
      "strace",    "-f", "-o",
      "/dev/null", "-E", std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0"};
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  return wrapper;
}

// Whether `strace` can run programs here with its fault injection (a
// container may forbid ptrace).
inline bool StraceInjects() {
  return std::system("strace -f -o /dev/null -e inject=getppid:error=EPERM true >/dev/null 2>&1") == 0;
}

// The wrapper that runs the rest as nobody (uid and gid 65534, no groups).
inline std::vector<std::string> AsNobody() {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Whether this process may run a program as nobody (root, with setpriv of
// util-linux).
inline bool CanRunAsNobody() {
  return ::geteuid() == 0 &&
         std::system("setpriv --reuid=65534 --regid=65534 --clear-groups -- true >/dev/null 2>&1") == 0;
}

// A copy of the built tool that any user can run. The tool finds the
// project's shared libraries through a RUNPATH into the build tree, which an
// ordinary user may not be able to enter (a checkout in a 0700 directory), so
// the libraries are copied too and found through LD_LIBRARY_PATH, which the
// loader searches before the RUNPATH.
//
// Copies the tool to `dir`/machprint and the libraries to `dir`/lib, all
// readable and executable by every user. Returns the "LD_LIBRARY_PATH=..."
// setting to run the copy with (through env).
inline std::string CopyToolForAnyUser(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(dir / "lib");
  fs::permissions(dir, kOpen);
  fs::permissions(dir / "lib", kOpen);
  fs::copy_file(MACHPRINT_TOOL_PATH, dir / "machprint", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "machprint", kOpen);
  std::istringstream libraries(MACHPRINT_TOOL_LIBRARIES);
  for (std::string library; std::getline(libraries, library, ';');) {
    if (library.empty()) continue;
    const fs::path copy = dir / "lib" / fs::path(library).filename();
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, kOpen);
  }
  return "LD_LIBRARY_PATH=" + (dir / "lib").string();
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_TOOL_RUN_H_
