// The identifier corpus: the cases under tests/compat/cases and their record
// dumps under tests/compat/records, read from the source tree when the test
// runs, and the platforms that hand a case's facts to the core.
#ifndef MACHPRINT_TESTS_COMPAT_CORPUS_H_
#define MACHPRINT_TESTS_COMPAT_CORPUS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/processor_id.h"
#include "collectors/platform.h"
#include "compat/json_reader.h"
#include "core/status_mask.h"

namespace machprint::compat {

// The corpus directory (tests/compat of the source tree the test was built
// from) as this program reaches it: under Windows builds, which run under
// Wine, through drive Z:, where Wine puts the Unix root.
std::string CorpusDir();

// The bytes of the corpus file at `path` below the corpus directory (for
// instance "records/vm-kvm.txt"); throws JsonError naming the file when it
// cannot be read.
std::string CorpusFileText(std::string_view path);

// The names, without `suffix`, of the files in `dir` below the corpus
// directory whose names end in it (CorpusFiles("records", ".txt") gives
// "vm-kvm" for records/vm-kvm.txt), sorted. Throws JsonError naming the
// directory when it cannot be listed.
std::vector<std::string> CorpusFiles(std::string_view dir, std::string_view suffix);

// The names of the cases, from the file names under cases/, sorted. Throws
// like CorpusFiles.
std::vector<std::string> CaseNames();

using Bytes16 = std::array<std::uint8_t, 16>;

// The expected results for one build configuration: key, mask positions,
// identifier and masked status pair.
struct BuildColumn {
  Bytes16 key{};
  MaskPositions positions{};
  Bytes16 id{};
  std::array<std::uint8_t, 2> status{};
};

struct Case {
  std::string name;
  std::uint64_t format = 0;
  std::string about;
  std::string tree;  // a directory below tests/compat for Linux tree cases, else empty
  Json facts;
  std::uint8_t indicator = 0;
  bool succeeds = false;
  std::size_t digestedLength = 0;
  std::string recordSha256;
  std::vector<std::uint8_t> recordDump;  // the digested bytes, from the dump file
  std::vector<BuildColumn> builds;
};

// Reads case `name` and its record dump. Throws JsonError on a malformed file.
Case ReadCase(const std::string& name);

// Parses a record dump: lines of an offset (4 hex digits), up to 16 bytes
// and an ASCII column between bars; lines starting with '#' are comments.
// Throws JsonError when an offset does not follow on from the lines before.
std::vector<std::uint8_t> ParseRecordDump(std::string_view text);

// The core's platform over the case's facts, mapped one to one onto the
// facts a platform hands over: the inventory facts, the host facts, the
// adapter list, and the CPUID leaves telling the probe the indicator.
std::unique_ptr<Platform> MakeFactsPlatform(const Case& c);

// The case's CPUID leaf as its facts give it (zeros when not listed).
CpuidRegisters CaseCpuidLeaf(const Case& c, std::uint32_t leaf);

#ifdef MACHPRINT_COMPAT_TREES
// The Linux sources over the case's tree, with the case's CPUID leaves and
// indicator instead of the processor's.
std::unique_ptr<Platform> MakeTreePlatform(const Case& c);

// What the ARM64 sources read from the case's tree: the processor words as
// they present them in CPUID leaves 0 and 1, and the indicator of the
// virtual-machine evidence. Nothing when the tree holds no ARM64 processor
// registers (an x86 machine's tree).
struct Arm64TreeReading {
  CpuidRegisters leaf0;
  CpuidRegisters leaf1;
  std::uint8_t indicator = 0;
};
std::optional<Arm64TreeReading> ReadArm64Tree(const Case& c);
#endif

// Where in the record `offset` lies, for failure messages ("adapter table,
// slot 3", "text field, byte 17").
std::string FieldAt(std::size_t offset);

}  // namespace machprint::compat

#endif  // MACHPRINT_TESTS_COMPAT_CORPUS_H_
