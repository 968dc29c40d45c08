// Runs the built machprint binary on the fixture machine trees and checks
// what a script or a server relies on: output formats, agreement between
// the commands, the raw record digesting to the identifier, exit codes.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "machprint/machprint.h"
#include "record/machine_record.h"
#include "testlib/ocb_tag.h"
#include "testlib/tool_run.h"

namespace {

namespace fs = std::filesystem;

using machprint::testing::AsNobody;
using machprint::testing::CanRunAsNobody;
using machprint::testing::IsLowerHex;
using machprint::testing::RunOptions;
using machprint::testing::RunTool;
using machprint::testing::Strace;
using machprint::testing::ToolIsEmulated;
using Result = machprint::testing::ToolResult;

std::string FixtureDir(const std::string& name) {
  return std::string(MACHPRINT_SOURCE_DIR) + "/tests/fixtures/" + name;
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  for (const char* name : {"laptop", "cloud-vm", "no-dmi"}) {
    if (fs::is_directory(FixtureDir(name))) names.push_back(name);
  }
  return names;
}

bool ParseId(const std::string& hex, std::uint8_t* out, std::size_t bytes) {
  if (hex.size() != 2 * bytes) return false;
  for (std::size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The identifier of a raw record, computed here independently of the tool:
// the OCB tag over the header and the stored text. The stored text holds no
// zero byte, so its length is the distance to the first zero of the field.
std::string DigestOfRawRecord(const std::string& raw) {
  using namespace machprint;
  std::size_t stored = 0;
  while (stored < kTextFieldSize && raw[kTextFieldOffset + stored] != '\0') ++stored;
  const auto tag =
      machprint::testing::OcbTag(reinterpret_cast<const std::uint8_t*>(raw.data()), DigestedLength(stored));
  return Hex(tag.data(), tag.size());
}

class FixtureTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    extra.push_back("--root");
    extra.push_back(FixtureDir(GetParam()));
    return extra;
  }
};

TEST_P(FixtureTest, PlainIdentifierIsStableLowercaseHex) {
  const Result first = RunTool(Args({}));
  ASSERT_TRUE(first.exited);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(IsLowerHex(first.out, 32, "\n")) << first.out;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(RunTool(Args({})).out, first.out) << "two runs on one tree differ";
}

TEST_P(FixtureTest, JsonAgreesWithPlainIdAndUnmasks) {
  const Result plain = RunTool(Args({}));
  const Result json = RunTool(Args({"--json"}));
  ASSERT_EQ(json.code, 0) << json.err;
  ASSERT_EQ(json.out.back(), '\n');
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.size(), 4u) << json.out;
  EXPECT_EQ(doc["id"].get<std::string>() + "\n", plain.out);
  const std::string status = doc["status"].get<std::string>();
  ASSERT_TRUE(IsLowerHex(status, 4)) << status;

  std::uint8_t id[16];
  std::uint8_t pair[2];
  ASSERT_TRUE(ParseId(doc["id"].get<std::string>(), id, 16));
  ASSERT_TRUE(ParseId(status, pair, 2));
  unsigned char indicator = 0;
  ASSERT_EQ(machprint_unmask_status(id, pair, &indicator), 1) << "the pair does not unmask to 1";
  EXPECT_EQ(doc["indicator"].get<int>(), indicator);
  EXPECT_EQ(doc["virtual_machine"].get<bool>(), indicator != 0);

  // The tool's own unmask gives the same byte.
  const Result unmask = RunTool({"unmask", doc["id"].get<std::string>(), status});
  EXPECT_EQ(unmask.code, 0) << unmask.err;
  EXPECT_EQ(unmask.out, std::to_string(indicator) + "\n");
}

TEST_P(FixtureTest, RawRecordDigestsToTheIdentifier) {
  const Result plain = RunTool(Args({}));
  const Result raw = RunTool(Args({"inspect", "--raw"}));
  ASSERT_EQ(raw.code, 0) << raw.err;
  ASSERT_EQ(raw.out.size(), machprint::kRecordSize);
  EXPECT_EQ(raw.out[0], 1);
  EXPECT_EQ(DigestOfRawRecord(raw.out) + "\n", plain.out);

  const Result json = RunTool(Args({"--json"}));
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(static_cast<unsigned char>(raw.out[1]), doc["indicator"].get<int>());
}

TEST_P(FixtureTest, ReadableInspectShowsIdentifierAndLength) {
  const Result plain = RunTool(Args({}));
  const Result raw = RunTool(Args({"inspect", "--raw"}));
  const Result text = RunTool(Args({"inspect"}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("identifier  " + plain.out, 0), 0u) << text.out;
  std::size_t stored = 0;
  while (stored < machprint::kTextFieldSize && raw.out[machprint::kTextFieldOffset + stored] != '\0') ++stored;
  EXPECT_NE(text.out.find("digested length " + std::to_string(384 + stored) + " = header 384 + stored text " +
                          std::to_string(stored)),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("should be zero"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("malformed"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Trees, FixtureTest, ::testing::ValuesIn(Fixtures()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FixtureTest);

TEST(FixtureSetTest, DifferentMachinesGiveDifferentIdentifiers) {
  std::vector<std::string> ids;
  for (const auto& name : Fixtures()) ids.push_back(RunTool({"--root", FixtureDir(name)}).out);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

const std::string kId = "00112233445566778899aabbccddeeff";

// A pair that does not belong to the identifier: byte 0 cannot unmask to 1.
TEST(UnmaskMismatchTest, ExitsTwo) {
  std::uint8_t id[16];
  ASSERT_TRUE(ParseId(kId, id, 16));
  for (int flip : {0x01, 0x80, 0xFF}) {
    // Find the pair that does belong, then spoil byte 0.
    std::uint8_t pair[2] = {1, 0};
    unsigned char ignored;
    const unsigned char positions[6] = MACHPRINT_MASK_POSITIONS_INIT;
    const std::uint8_t mask0 =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(id[positions[0]] + id[positions[1]]) ^ id[positions[2]]);
    pair[0] = static_cast<std::uint8_t>(1 ^ mask0);
    ASSERT_EQ(machprint_unmask_status(id, pair, &ignored), 1);
    EXPECT_EQ(RunTool({"unmask", kId, Hex(pair, 2)}).code, 0);
    pair[0] = static_cast<std::uint8_t>(pair[0] ^ flip);
    const Result r = RunTool({"unmask", kId, Hex(pair, 2)});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("does not belong"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(HelpTest, HelpAndVersion) {
  const Result help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* part : {"--json", "--root", "unmask", "inspect", "explain", "Exit codes", "64"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Result version = RunTool({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("machprint ") + MACHPRINT_VERSION_STRING + " (identifier format " +
                             std::to_string(MACHPRINT_IDENTIFIER_FORMAT) + ")\n");
}

// A tree with none of the files the sources read: no inventory, so no
// identifier, and a one-line error.
TEST(EmptyTreeTest, NoIdentifierExitsOne) {
  const fs::path empty = fs::temp_directory_path() / ("machprint-empty-" + std::to_string(getpid()));
  fs::create_directories(empty);
  const Result r = RunTool({"--root", empty.string()});
  fs::remove_all(empty);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The message names the folder the tree lacks.
  EXPECT_EQ(r.err, "machprint: the identifier could not be computed: there is no " + empty.string() +
                       "/sys/class folder, which the firmware, disk and adapter inventory is read from (mount sysfs "
                       "there, or compute the identifier outside)\n");
  const Result noSysClass = RunTool({"explain", "--root", FixtureDir("no-sysclass") + "/"});
  EXPECT_EQ(noSysClass.code, 1);
  EXPECT_NE(noSysClass.err.find("there is no " + FixtureDir("no-sysclass") + "/sys/class folder"), std::string::npos)
      << noSysClass.err;
}

// A failure of the moment while the facts are read (no descriptors, no
// memory) is no identifier at all, never the identifier of a machine without
// those facts: exit 1, and the message names the reason.
class FailureOfTheMomentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(FixtureDir("laptop"))) GTEST_SKIP() << "no laptop fixture";
    dir_ = fs::temp_directory_path() / ("machprint-moment-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(FixtureDir("laptop"), dir_ / "root", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Root() const { return (dir_ / "root").string(); }

  static void ExpectNoIdentifier(const Result& r, const std::string& reason) {
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "machprint: the identifier could not be computed: " + reason + "\n");
  }

  fs::path dir_;
};

// Through the tree's fault markers, for each kind of failure.
TEST_F(FailureOfTheMomentTest, InjectedErrnoNamesTheReason) {
  const struct {
    const char* marker;
    const char* fault;
    const char* reason;
  } cases[] = {
      {"sys/class/net", "list EMFILE", "too many open files (EMFILE) listing sys/class/net"},
      {"proc/meminfo", "read ENOMEM", "out of memory (ENOMEM) reading proc/meminfo"},
      {"etc/machine-id", "open ENFILE", "too many open files in the system (ENFILE) opening etc/machine-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path marker = dir_ / "root" / (std::string(c.marker) + ".errno");
    std::ofstream(marker) << c.fault << "\n";
    ExpectNoIdentifier(RunTool({"--root", Root()}), c.reason);
    fs::remove(marker);
  }
  EXPECT_EQ(RunTool({"--root", Root()}).code, 0) << "the tree without markers gives an identifier";

  // A name from the tree is shown escaped in the reason, as every file name.
  const fs::path odd = dir_ / "root" / "sys/class/net/odd\nname\x1b";
  fs::create_directories(odd);
  std::ofstream(odd / "device.errno") << "stat EMFILE\n";
  ExpectNoIdentifier(RunTool({"--root", Root()}),
                     "too many open files (EMFILE) looking up sys/class/net/odd\\nname\\x1b/device");
}

// The shipped tool reads a marker as the file it is: the faults that the
// tests' build injects do not happen, nothing is refused, and the
// identifier is the tree's own.
TEST_F(FailureOfTheMomentTest, ShippedToolReadsMarkersAsFiles) {
  RunOptions shipped;
  shipped.tool = MACHPRINT_SHIPPED_TOOL_PATH;
  const Result before = RunTool({"--root", Root()}, shipped);
  ASSERT_EQ(before.code, 0) << before.err;
  std::ofstream(dir_ / "root" / "etc/machine-id.errno") << "open EACCES\n";
  const Result refused = RunTool({"explain", "--root", Root()});
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_NE(refused.out.find("access control refused"), std::string::npos) << "the tests' build reads the marker";
  const Result explained = RunTool({"explain", "--root", Root()}, shipped);
  ASSERT_EQ(explained.code, 0) << explained.err;
  EXPECT_EQ(explained.out.find("access control refused"), std::string::npos) << explained.out;

  std::ofstream(dir_ / "root" / "sys/class/net.errno") << "list EMFILE\n";
  EXPECT_EQ(RunTool({"--root", Root()}).code, 1) << "the tests' build reads the markers";
  const Result r = RunTool({"--root", Root()}, shipped);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, before.out);
}

// The descriptors really exhausted: the tool runs with one descriptor free
// beyond those it inherits, which loading it needs; walking the tree needs
// more.
TEST_F(FailureOfTheMomentTest, RealDescriptorLimitNamesTheReason) {
  if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  if (ToolIsEmulated()) GTEST_SKIP() << "the emulator needs descriptors of its own";
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker opens a pipe to probe memory before it
  // trusts an object's type; with no descriptor free it reports a false
  // type error at the first virtual call. The library-level descriptor test
  // covers this build.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  int inherited = 3;  // stdin, the output file, the error file
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) ++inherited;
  }
  RunOptions limited;
  limited.wrapper = {"prlimit", "--nofile=" + std::to_string(inherited + 1)};
  const Result r = RunTool({"--root", Root()}, limited);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // How deep the walk gets depends on what the test process leaves open.
  EXPECT_EQ(
      r.err.rfind("machprint: the identifier could not be computed: too many open files (EMFILE) opening sys/", 0), 0u)
      << r.err;
}

// The same on the machine itself, with the system calls failed by strace
// (reading directories fails with ENOMEM); skipped where strace is missing
// or may not trace.
TEST_F(FailureOfTheMomentTest, LiveSystemWithInjectedCallsFails) {
  if (!fs::is_directory("/sys/class")) GTEST_SKIP() << "no sysfs here: the call fails by design";
  if (ToolIsEmulated()) GTEST_SKIP() << "cross build";
  if (!machprint::testing::StraceInjects()) GTEST_SKIP() << "strace missing or not allowed";
  RunOptions traced;
  traced.wrapper = Strace({"-e", "trace=getdents64", "-e", "inject=getdents64:error=ENOMEM"});
  const Result r = RunTool({}, traced);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the identifier could not be computed: out of memory (ENOMEM) listing sys/"), std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// `machprint explain` on a copy of the laptop tree that the test changes
// between a saved snapshot and the comparison.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(FixtureDir("laptop"))) GTEST_SKIP() << "no laptop fixture";
    dir_ = fs::temp_directory_path() / ("machprint-explain-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(FixtureDir("laptop"), dir_ / "root", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    snapshot_ = (dir_ / "a.json").string();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Root() const { return (dir_ / "root").string(); }
  void Write(const std::string& relative, const std::string& content) const {
    std::ofstream(dir_ / "root" / relative, std::ios::binary | std::ios::trunc) << content;
  }
  Result Explain(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"explain", "--root", Root()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }
  static std::vector<std::string> ChangeLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("changed ", 0) == 0 || line.rfind("added ", 0) == 0 || line.rfind("removed ", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  fs::path dir_;
  std::string snapshot_;
};

TEST_F(ExplainTest, UnchangedMachineNamesNoComponent) {
  const Result saved = Explain({"--save", snapshot_});
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_NE(saved.out.find("firmware"), std::string::npos) << saved.out;
  const Result again = Explain({"--against", snapshot_});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("identifier unchanged"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("no component changed"), std::string::npos) << again.out;
}

// A changed identifier exits 3 (scripts test that), in both forms and also
// when the same run saves a new snapshot.
TEST_F(ExplainTest, SwappedDiskIsTheOnlyChange) {
  ASSERT_EQ(Explain({"--save", snapshot_}).code, 0);
  // The Samsung drive, second of the three in order of content.
  Write("sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/serial", "S5GXNF0R999999K\n");
  const Result r = Explain({"--against", snapshot_});
  ASSERT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.out.find("identifier changed"), std::string::npos) << r.out;
  EXPECT_EQ(ChangeLines(r.out), std::vector<std::string>{"changed  disk 2"}) << r.out;

  const Result saving = Explain({"--against", snapshot_, "--save", (dir_ / "b.json").string()});
  EXPECT_EQ(saving.code, 3) << saving.err;
  EXPECT_EQ(Explain({"--against", (dir_ / "b.json").string()}).code, 0) << "the new snapshot is the machine now";

  const Result json = Explain({"--against", snapshot_, "--json"});
  ASSERT_EQ(json.code, 3) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_TRUE(doc["identifier_changed"].get<bool>());
  ASSERT_EQ(doc["changes"].size(), 1u);
  EXPECT_EQ(doc["changes"][0]["component"], "disk 2");
}

TEST_F(ExplainTest, PlaceholderIsFlaggedWithoutShowingIt) {
  Write("sys/class/dmi/id/bios_vendor", "To Be Filled By O.E.M.\n");
  const Result r = Explain({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("O.E.M"), std::string::npos) << "the value itself must not be shown";
  const auto doc = nlohmann::json::parse(r.out);
  bool flagged = false;
  for (const auto& component : doc["components"]) {
    for (const auto& warning : component["warnings"]) {
      flagged = flagged || (component["name"] == "firmware" &&
                            warning.get<std::string>().find("placeholder") != std::string::npos);
    }
  }
  EXPECT_TRUE(flagged) << r.out;
}

// A fact hidden by access control is absent, not a failure, and explain
// names it.
TEST_F(ExplainTest, RefusedFactIsNotedAndTheCallSucceeds) {
  const Result before = Explain({"--json"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out.find("access control"), std::string::npos) << before.out;
  Write("etc/machine-id.errno", "open EACCES\n");
  Write("sys/block/sda/size.errno", "read EPERM\n");
  const Result r = Explain({});
  ASSERT_EQ(r.code, 0) << r.err;
  // In the order they were read: the inventory first.
  EXPECT_NE(r.out.find("note: access control refused some facts, which count as absent (sys/block/sda/size, "
                       "etc/machine-id)"),
            std::string::npos)
      << r.out;
}

TEST_F(ExplainTest, SnapshotsThatCannotBeComparedExitTwo) {
  ASSERT_EQ(Explain({"--save", snapshot_}).code, 0);
  std::ifstream in(snapshot_);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::json::parse(saved);
  std::string otherKey = doc["key_fingerprint"];
  otherKey[0] = otherKey[0] == '0' ? '1' : '0';
  doc["key_fingerprint"] = otherKey;
  auto future = nlohmann::json::parse(saved);
  future["format"] = 99;

  const struct {
    const char* what;
    std::string content;
    const char* message;
  } cases[] = {
      {"another key", doc.dump(), "another digest key"},
      {"cut short", saved.substr(0, saved.size() / 2), "not valid JSON: parse error"},
      {"not JSON", "\x01\x02 binary", "not a machprint snapshot"},
      {"nested 250000 deep", std::string(250000, '[') + std::string(250000, ']'), "nested more than 16 deep"},
      {"future format", future.dump(), "not supported"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "bad.json", std::ios::binary | std::ios::trunc) << c.content;
    const Result r = Explain({"--against", (dir_ / "bad.json").string()});
    ASSERT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

// A disk model that holds a disk marker and a tag is one model of one
// disk: explain lists the disks the sources reported, and its identifier is
// the tool's.
TEST_F(ExplainTest, DiskModelThatLooksLikeDisksIsOneDisk) {
  const auto disks = [](const std::string& out) {
    std::vector<std::string> names;
    const auto doc = nlohmann::json::parse(out);
    for (const auto& component : doc["components"]) {
      if (component["kind"] == 2) names.push_back(component["name"]);
    }
    return names;
  };
  const Result before = Explain({"--json"});
  ASSERT_EQ(before.code, 0) << before.err;
  Write("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/model",
        "Fast Disk\n@DIS\n@MOfake\n@DIS\n@DSNfake\n");
  const Result after = Explain({"--json"});
  ASSERT_EQ(after.code, 0) << after.err;
  ASSERT_FALSE(disks(before.out).empty()) << before.out;
  EXPECT_EQ(disks(after.out), disks(before.out));
  const Result id = RunTool({"--root", Root()});
  ASSERT_EQ(id.code, 0) << id.err;
  EXPECT_EQ(nlohmann::json::parse(after.out)["identifier"].get<std::string>() + "\n", id.out);
}

// Snapshots are not authenticated: one edited to claim another disk, with
// its identifier and key fingerprint left alone, is read; the comparison
// then says the two disagree, never "identifier unchanged" with a change.
TEST_F(ExplainTest, EditedSnapshotIsReportedAsInconsistent) {
  ASSERT_EQ(Explain({"--save", snapshot_}).code, 0);
  std::ifstream in(snapshot_);
  auto doc = nlohmann::json::parse(in);
  for (auto& c : doc["components"]) {
    if (c["name"] == "disk 1") c["digest"] = std::string(32, 'e');
  }
  std::ofstream(snapshot_, std::ios::trunc) << doc.dump(2);

  const Result r = Explain({"--against", snapshot_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("identifier unchanged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("components do not match its identifier"), std::string::npos) << r.out;
  EXPECT_TRUE(ChangeLines(r.out).empty()) << r.out;

  const Result json = Explain({"--against", snapshot_, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto answer = nlohmann::json::parse(json.out);
  EXPECT_FALSE(answer["identifier_changed"].get<bool>());
  EXPECT_FALSE(answer["components_match_identifier"].get<bool>());
  EXPECT_TRUE(answer["changes"].empty());
}

}  // namespace

namespace {

// The same machine for root and for an ordinary user. The tool runs as root
// and as nobody (uid and gid 65534, no groups, through setpriv) on a copy of
// the laptop tree whose root-only files have the modes they have on a real
// machine (0400, owned by root) instead of access markers, and on this
// machine itself. The copy and the tool live in a temporary directory open
// to every user, whatever the modes of the checkout and the build tree.
class RootAndUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the test runs the tool as root and as nobody, and makes files only root can read";
    }
    if (!CanRunAsNobody()) {
      GTEST_SKIP() << "cannot run a program as nobody here (setpriv of util-linux missing, or no right to "
                      "switch users)";
    }
    std::string pattern = (fs::temp_directory_path() / "machprint-users-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy(FixtureDir("laptop"), dir_ / "root", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Root runs the same copy, with the same libraries.
    const std::string libraries = machprint::testing::CopyToolForAnyUser(dir_);
    asRoot_.tool = asNobody_.tool = (dir_ / "machprint").string();
    asRoot_.wrapper = {"env", libraries};
    asNobody_.wrapper = AsNobody();
    asNobody_.wrapper.insert(asNobody_.wrapper.end(), {"env", libraries});
    // 0755 for the directories, 0644 for the files.
    constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    constexpr fs::perms kReadable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    std::vector<fs::path> markers;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "root")) {
      if (entry.is_symlink()) continue;
      if (entry.path().extension() == ".eacces") markers.push_back(entry.path());
      fs::permissions(entry.path(), entry.is_directory() ? kOpen : kReadable);
    }
    ASSERT_FALSE(markers.empty());
    for (const fs::path& marker : markers) {
      fs::path file = marker;
      file.replace_extension();
      fs::remove(marker);
      fs::permissions(file, fs::perms::owner_read);
      rootOnly_.push_back(file);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Root() const { return (dir_ / "root").string(); }

  fs::path dir_;
  RunOptions asRoot_, asNobody_;
  std::vector<fs::path> rootOnly_;
};

TEST_F(RootAndUserTest, FixtureWithRootOnlyFilesGivesOneIdentifier) {
  // The modes really keep nobody out, and root in.
  for (const fs::path& file : rootOnly_) {
    RunOptions cat = asNobody_;
    cat.tool = "cat";
    cat.emulated = false;
    EXPECT_NE(RunTool({file.string()}, cat).code, 0) << file << " is readable by nobody";
    EXPECT_TRUE(std::ifstream(file).good()) << file;
  }
  const Result asRoot = RunTool({"--root", Root()}, asRoot_);
  const Result asUser = RunTool({"--root", Root()}, asNobody_);
  ASSERT_EQ(asRoot.code, 0) << asRoot.err;
  ASSERT_EQ(asUser.code, 0) << asUser.err;
  EXPECT_EQ(asUser.out, asRoot.out);

  // explain has nothing to say about rights: the sources read nothing that
  // needs them.
  const Result explained = RunTool({"explain", "--root", Root()}, asNobody_);
  ASSERT_EQ(explained.code, 0) << explained.err;
  EXPECT_EQ(explained.out.find("rights"), std::string::npos) << explained.out;
  EXPECT_EQ(explained.out.find("firmware serial"), std::string::npos) << explained.out;
}

TEST_F(RootAndUserTest, ThisMachineGivesOneIdentifier) {
  const Result asRoot = RunTool({}, asRoot_);
  if (asRoot.code != 0) GTEST_SKIP() << "no identifier for this machine even as root: " << asRoot.err;
  const Result asUser = RunTool({}, asNobody_);
  ASSERT_EQ(asUser.code, 0) << asUser.err;
  EXPECT_EQ(asUser.out, asRoot.out);
}

}  // namespace

namespace {

// explain's environment report, through the tool on the fixture trees. On
// x86 the virtual-machine indicator is this processor's whatever the root,
// so it is checked against the tool's own --json and left out of the lists
// compared.
using Names = std::vector<std::string>;
constexpr char kIndicatorItem[] = "virtual-machine indicator";

nlohmann::json ToolJson(const std::vector<std::string>& args) {
  const Result r = RunTool(args);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

bool VmIndicated(const std::string& root) {
  return ToolJson({"--json", "--root", root}).value("virtual_machine", false);
}

Names WithoutIndicator(const nlohmann::json& list) {
  Names names;
  for (const auto& item : list) {
    if (item != kIndicatorItem) names.push_back(item.get<std::string>());
  }
  return names;
}

bool Lists(const nlohmann::json& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const nlohmann::json* FindKind(const nlohmann::json& doc, int kind) {
  for (const auto& component : doc["components"]) {
    if (component["kind"] == kind) return &component;
  }
  return nullptr;
}

struct TreeVerdict {
  const char* tree;
  const char* verdict;  // "host" becomes "virtual machine" where the indicator is set
  Names evidence;
  Names alsoSeen;
  const char* machineId;
  bool containerId;
};

std::ostream& operator<<(std::ostream& out, const TreeVerdict& c) { return out << c.tree; }

class TreeVerdictTest : public ::testing::TestWithParam<TreeVerdict> {};

TEST_P(TreeVerdictTest, ExplainReportsTheEnvironment) {
  const TreeVerdict& c = GetParam();
  const std::string root = FixtureDir(c.tree);
  const bool vm = VmIndicated(root);
  const auto doc = ToolJson({"explain", "--json", "--root", root});
  const auto& environment = doc["environment"];
  const std::string expected = std::string(c.verdict) == "host" && vm ? "virtual machine" : c.verdict;
  EXPECT_EQ(environment["verdict"], expected) << doc.dump(2);
  EXPECT_EQ(WithoutIndicator(environment["evidence"]), c.evidence);
  EXPECT_EQ(WithoutIndicator(environment["also_seen"]), c.alsoSeen);
  EXPECT_EQ(Lists(environment["evidence"], kIndicatorItem) || Lists(environment["also_seen"], kIndicatorItem), vm);
  EXPECT_EQ(environment["machine_id"], c.machineId);
  // Linux lists the container ID, present or absent, outside the identifier.
  const nlohmann::json* container = FindKind(doc, 13);
  ASSERT_NE(container, nullptr) << doc.dump(2);
  EXPECT_EQ((*container)["name"], "container ID");
  EXPECT_EQ((*container)["index"], 0);
  EXPECT_EQ((*container)["present"], c.containerId);
  EXPECT_EQ(FindKind(doc, 12), nullptr) << "the VM generation ID is Windows's";

  // The table says the same.
  const Result table = RunTool({"explain", "--root", root});
  EXPECT_NE(table.out.find("\nenvironment      " + expected), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nrests on         "), std::string::npos) << table.out;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeVerdictTest,
    ::testing::Values(
        TreeVerdict{"docker-container",
                    "container",
                    {"container cgroup of PID 1", "container cgroup of the process", "pid namespace", "overlay root",
                     "container ID"},
                    {"dockerenv file", "machine-id missing"},
                    "missing",
                    true},
        TreeVerdict{"podman-container",
                    "container",
                    {"pid namespace", "fuse-overlayfs root", "container ID"},
                    {"containerenv file", "machine-id bind-mounted"},
                    "value",
                    true},
        // docker run --pid=host with a bound root: the ID alone tells.
        TreeVerdict{"docker-pid-host-btrfs",
                    "container",
                    {"container ID"},
                    {"dockerenv file", "machine-id missing"},
                    "missing",
                    true},
        TreeVerdict{"docker-pid-host-zfs",
                    "container",
                    {"container ID"},
                    {"dockerenv file", "machine-id missing"},
                    "missing",
                    true},
        TreeVerdict{"k8s-pod-a-app",
                    "container",
                    {"pid namespace", "overlay root", "container ID"},
                    {"machine-id missing"},
                    "missing",
                    true},
        TreeVerdict{"k8s-pod-a-sidecar",
                    "container",
                    {"pid namespace", "overlay root", "container ID"},
                    {"machine-id missing"},
                    "missing",
                    true},
        TreeVerdict{"k8s-pod-b-app",
                    "container",
                    {"pid namespace", "overlay root", "container ID"},
                    {"machine-id missing"},
                    "missing",
                    true},
        // Container hosts list their containers' storage in their own mounts.
        TreeVerdict{"docker-host", "host", {}, {}, "value", false},
        TreeVerdict{"k8s-node", "host", {}, {}, "value", false},
        // /.dockerenv alone never makes a container.
        TreeVerdict{"vm-snapshot", "virtual machine", {"VM generation ID device"}, {"dockerenv file"}, "value", false},
        TreeVerdict{"laptop", "host", {}, {}, "value", false}),
    [](const ::testing::TestParamInfo<TreeVerdict>& info) {
      std::string name = info.param.tree;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// inspect names the processor fields for what they hold on this build: the
// MIDR_EL1 and REVIDR_EL1 values of the tree on ARM64, the processor's CPUID
// leaves on x86 (read from the processor whatever the root).
TEST(InspectTest, ProcessorFieldsAreNamedForTheArchitecture) {
  const Result r = RunTool({"inspect", "--root", FixtureDir("arm64-rpi4")});
  ASSERT_EQ(r.code, 0) << r.err;
#if defined(__aarch64__)
  EXPECT_NE(r.out.find("  [ 12] MIDR_EL1         410fd083 (implementer 41 part d08 r0p3)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  [ 28] REVIDR_EL1       00000000\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("cpuid"), std::string::npos) << r.out;
#else
  EXPECT_NE(r.out.find("  [ 12] cpuid leaf 0     eax "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MIDR"), std::string::npos) << r.out;
#endif
}

// Two containers of one image: one identifier, two container ID digests;
// compared, only the container ID changed, and the exit code says the
// identifier did not.
TEST(ClonesTest, ContainersOfOneImageDifferInTheirInstanceOnly) {
  const auto one = ToolJson({"explain", "--json", "--root", FixtureDir("docker-container")});
  const auto two = ToolJson({"explain", "--json", "--root", FixtureDir("docker-container-clone")});
  EXPECT_EQ(one["identifier"], two["identifier"]);
  const nlohmann::json* a = FindKind(one, 13);
  const nlohmann::json* b = FindKind(two, 13);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_TRUE((*a)["present"].get<bool>() && (*b)["present"].get<bool>());
  EXPECT_TRUE(IsLowerHex((*a)["digest"], 32));
  EXPECT_NE((*a)["digest"], (*b)["digest"]);
  EXPECT_EQ(one["identifier_rests_on"], two["identifier_rests_on"]);

  const fs::path snapshot = fs::temp_directory_path() / ("machprint-clone-" + std::to_string(getpid()) + ".json");
  std::ofstream(snapshot, std::ios::trunc) << one.dump(2);
  const Result text =
      RunTool({"explain", "--root", FixtureDir("docker-container-clone"), "--against", snapshot.string()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("identifier unchanged"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("changed  container ID\n"), std::string::npos) << text.out;
  const Result json =
      RunTool({"explain", "--json", "--root", FixtureDir("docker-container-clone"), "--against", snapshot.string()});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto changes = nlohmann::json::parse(json.out);
  EXPECT_FALSE(changes["identifier_changed"].get<bool>());
  EXPECT_TRUE(changes["components_match_identifier"].get<bool>());
  EXPECT_EQ(changes["changes"], nlohmann::json::parse(R"([{"component": "container ID", "change": "changed"}])"));

  // A snapshot made before the environment was reported lists no container
  // ID: nothing is said about it, and the snapshot is still read.
  auto older = one;
  older.erase("environment");
  older.erase("identifier_rests_on");
  auto& components = older["components"];
  components.erase(
      std::remove_if(components.begin(), components.end(), [](const nlohmann::json& c) { return c["kind"] == 13; }),
      components.end());
  std::ofstream(snapshot, std::ios::trunc) << older.dump(2);
  const Result fromOlder =
      RunTool({"explain", "--root", FixtureDir("docker-container-clone"), "--against", snapshot.string()});
  EXPECT_EQ(fromOlder.code, 0) << fromOlder.err;
  EXPECT_NE(fromOlder.out.find("no component changed"), std::string::npos) << fromOlder.out;

  // The environment and identifier_rests_on are read leniently, as the
  // packages read them: of another type, they never refuse a snapshot.
  for (const char* other : {R"({"verdict": 3})", R"({"verdict": "host", "evidence": "pid namespace"})", R"([])"}) {
    auto edited = one;
    edited["environment"] = nlohmann::json::parse(other);
    edited["identifier_rests_on"] = "firmware";
    std::ofstream(snapshot, std::ios::trunc) << edited.dump(2);
    const Result r = RunTool({"explain", "--root", FixtureDir("docker-container"), "--against", snapshot.string()});
    EXPECT_EQ(r.code, 0) << other << ": " << r.err;
    EXPECT_NE(r.out.find("no component changed"), std::string::npos) << other << ": " << r.out;
  }
  fs::remove(snapshot);
}

// Kubernetes pods with cgroup namespaces of their own: each pod is one
// instance, its sandbox; two containers of one pod give the same container
// ID, two pods different ones.
TEST(ClonesTest, PodsAreToldApartByTheirSandbox) {
  const auto digest = [](const char* tree) {
    const auto doc = ToolJson({"explain", "--json", "--root", FixtureDir(tree)});
    const nlohmann::json* container = FindKind(doc, 13);
    EXPECT_TRUE(container != nullptr && (*container)["present"].get<bool>()) << tree << ": " << doc.dump(2);
    return container == nullptr ? std::string() : (*container)["digest"].get<std::string>();
  };
  const std::string app = digest("k8s-pod-a-app");
  EXPECT_TRUE(IsLowerHex(app, 32)) << app;
  EXPECT_EQ(digest("k8s-pod-a-sidecar"), app);
  EXPECT_NE(digest("k8s-pod-b-app"), app);
  EXPECT_NE(digest("docker-pid-host-btrfs"), digest("docker-pid-host-zfs"));
}

// On a virtual machine with no firmware table, no disk serial and a host
// name too long for its field, the identifier rests on the machine-id alone.
TEST(ClonesTest, ThinIdentifierOfAVirtualMachineIsNamed) {
  const std::string root = FixtureDir("vm-snapshot");
  const auto doc = ToolJson({"explain", "--json", "--root", root});
  const Names restsOn = doc["identifier_rests_on"].get<Names>();
  const Names warnings = doc["warnings"].get<Names>();
  EXPECT_EQ(doc["platform"], "linux");  // what the weighted same-machine rule picks its weights by
  const std::string thin =
      "this identifier rests on the host name and machine-id alone: clones of this image will share it";
  const std::string longName =
      "the host name is too long for its field in the record (15 characters) and was left out: it is not part of "
      "the identifier";
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), longName), warnings.end()) << doc.dump(2);
  if (VmIndicated(root)) {
    EXPECT_EQ(restsOn, Names{"machine SID"});
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), thin), warnings.end()) << doc.dump(2);
  } else {
    // Without the indicator (x86 outside a virtual machine; ARM64, whose
    // indicator comes from the tree, which shows none) the memory and the
    // processors are still facts of the identifier. (The processor
    // identification is not: on ARM64 the tree has no MIDR files.)
    EXPECT_NE(std::find(restsOn.begin(), restsOn.end(), "memory"), restsOn.end()) << doc.dump(2);
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), thin), warnings.end()) << doc.dump(2);
  }
  EXPECT_EQ(std::find(restsOn.begin(), restsOn.end(), "computer name"), restsOn.end());
  const Result table = RunTool({"explain", "--root", root});
  EXPECT_NE(table.out.find("note: " + longName + "\n"), std::string::npos) << table.out;
}

// Each evidence item on its own, added to a copy of the laptop tree.
class EvidenceTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!fs::is_directory(FixtureDir("laptop"))) GTEST_SKIP() << "no laptop fixture";
    dir_ = fs::temp_directory_path() / ("machprint-evidence-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Fresh() const {
    fs::remove_all(dir_ / "root");
    fs::copy(FixtureDir("laptop"), dir_ / "root", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return (dir_ / "root").string();
  }
  void Write(const std::string& relative, const std::string& content) const {
    fs::create_directories((dir_ / "root" / relative).parent_path());
    std::ofstream(dir_ / "root" / relative, std::ios::binary | std::ios::trunc) << content;
  }

  fs::path dir_;
};

TEST_F(EvidenceTest, EachItemIsReportedForWhatItIs) {
  const std::string id(64, 'c');
  const struct {
    const char* item;
    bool decides;  // the verdict is "container"
    const char* machineId;
    std::function<void(const EvidenceTest&)> apply;
    const char* with = nullptr;  // a second item the same change gives
  } cases[] = {
      {"dockerenv file", false, "value", [](const EvidenceTest& t) { t.Write(".dockerenv", ""); }},
      {"containerenv file", false, "value", [](const EvidenceTest& t) { t.Write("run/.containerenv", ""); }},
      // The paths carry the container's ID, which is evidence too.
      {"container cgroup of PID 1", true, "value",
       [&id](const EvidenceTest& t) { t.Write("proc/1/cgroup", "0::/docker/" + id + "\n"); }, "container ID"},
      {"container cgroup of the process", true, "value",
       [&id](const EvidenceTest& t) { t.Write("proc/self/cgroup", "0::/system.slice/docker-" + id + ".scope\n"); },
       "container ID"},
      {"container ID", true, "value",
       [&id](const EvidenceTest& t) {
         t.Write("proc/self/mountinfo",
                 "27 1 254:0 / / rw - btrfs /dev/vda rw\n90 27 254:0 /var/lib/docker/containers/" + id +
                     "/hostname /etc/hostname rw - btrfs /dev/vda rw\n");
       }},
      {"pid namespace", true, "value",
       [](const EvidenceTest& t) {
         fs::create_directories(t.dir_ / "root/proc/self/ns");
         fs::create_symlink("pid:[4026532513]", t.dir_ / "root/proc/self/ns/pid");
       }},
      {"overlay root", true, "value",
       [](const EvidenceTest& t) { t.Write("proc/self/mountinfo", "90 80 0:50 / / rw - overlay overlay rw\n"); }},
      {"aufs root", true, "value",
       [](const EvidenceTest& t) { t.Write("proc/self/mountinfo", "90 80 0:50 / / rw - aufs none rw\n"); }},
      {"VM generation ID device", false, "value",
       [](const EvidenceTest& t) { fs::create_directories(t.dir_ / "root/sys/bus/acpi/devices/QEMUVGID:00"); }},
      {"machine-id bind-mounted", false, "value",
       [](const EvidenceTest& t) {
         t.Write("proc/self/mountinfo",
                 "27 1 254:0 / / rw - ext4 /dev/vda rw\n90 27 254:1 /etc/machine-id /etc/machine-id ro - ext4 "
                 "/dev/vda1 rw\n");
       }},
      {"machine-id missing", false, "missing",
       [](const EvidenceTest& t) { fs::remove(t.dir_ / "root/etc/machine-id"); }},
      {"machine-id empty", false, "empty", [](const EvidenceTest& t) { t.Write("etc/machine-id", ""); }},
      {"machine-id uninitialized", false, "uninitialized",
       [](const EvidenceTest& t) { t.Write("etc/machine-id", "uninitialized\n"); }},
  };
  const std::string base = Fresh();
  const bool vm = VmIndicated(base);
  for (const auto& c : cases) {
    const std::string root = Fresh();
    c.apply(*this);
    const auto doc = ToolJson({"explain", "--json", "--root", root});
    const auto& environment = doc["environment"];
    const bool vmItem = std::string(c.item) == "VM generation ID device";
    const std::string verdict = c.decides ? "container" : vm || vmItem ? "virtual machine" : "host";
    EXPECT_EQ(environment["verdict"], verdict) << c.item;
    EXPECT_EQ(environment["machine_id"], c.machineId) << c.item;
    const Names evidence = WithoutIndicator(environment["evidence"]);
    const Names alsoSeen = WithoutIndicator(environment["also_seen"]);
    const bool gives = c.decides || vmItem;
    const Names items = c.with == nullptr ? Names{c.item} : Names{c.item, c.with};
    EXPECT_EQ(gives ? evidence : alsoSeen, items) << c.item << ": " << environment.dump();
    EXPECT_TRUE((gives ? alsoSeen : evidence).empty()) << c.item << ": " << environment.dump();
  }
}

// The environment is read like every fact: refused is absent and noted, a
// failure of the moment fails explain with its reason.
TEST_F(EvidenceTest, RefusalIsNotedAndFailureFails) {
  const std::string root = Fresh();
  Write("proc/1/cgroup", "0::/docker/" + std::string(64, 'c') + "\n");
  Write("proc/1/cgroup.eacces", "");
  const Result refused = RunTool({"explain", "--root", root});
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_NE(refused.out.find("access control refused some facts, which count as absent (proc/1/cgroup)"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("container cgroup"), std::string::npos) << refused.out;

  Write("proc/self/mountinfo", "90 80 0:50 / / rw - overlay overlay rw\n");
  Write("proc/self/mountinfo.errno", "read EMFILE\n");
  const Result failed = RunTool({"explain", "--json", "--root", root});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("machprint: the environment could not be read: too many open files (EMFILE) reading "
                            "proc/self/mountinfo"),
            std::string::npos)
      << failed.err;
  // The identifier alone, and inspect, do not read the environment.
  EXPECT_EQ(RunTool({"--root", root}).code, 0);
  EXPECT_EQ(RunTool({"inspect", "--root", root}).code, 0);
}

// This machine: a marker file alone must not make it a container. Checked
// where the other evidence is plainly absent: the initial pid namespace, a
// root that is no union, cgroup paths naming no container engine.
TEST(LiveEnvironmentTest, MarkerFileAloneIsNoContainer) {
  if (ToolIsEmulated()) GTEST_SKIP() << "cross build";
  std::error_code error;
  if (fs::read_symlink("/proc/self/ns/pid", error) != "pid:[4026531836]") {
    GTEST_SKIP() << "this test runs in a pid namespace of its own: a container by the rule";
  }
  std::ifstream mounts("/proc/self/mountinfo");
  std::string rootType;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, word;
    fields >> id >> parent >> device >> root >> mountPoint;
    while (fields >> word && word != "-") {
    }
    if (mountPoint == "/" && fields >> word) rootType = word;
  }
  if (rootType.find("overlay") != std::string::npos || rootType.find("aufs") != std::string::npos ||
      rootType.find("union") != std::string::npos) {
    GTEST_SKIP() << "the root is a union file system (" << rootType << "): a container by the rule";
  }
  for (const char* file : {"/proc/1/cgroup", "/proc/self/cgroup"}) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* engine : {"docker", "kubepods", "libpod", "lxc", "containerd", "crio"}) {
      if (text.find(engine) != std::string::npos) GTEST_SKIP() << file << " names " << engine;
    }
  }
  const Result r = RunTool({"explain", "--json"});
  if (r.code != 0) GTEST_SKIP() << "no identifier for this machine: " << r.err;
  const auto environment = nlohmann::json::parse(r.out)["environment"];
  EXPECT_NE(environment["verdict"], "container") << environment.dump();
  EXPECT_EQ(Lists(environment["also_seen"], "dockerenv file"), fs::exists("/.dockerenv")) << environment.dump();
}

}  // namespace
