// The machprint tool given bad input: malformed identifiers and pairs, and
// --root trees that are missing, not directories, unreadable, looping or full
// of garbage. Every run ends with a documented exit code and, on failure, a
// one-line "machprint: " message; never a signal, never a hang.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testlib/bad_arguments.h"
#include "testlib/tool_run.h"

namespace machprint::reliability {
namespace {

namespace fs = std::filesystem;

using testing::BadArguments;
using testing::ExpectCleanFailure;
using testing::ReadAll;
using testing::RunOptions;
using testing::RunTool;
using testing::Strace;
using testing::ToolIsEmulated;
using testing::ToolRun;
using Result = testing::ToolResult;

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

// 32 lowercase hex digits and a newline.
bool IsIdentifierLine(const std::string& out) { return testing::IsLowerHex(out, 32, "\n"); }

class BadArgumentsTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(BadArgumentsTest, DocumentedExitCodeAndMessage) {
  ExpectCleanFailure(RunTool(GetParam().args), GetParam().code, GetParam().fragment);
}

INSTANTIATE_TEST_SUITE_P(Tool, BadArgumentsTest, ::testing::ValuesIn(testing::BadArgumentTable()));

TEST(BadRoot, LoopingSysfsMeansNoIdentifier) {
  Tree tree("loop");
  fs::remove_all(tree.root() / "sys/class");
  fs::create_symlink("class", tree.root() / "sys/class");  // points at itself
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", tree.root().string()},
                                               {"inspect", "--root", tree.root().string()},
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

// A link in the tree that leads outside it is not followed, however the
// link is spelled: the firmware version is then missing, not read from
// elsewhere.
TEST(BadRoot, LinksLeavingTheTreeAreNotFollowed) {
  Tree original("linked-original");
  const Result before = RunTool({"--root", original.root().string()});
  ASSERT_TRUE(IsIdentifierLine(before.out)) << before.err;

  Tree missing("linked-missing");
  const fs::path version = missing.root() / "sys/class/dmi/id/bios_version";
  const std::string content = ReadAll(version);
  fs::remove(version);
  const Result without = RunTool({"--root", missing.root().string()});
  ASSERT_TRUE(IsIdentifierLine(without.out)) << without.err;
  ASSERT_NE(without.out, before.out);

  // The same content beside the tree, reached by a link that climbs out.
  Tree linked("linked");
  const fs::path outside = linked.root().string() + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "bios_version", std::ios::binary) << content;
  fs::remove(linked.root() / "sys/class/dmi/id/bios_version");
  fs::create_symlink("../../../../../" + outside.filename().string() + "/bios_version",
                     linked.root() / "sys/class/dmi/id/bios_version");
  const Result r = RunTool({"--root", linked.root().string()});
  fs::remove_all(outside);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, without.out) << "the link out of the tree was followed";
}

TEST(Output, HelpAndVersionThatCannotBeWrittenExitOne) {
  for (const char* option : {"--help", "--version"}) {
    RunOptions full;
    full.stdoutPath = "/dev/full";
    RunOptions closed;
    closed.closeStdout = true;
    for (const RunOptions& options : {full, closed}) {
      const Result r = RunTool({option}, options);
      ASSERT_TRUE(r.exited) << option;
      EXPECT_EQ(r.code, 1) << option << (options.closeStdout ? " (closed)" : " (full)") << ": " << r.err;
      EXPECT_NE(r.err.find("writing the output failed"), std::string::npos) << r.err;
    }
  }
}

// explain --save and --against on files: each case a directory of its own.
class SnapshotFiles : public ::testing::Test {
 protected:
  SnapshotFiles() : tree_("snapshots") {
    dir_ = fs::temp_directory_path() / ("machprint-snapshots-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~SnapshotFiles() override { fs::remove_all(dir_); }

  std::vector<std::string> Explain(std::vector<std::string> extra, const std::string& root = "") const {
    std::vector<std::string> args = {"explain", "--root", root.empty() ? tree_.root().string() : root};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Names in the directory: a failed or finished save leaves no temporary file.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Tree tree_;
  fs::path dir_;
};

// Read errors name their reason and exit 2; the size limit holds for files
// that report size 0 (procfs), and a FIFO does not stall the tool.
TEST_F(SnapshotFiles, UnreadableSnapshotsExitTwoWithTheReason) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/proc/self/mem", "cannot read the snapshot: Input/output error"},  // read(2) fails with EIO
      {dir_.string(), "cannot read the snapshot: Is a directory"},
      {Path("missing.json"), "cannot read the snapshot: No such file or directory"},
      {Path("fifo"), "cannot read the snapshot: not a regular file"},
  };
  // Reports size 0 and holds megabytes.
  if (ReadAll("/proc/kallsyms").size() > (2u << 20)) cases.push_back({"/proc/kallsyms", "larger than 1 MiB"});
  for (const auto& [path, reason] : cases) {
    ExpectCleanFailure(RunTool(Explain({"--against", path})), 2, reason);
  }
}

// A save that fails half-way (here at the file-size limit; a full disk is
// the same error path) leaves the previous snapshot byte for byte, says so,
// and leaves no temporary file; the tool is not killed by SIGXFSZ.
TEST_F(SnapshotFiles, FailedSaveLeavesThePreviousFileAsItWas) {
  const std::string snapshot = Path("snap.json");
  ASSERT_EQ(RunTool(Explain({"--save", snapshot})).code, 0);
  const std::string previous = ReadAll(snapshot);
  ASSERT_GT(previous.size(), 1000u);

  std::ofstream(tree_.root() / "proc/sys/kernel/hostname", std::ios::trunc) << "other-host\n";
  RunOptions limited;
  limited.fileSizeLimit = 1000;
  ExpectCleanFailure(RunTool(Explain({"--save", snapshot}), limited), 1,
                     "cannot save the snapshot: File too large; the previous file is unchanged");
  EXPECT_EQ(ReadAll(snapshot), previous);
  ExpectCleanFailure(RunTool(Explain({"--save", Path("new.json")}), limited), 1, "File too large; no file was written");
  ExpectCleanFailure(RunTool(Explain({"--save", Path("missing/new.json")})), 1,
                     "No such file or directory; no file was written");
  EXPECT_EQ(Names(), std::vector<std::string>{"snap.json"});
}

// "Changed" (exit 3) is only said when the comparison was written: onto a
// full or closed stdout the failed write wins.
TEST_F(SnapshotFiles, ChangesThatCannotBeWrittenExitOne) {
  ASSERT_EQ(RunTool(Explain({"--save", Path("snap.json")})).code, 0);
  std::ofstream(tree_.root() / "proc/sys/kernel/hostname", std::ios::trunc) << "other-host\n";
  ASSERT_EQ(RunTool(Explain({"--against", Path("snap.json")})).code, 3);
  RunOptions full;
  full.stdoutPath = "/dev/full";
  RunOptions closed;
  closed.closeStdout = true;
  for (const RunOptions& options : {full, closed}) {
    ExpectCleanFailure(RunTool(Explain({"--against", Path("snap.json")}), options), 1, "writing the output failed");
  }
}

// A symbolic link at the target is replaced by the snapshot, never written
// through; one that leads to the tool's own output or to a FIFO is refused.
TEST_F(SnapshotFiles, SaveReplacesALinkInsteadOfWritingThroughIt) {
  std::ofstream(Path("victim")) << "precious\n";
  fs::create_symlink("victim", Path("link.json"));
  const Result r = RunTool(Explain({"--save", Path("link.json")}));
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(ReadAll(Path("victim")), "precious\n") << "the save wrote through the link";
  EXPECT_FALSE(fs::is_symlink(Path("link.json")));
  EXPECT_EQ(RunTool(Explain({"--against", Path("link.json")})).code, 0);

  fs::create_symlink("/proc/self/fd/1", Path("stdout-link"));  // stdout is a regular file here
  ExpectCleanFailure(RunTool(Explain({"--save", Path("stdout-link")})), 1, "standard input or output");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", Path("fifo-link"));
  ExpectCleanFailure(RunTool(Explain({"--save", Path("fifo-link")})), 1, "not a regular file");
  EXPECT_TRUE(fs::is_symlink(Path("stdout-link")));
  EXPECT_TRUE(fs::is_symlink(Path("fifo-link")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"fifo", "fifo-link", "link.json", "stdout-link", "victim"}));
}

// Many saves of two different machines onto one file, while the file is
// read over and over: every read and the final file are one whole snapshot.
TEST_F(SnapshotFiles, ConcurrentSavesLeaveAWholeSnapshot) {
  Tree other("snapshots-other");
  std::ofstream(other.root() / "proc/sys/kernel/hostname", std::ios::trunc) << "other-host\n";
  ASSERT_EQ(RunTool(Explain({"--save", Path("a.json")})).code, 0);
  ASSERT_EQ(RunTool(Explain({"--save", Path("b.json")}, other.root().string())).code, 0);
  const std::string a = ReadAll(Path("a.json"));
  const std::string b = ReadAll(Path("b.json"));
  ASSERT_NE(a, b);

  const std::string shared = Path("shared.json");
  std::vector<std::unique_ptr<ToolRun>> runs;
  for (int i = 0; i < 24; ++i) {
    runs.push_back(
        std::make_unique<ToolRun>(Explain({"--save", shared}, i % 2 ? other.root().string() : tree_.root().string())));
  }
  int reads = 0, torn = 0;
  for (bool running = true; running;) {
    running = false;
    for (auto& run : runs) running = run->Running() || running;
    if (!fs::exists(shared)) continue;
    const std::string seen = ReadAll(shared);
    ++reads;
    if (seen != a && seen != b) ++torn;
  }
  for (auto& run : runs) {
    const Result r = run->Wait();
    EXPECT_TRUE(r.exited && r.code == 0) << r.code << " " << r.err;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads during the saves";
  const std::string final = ReadAll(shared);
  EXPECT_TRUE(final == a || final == b) << final.size() << " bytes";
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.json", "b.json", "shared.json"}));
}

// The most disks a record holds (8192 / 5 bare "@DIS\n" markers = 1638):
// the tool reads back the snapshot it saved.
TEST_F(SnapshotFiles, TheMostDisksARecordHoldsRoundTrip) {
  const fs::path root = dir_ / "many-disks";
  fs::create_directories(root / "sys/class");
  fs::create_directories(root / "sys/devices/disk/device");
  // One link per disk, all to the same device: light on the file system,
  // which the save then flushes to the disk.
  fs::create_directories(root / "sys/block");
  for (int i = 0; i < 1700; ++i) fs::create_symlink("../devices/disk", root / ("sys/block/sd" + std::to_string(i)));
  const Result saved = RunTool(Explain({"--save", Path("disks.json")}, root.string()));
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_NE(saved.out.find("disk 1638 size"), std::string::npos);
  EXPECT_EQ(saved.out.find("disk 1639"), std::string::npos);
  const Result again = RunTool(Explain({"--against", Path("disks.json")}, root.string()));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("no component changed"), std::string::npos) << again.out;
}

// A target path that just fits PATH_MAX (4092 bytes, a short name at the
// end of long directory names) is saved, replaced and read back.
TEST_F(SnapshotFiles, TargetPathThatFitsPathMaxIsSaved) {
  std::string directory = dir_.string();
  while (directory.size() + 1 + 255 + 1 + 6 < 4092) directory += "/" + std::string(200, 'd');
  directory += "/" + std::string(4092 - 6 - 1 - directory.size() - 1, 'e');
  const std::string target = directory + "/s.json";
  ASSERT_EQ(target.size(), 4092u);
  fs::create_directories(directory);
  for (int round = 0; round < 2; ++round) {  // new, then replaced
    const Result saved = RunTool(Explain({"--save", target}));
    ASSERT_EQ(saved.code, 0) << "round " << round << ": " << saved.err.substr(0, 200);
  }
  const Result again = RunTool(Explain({"--against", target}));
  EXPECT_EQ(again.code, 0) << again.err.substr(0, 200);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s.json"});
}

// Saved, but the output then failed: the message says exactly that, the
// tool exits 1, and the snapshot is there.
TEST_F(SnapshotFiles, SavedSnapshotWithOutputThatFailedSaysSo) {
  RunOptions full;
  full.stdoutPath = "/dev/full";
  RunOptions closed;
  closed.closeStdout = true;
  for (const RunOptions& options : {full, closed}) {
    fs::remove(Path("snap.json"));
    ExpectCleanFailure(RunTool(Explain({"--save", Path("snap.json")}), options), 1,
                       "the snapshot was saved to " + Path("snap.json") + ", but writing the output failed");
    EXPECT_EQ(RunTool(Explain({"--against", Path("snap.json")})).code, 0);
  }
}

// File names in messages are escaped: a newline or an escape character in
// a name cannot break the message's line or reach the terminal.
TEST_F(SnapshotFiles, FileNamesInMessagesAreEscaped) {
  const std::string odd = "a\nb\x1b[31m.json";
  const std::string shown = "a\\nb\\x1b[31m.json";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string fragment;
  } cases[] = {
      {Explain({"--against", Path(odd)}), 2, Path(shown) + ": cannot read the snapshot"},
      {Explain({"--save", Path("missing/" + odd)}), 1, Path("missing/" + shown) + ": cannot save the snapshot"},
      {{"--root", Path(odd)}, 64, "not a directory: " + Path(shown)},
      {{"explain", "--bogus", odd}, 64, shown},
  };
  for (const auto& c : cases) {
    const Result r = RunTool(c.args);
    ExpectCleanFailure(r, c.code, c.fragment);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
  RunOptions full;
  full.stdoutPath = "/dev/full";
  const Result r = RunTool(Explain({"--save", Path(odd)}), full);
  ExpectCleanFailure(r, 1, "saved to " + Path(shown) + ", but");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A save ended by a signal at the worst moment, when its file is written
// and not yet in place (strace injects the signal as the tool flushes the
// file): the previous file stays whole and nothing else is left behind.
// SIGKILL cannot be caught, so the file has no name yet (O_TMPFILE); where
// unnamed files cannot be had (every linkat failing here), a named
// temporary file is used, and every signal that ends the tool and can be
// caught removes it (those that dump no core are tried).
TEST_F(SnapshotFiles, InterruptedSaveLeavesNothingBehind) {
  if (ToolIsEmulated()) GTEST_SKIP() << "strace would trace the emulator";
  if (!testing::StraceInjects()) GTEST_SKIP() << "strace missing or not allowed to trace here";
  const std::string snapshot = Path("snap.json");
  ASSERT_EQ(RunTool(Explain({"--save", snapshot})).code, 0);
  const std::string previous = ReadAll(snapshot);
  std::ofstream(tree_.root() / "proc/sys/kernel/hostname", std::ios::trunc) << "other-host\n";

  struct Case {
    std::string what;
    int signal;
    std::vector<std::string> inject;
  };
  std::vector<Case> cases = {{"SIGKILL", SIGKILL, {"-e", "inject=fsync:signal=KILL"}}};
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGPOLL,
                           SIGPWR, SIGSTKFLT, SIGRTMIN + 2, SIGRTMAX}) {
    cases.push_back({std::string(strsignal(signal)) + " (" + std::to_string(signal) + "), named file",
                     signal,
                     {"-e", "inject=linkat:error=ENOENT", "-e", "inject=fsync:signal=" + std::to_string(signal)}});
  }
  for (const auto& c : cases) {
    RunOptions traced;
    traced.wrapper = Strace(c.inject);
    for (const std::string& target : {snapshot, Path("new.json")}) {
      const Result r = RunTool(Explain({"--save", target}), traced);
      EXPECT_FALSE(r.exited) << c.what << ": " << r.err;
      EXPECT_EQ(r.code, -c.signal) << c.what;
    }
    EXPECT_EQ(ReadAll(snapshot), previous) << c.what;
    EXPECT_EQ(Names(), std::vector<std::string>{"snap.json"}) << c.what;
  }
  // The named file's way, uninterrupted, saves too.
  RunOptions noUnnamed;
  noUnnamed.wrapper = Strace({"-e", "inject=linkat:error=ENOENT"});
  const Result saved = RunTool(Explain({"--save", snapshot}), noUnnamed);
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_NE(ReadAll(snapshot), previous);
  EXPECT_EQ(Names(), std::vector<std::string>{"snap.json"});
}

// A directory with the append-only attribute (chattr +a) takes new files
// but renames and removes nothing: a file in it is not replaced, and no
// temporary file is left there (none can be removed again).
TEST_F(SnapshotFiles, AppendOnlyDirectoryKeepsNoTemporaryFile) {
  const fs::path appendOnly = dir_ / "append-only";
  fs::create_directories(appendOnly);
  const std::string snapshot = (appendOnly / "snap.json").string();
  ASSERT_EQ(RunTool(Explain({"--save", snapshot})).code, 0);
  const std::string previous = ReadAll(snapshot);
  const std::string quoted = "'" + appendOnly.string() + "'";
  if (std::system(("chattr +a " + quoted + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "cannot set the append-only attribute here (needs root and a file system that has it)";
  }
  struct Unset {
    std::string dir;
    ~Unset() { std::system(("chattr -a " + dir + " >/dev/null 2>&1").c_str()); }
  } unset{quoted};
  std::ofstream(tree_.root() / "proc/sys/kernel/hostname", std::ios::trunc) << "other-host\n";
  ExpectCleanFailure(RunTool(Explain({"--save", snapshot})), 1, "append-only");
  EXPECT_EQ(ReadAll(snapshot), previous);
  // A new file is added in one step where the file system has unnamed files.
  const Result added = RunTool(Explain({"--save", (appendOnly / "new.json").string()}));
  EXPECT_TRUE(added.code == 0 || added.err.find("has no unnamed files") != std::string::npos) << added.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(appendOnly)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (added.code == 0 ? std::vector<std::string>{"new.json", "snap.json"}
                                    : std::vector<std::string>{"snap.json"}));
}

// Saving as an ordinary user (nobody, through setpriv) next to files of
// root: owning the directory is not enough to replace a file the user
// could not write; a failed rename (the sticky bit protects another user's
// file) leaves no temporary file; a replaced file keeps its mode.
class SaveAsNobody : public SnapshotFiles {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of root and a run as nobody";
    if (ToolIsEmulated()) GTEST_SKIP() << "the emulator is not run as another user";
    if (!testing::CanRunAsNobody()) GTEST_SKIP() << "cannot run a program as nobody here";
    // The tool and the tree where nobody can reach them.
    fs::permissions(dir_, fs::perms::all);
    const std::string libraries = machprint::testing::CopyToolForAnyUser(dir_ / "tool");
    asNobody_.tool = (dir_ / "tool" / "machprint").string();
    asNobody_.wrapper = testing::AsNobody();
    asNobody_.wrapper.insert(asNobody_.wrapper.end(), {"env", libraries});
    fs::create_directories(dir_ / "mine");
    ASSERT_EQ(::chown((dir_ / "mine").c_str(), 65534, 65534), 0);
  }
  static void WriteAs(const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  static mode_t Mode(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  std::vector<std::string> NamesIn(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  RunOptions asNobody_;
};

TEST_F(SaveAsNobody, FileTheUserCouldNotWriteIsNotReplaced) {
  const fs::path mine = dir_ / "mine";
  WriteAs(mine / "root.json", "root's\n", 0444);
  ExpectCleanFailure(RunTool(Explain({"--save", (mine / "root.json").string()}), asNobody_), 1,
                     "Permission denied (the file is not writable by this user); the previous file is unchanged");
  EXPECT_EQ(ReadAll(mine / "root.json"), "root's\n");
  EXPECT_EQ(Mode(mine / "root.json"), 0444u);

  // Root may write it (the kernel lets root open it for writing), so root
  // replaces it; the mode stays.
  ASSERT_EQ(RunTool(Explain({"--save", (mine / "root.json").string()})).code, 0);
  EXPECT_EQ(Mode(mine / "root.json"), 0444u);
  // The user's own files: the mode stays, whatever the umask.
  ASSERT_EQ(RunTool(Explain({"--save", (mine / "own.json").string()}), asNobody_).code, 0);
  ASSERT_EQ(::chmod((mine / "own.json").c_str(), 0640), 0);
  ASSERT_EQ(RunTool(Explain({"--save", (mine / "own.json").string()}), asNobody_).code, 0);
  EXPECT_EQ(Mode(mine / "own.json"), 0640u);
  EXPECT_EQ(NamesIn(mine), (std::vector<std::string>{"own.json", "root.json"}));
}

TEST_F(SaveAsNobody, FailedRenameLeavesNoTemporaryFile) {
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  WriteAs(shared / "theirs.json", "root's\n", 0666);
  ExpectCleanFailure(RunTool(Explain({"--save", (shared / "theirs.json").string()}), asNobody_), 1,
                     "Operation not permitted; the previous file is unchanged");
  EXPECT_EQ(ReadAll(shared / "theirs.json"), "root's\n");
  EXPECT_EQ(NamesIn(shared), std::vector<std::string>{"theirs.json"});
}

}  // namespace
}  // namespace machprint::reliability
