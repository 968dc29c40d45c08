/*
 * Loads the identifier corpus from disk and turns each case into something a test can run and
 * compare. ReadCase parses the case's JSON and its record dump into a Case, converting the
 * expected values at once but leaving most of the facts as JSON. MakeFactsPlatform later converts
 * those facts into fake sources; where trees are built in, MakeTreePlatform runs the Linux sources
 * over the case's directory instead. Content that breaks the corpus's rules is reported by
 * throwing JsonError, so that a mistake in a case does not quietly become a different machine.
 */
#include "compat/corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "collectors/vm_probe.h"
#include "record/machine_record.h"
#include "testlib/fake_cpu.h"
#include "testlib/fake_platform.h"
#include "testlib/host_path.h"

#ifdef MACHPRINT_COMPAT_TREES
#include "collectors/linux/arm64_processor.h"
#include "linux/tree_platform.h"
#endif

namespace machprint::compat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCaseDir = "cases";
constexpr std::string_view kCaseSuffix = ".json";

// Gives 0 to 15, or -1 for any other character, which callers must check before shifting: 'b'
// gives 1 + 10 = 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two digits per byte and skips dashes between bytes, so "00-1B" gives 0x00, 0x1B. A dash
// inside a pair, an odd number of digits or any other character, spaces included, throws. Empty
// text gives no bytes, so callers that need a certain length check it themselves.
std::vector<std::uint8_t> HexBytes(std::string_view hex, std::string_view what) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == '-') {
      ++i;
      continue;
    }
    const int hi = HexDigit(hex[i]);
    // At the last character there is no second digit; -1 makes an odd length fail below instead of
    // reading past the end.
    const int lo = i + 1 < hex.size() ? HexDigit(hex[i + 1]) : -1;
    if (hi < 0 || lo < 0) throw JsonError(std::string(what) + ": bad hex \"" + std::string(hex) + "\"");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> HexArray(const Json& value, std::string_view what) {
  // The size must be checked before the copy, which would otherwise write past the end of the
  // array when the text is too long.
  const std::vector<std::uint8_t> bytes = HexBytes(value.AsUtf8(what), what);
  if (bytes.size() != N) throw JsonError(std::string(what) + ": not " + std::to_string(N) + " bytes");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::uint32_t HexWord(const Json& value) {
  const std::vector<std::uint8_t> bytes = HexBytes(value.AsUtf8("CPUID register"), "CPUID register");
  if (bytes.size() != 4) throw JsonError("CPUID register: not 8 hex digits");
  // The first digit pair is the most significant byte, so "756E6547" reads as 0x756E6547, as
  // registers are usually written. The casts come before the shifts because a byte would be
  // promoted to a signed int, which 0x80 or more shifted by 24 does not fit.
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The CPUID leaves of the host facts: leaf number -> EAX, EBX, ECX, EDX.
std::map<std::uint32_t, CpuidRegisters> CpuidLeaves(const Json& host) {
  std::map<std::uint32_t, CpuidRegisters> leaves;
  for (const auto& [leaf, registers] : host.At("cpuid").AsObject("cpuid")) {
    const std::vector<Json>& r = registers.AsArray("CPUID leaf");
    if (r.size() != 4) throw JsonError("CPUID leaf " + leaf + ": not four registers");
    // Leaf numbers are decimal in the JSON, whose object keys are strings: leaf 0x40000000 is the
    // key "1073741824". The registers themselves are hexadecimal.
    leaves[static_cast<std::uint32_t>(std::stoul(leaf))] = {HexWord(r[0]), HexWord(r[1]), HexWord(r[2]), HexWord(r[3])};
  }
  return leaves;
}

// A property value: a string, null, or {"kind", "text", "repeat"}. The text
// of a value of another type ("other") is what its conversion gives, so it
// is a text like a string's.
InventoryValue Value(const Json& value) {
  if (value.IsNull()) return InventoryValue::Null();
  if (value.type() == Json::Type::String) return InventoryValue::Of(value.AsUtf8("property"));
  // An object without "kind" counts as a string, so {"text": "ab", "repeat": 3} is enough to give
  // "ababab".
  const std::string kind = value.Find("kind") != nullptr ? value.At("kind").AsUtf8("kind") : "string";
  if (kind == "null") return InventoryValue::Null();
  if (kind == "empty") return InventoryValue::Empty();
  // An unknown kind is rejected so that a misspelt one cannot pass as a string.
  if (kind != "string" && kind != "other") throw JsonError("unknown property kind \"" + kind + "\"");
  const std::string piece = value.At("text").AsUtf8("text");
  // "repeat" lets a case hold a very long value without spelling it out; without it the text is
  // taken once.
  const std::uint64_t repeat = value.Find("repeat") != nullptr ? value.At("repeat").AsUnsigned("repeat") : 1;
  std::string text;
  for (std::uint64_t i = 0; i < repeat; ++i) text += piece;
  return InventoryValue::Of(std::move(text));
}

// The property `name` of an inventory object; a property that is not listed
// could not be read.
InventoryValue Property(const Json& object, std::string_view name) {
  const Json* value = object.Find(name);
  return value == nullptr ? InventoryValue{} : Value(*value);
}

// Every property listed must be one the inventory reads.
void CheckProperties(const Json& object, std::initializer_list<std::string_view> names, const std::string& label) {
  for (const auto& [name, value] : object.AsObject(label)) {
    // Without this check a misspelt name would go unnoticed: Property would not find the right one
    // and would report it as unreadable, giving the case other facts than its author wrote down.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw JsonError(label + ": no property \"" + name + "\" is read");
    }
  }
}

// The inventory facts: `connects`, each query's objects or null for a
// failing query. The disk size is there whether or not the call asks for it.
InventoryFacts Inventory(const Json& facts) {
  const Json& inventory = facts.At("inventory");
  InventoryFacts out;
  const Json* connects = inventory.Find("connects");
  // A missing "connects" means that the connection succeeds. When it is false the function returns
  // before looking at "firmware" and "disks", so such a case may leave them out.
  out.connected = connects == nullptr || connects->AsBool("connects");
  if (!out.connected) return out;
  const Json& firmware = inventory.At("firmware");
  // Null and an empty array are different facts: null is a query that failed, while [] is one that
  // succeeded and found no objects.
  out.firmwareQueried = !firmware.IsNull();
  if (out.firmwareQueried) {
    for (const Json& object : firmware.AsArray("firmware")) {
      CheckProperties(object, {"Name", "Manufacturer", "BuildNumber", "SerialNumber", "Version"}, "firmware");
      // The values are passed by position, so their order here must follow that of the firmware
      // object's members; the property names do not guard against a swap.
      out.firmware.push_back({Property(object, "Name"), Property(object, "Manufacturer"),
                              Property(object, "BuildNumber"), Property(object, "SerialNumber"),
                              Property(object, "Version")});
    }
  }
  const Json& disks = inventory.At("disks");
  out.disksQueried = !disks.IsNull();
  if (out.disksQueried) {
    for (const Json& object : disks.AsArray("disks")) {
      CheckProperties(object, {"Model", "SerialNumber", "Size"}, "disks");
      out.disks.push_back({Property(object, "Model"), Property(object, "SerialNumber"), Property(object, "Size")});
    }
  }
  return out;
}

HostFacts Host(const Json& facts) {
  const Json& host = facts.At("host");
  HostFacts out;
  out.processorCount = static_cast<std::uint32_t>(host.At("processors").AsUnsigned("processors"));
  const Json& memory = host.At("memory_bytes");
  // With null, the field keeps the value that HostFacts gives it by default.
  if (!memory.IsNull()) out.physicalMemoryBytes = memory.AsUnsigned("memory_bytes");
  // The field as the name call leaves it: nothing written for a name that
  // does not fit with its terminator.
  out.computerName = testing::ComputerNameField(host.At("computer_name").AsUtf8("computer_name"));
  // A null SID is an account the system cannot map.
  const Json& sid = host.At("sid");
  if (!sid.IsNull()) out.machineSid = sid.AsUtf8("sid");
  return out;
}

AdapterFacts Adapters(const Json& facts) {
  const Json& adapters = facts.At("adapters");
  AdapterFacts out;
  if (adapters.IsNull()) return out;  // no list at all: the empty list
  for (const Json& adapter : adapters.AsArray("adapters")) {
    const std::vector<std::uint8_t> address = HexBytes(adapter.At("address").AsUtf8("address"), "address");
    // Eight bytes is the longest address accepted here; shorter ones, even an empty one, are
    // passed on as they are.
    if (address.size() > 8) throw JsonError("adapter address: more than 8 bytes");
    AdapterInfo info = testing::Adapter(address, static_cast<std::uint32_t>(adapter.At("type").AsUnsigned("type")));
    // An optional "length" replaces the addressLength that testing::Adapter left, so a case can
    // describe an adapter whose stated length disagrees with its address bytes.
    if (const Json* length = adapter.Find("length")) {
      info.addressLength = static_cast<std::uint32_t>(length->AsUnsigned("length"));
    }
    out.adapters.push_back(info);
  }
  return out;
}

}  // namespace

// The macro must expand to a string literal, since it is joined to the rest of the path at compile
// time.
std::string CorpusDir() { return testing::HostPath(MACHPRINT_SOURCE_DIR "/tests/compat"); }

std::string CorpusFileText(std::string_view path) {
  const fs::path file = fs::path(CorpusDir()) / path;
  // Binary mode hands over the bytes as stored, with no newline translation on Windows, so the
  // text is the same on every platform.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw JsonError("cannot open " + file.generic_string());
  std::ostringstream text;
  text << in.rdbuf();
  // Nothing read is an unreadable file (a directory, say) or an empty one:
  // no corpus file is empty.
  if (text.str().empty()) throw JsonError("cannot read " + file.generic_string() + ", or it is empty");
  return text.str();
}

// Returns the names without their suffix, so "a.json" is listed as "a". Only the file name
// decides, and it must be longer than the suffix: a file called just ".json" is left out.
std::vector<std::string> CorpusFiles(std::string_view dir, std::string_view suffix) {
  const fs::path where = fs::path(CorpusDir()) / dir;
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw, so both a directory that cannot be opened and a failure
  // midway end the loop. The check after it tells these from a normal end, so a partial list is
  // never returned.
  for (fs::directory_iterator entry(where, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  if (error) throw JsonError("cannot list " + where.generic_string() + ": " + error.message());
  // Directory order is unspecified. Sorting gives a stable order of tests, and compat_test.cc
  // depends on it for its binary search over the case names.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> CaseNames() { return CorpusFiles(kCaseDir, kCaseSuffix); }

// Each line holds a four-digit hex offset, the bytes, and optionally a '|' with text that is
// ignored. The offset must equal the number of bytes read so far: after "0000  01 02  03 |...|"
// the next line has to start with 0003. A lost, repeated or reordered line of bytes therefore
// throws instead of shifting the rest.
std::vector<std::uint8_t> ParseRecordDump(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed; the rest then becomes empty, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    line = line.substr(0, line.find('|'));
    const std::size_t gap = line.find(' ');
    const std::vector<std::uint8_t> offset = HexBytes(line.substr(0, gap), "dump offset");
    // A line that begins with a space has an empty offset and is refused here too. Two bytes of
    // offset limit line starts to 0xFFFF.
    if (offset.size() != 2 || (offset[0] << 8 | offset[1]) != static_cast<int>(bytes.size())) {
      throw JsonError("record dump: line \"" + std::string(line) + "\" does not start at byte " +
                      std::to_string(bytes.size()));
    }
    std::string hex;
    // Spaces are removed because HexBytes refuses them, so the grouping of the bytes is free. A
    // line with an offset alone adds nothing.
    for (char c : line.substr(gap == std::string_view::npos ? line.size() : gap)) {
      if (c != ' ') hex.push_back(c);
    }
    const std::vector<std::uint8_t> row = HexBytes(hex, "dump bytes");
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
  return bytes;
}

Case ReadCase(const std::string& name) {
  const Json document = Json::Parse(CorpusFileText(std::string(kCaseDir) + "/" + name + std::string(kCaseSuffix)));
  Case c;
  c.name = name;
  c.format = document.At("format").AsUnsigned("format");
  c.about = document.At("about").AsUtf8("about");
  // "tree" is optional; when it stays empty, the test runs the case over the fake sources only.
  if (const Json* tree = document.Find("tree")) c.tree = tree->AsUtf8("tree");
  c.facts = document.At("facts");
  const std::uint64_t indicator = c.facts.At("indicator").AsUnsigned("indicator");
  // Checked before the cast, which would turn 256 into 0 and thereby select another indicator.
  if (indicator > 255) throw JsonError("indicator: more than one byte");
  c.indicator = static_cast<std::uint8_t>(indicator);

  const Json& expected = document.At("expected");
  c.succeeds = expected.At("succeeds").AsBool("succeeds");
  // A failing computation has no record to compare, so these three members are read only for a
  // case that succeeds. The builds below are read either way, because a failed call still has an
  // expected identifier and status pair.
  if (c.succeeds) {
    c.digestedLength = static_cast<std::size_t>(expected.At("digested_length").AsUnsigned("digested_length"));
    c.recordSha256 = expected.At("record_sha256").AsUtf8("record_sha256");
    // The dump's path is relative to the corpus directory, not to the case file.
    c.recordDump = ParseRecordDump(CorpusFileText(expected.At("record_dump").AsUtf8("record_dump")));
  }
  for (const Json& build : expected.At("builds").AsArray("builds")) {
    BuildColumn column;
    column.key = HexArray<16>(build.At("key"), "key");
    const std::vector<Json>& p = build.At("positions").AsArray("positions");
    // The count is checked first because the loop below indexes six elements without looking at
    // the size.
    if (p.size() != 6) throw JsonError("positions: not six");
    std::uint8_t positions[6];
    for (int i = 0; i < 6; ++i) {
      positions[i] = static_cast<std::uint8_t>(p[static_cast<std::size_t>(i)].AsUnsigned("position"));
    }
    column.positions = {positions[0], positions[1], positions[2], positions[3], positions[4], positions[5]};
    column.id = HexArray<16>(build.At("id"), "id");
    column.status = HexArray<2>(build.At("status"), "status");
    c.builds.push_back(column);
  }
  return c;
}

// Inventory, host and adapter facts are converted here and not in ReadCase, so a mistake in them
// surfaces only when the platform is built.
std::unique_ptr<Platform> MakeFactsPlatform(const Case& c) {
  testing::PlatformFacts facts;
  // The case's leaves are adjusted so that probing them gives the case's indicator; a case
  // therefore need not list hypervisor leaves itself.
  facts.cpuid = testing::LeavesIndicating(c.indicator, CpuidLeaves(c.facts.At("host")));
  facts.inventory = Inventory(c.facts);
  facts.host = Host(c.facts);
  facts.adapters = Adapters(c.facts);
  return std::make_unique<testing::FakePlatform>(std::move(facts));
}

// Gives the leaf as the case states it, without the changes that LeavesIndicating makes for the
// fake platform. A leaf that is not listed comes back value-initialized, not as an error.
CpuidRegisters CaseCpuidLeaf(const Case& c, std::uint32_t leaf) {
  const std::map<std::uint32_t, CpuidRegisters> leaves = CpuidLeaves(c.facts.At("host"));
  const auto found = leaves.find(leaf);
  return found == leaves.end() ? CpuidRegisters{} : found->second;
}

#ifdef MACHPRINT_COMPAT_TREES
// The indicator is handed over directly, so the leaves go in as the case lists them, without
// LeavesIndicating. The paths start at the corpus directory.
std::unique_ptr<Platform> MakeTreePlatform(const Case& c) {
  // The case's CPUID leaves in place of the processor's.
  return std::make_unique<testing::TreePlatform>((fs::path(CorpusDir()) / c.tree).string(), c.indicator,
                                                 CpuidLeaves(c.facts.At("host")));
}

std::optional<Arm64TreeReading> ReadArm64Tree(const Case& c) {
  // The tree only: not the registers of the processor running the test.
  const RootedFileSystem files((fs::path(CorpusDir()) / c.tree).string());
  const Arm64ProcessorFacts facts(files, std::nullopt, std::nullopt);
  // No MIDR values in the tree means that it is not an ARM64 one; the caller then skips the
  // comparison of processor words.
  if (facts.Midrs().empty()) return std::nullopt;
  return Arm64TreeReading{facts.Read(kCpuidBasicLeaf), facts.Read(kCpuidFeatureLeaf), facts.VmCode()};
}
#endif

// Names the record field that holds a byte, for failure messages only. The adapter table and the
// text field are handled by range, the others by lookup; a byte that nothing covers gives "?".
std::string FieldAt(std::size_t offset) {
  struct Field {
    std::size_t start;
    std::size_t size;
    const char* name;
  };
  static constexpr Field kFields[] = {
      {kStatusCopyOffset, 2, "status copy"},
      {2, 2, "reserved"},
      {kMemoryMibOffset, 4, "memory"},
      {kProcessorCountOffset, 4, "processor count"},
      {kCpuidLeaf0Offset, 16, "CPUID leaf 0"},
      {kCpuidLeaf1Offset, 16, "CPUID leaf 1"},
      {44, 4, "reserved"},
      {kComputerNameOffset, kComputerNameSize, "computer name"},
      {kMachineSidOffset, kMachineSidSize, "machine SID"},
  };
  if (offset >= kAdapterTableOffset && offset < kComputerNameOffset) {
    // Integer division gives the zero-based slot: any byte of the first entry is slot 0.
    return "adapter table, slot " + std::to_string((offset - kAdapterTableOffset) / kAdapterEntrySize);
  }
  // There is no upper bound, so an offset past the end of the record is also described as part of
  // the text field.
  if (offset >= kTextFieldOffset) return "text field, byte " + std::to_string(offset - kTextFieldOffset);
  for (const Field& f : kFields) {
    // The end is exclusive: the entry {44, 4} covers bytes 44 to 47, and 48 belongs to whatever
    // follows.
    if (offset >= f.start && offset < f.start + f.size) return f.name;
  }
  return "?";
}

}  // namespace machprint::compat
