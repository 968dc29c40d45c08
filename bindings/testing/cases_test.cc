// The cases that the language packages under bindings/ test their unmasking
// and snapshot comparison with (cases.json), checked here against the
// library's own unmasking (machprint.h) and the tool's snapshot reading and
// comparison, so that the packages and `machprint explain --against` agree.
// Also the worked test vector and the cases of docs/SERVER.md, which server
// implementers check their own unmasking against.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machprint/machprint.h"
#include "tools/cli_format.h"
#include "tools/snapshot_file.h"
#include "tools/snapshots.h"

namespace machprint {
namespace {

using nlohmann::json;

json LoadCases() {
  std::ifstream file(MACHPRINT_SOURCE_DIR "/bindings/testing/cases.json");
  return json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
}

std::string Repeat16(const std::string& token) {
  std::string out;
  for (int i = 0; i < 16; ++i) out += token;
  return out;
}

const std::string kKey = Repeat16("3c");

// The short form of the cases expanded to the snapshot JSON the tool writes.
std::string Expand(const json& shortForm) {
  json components = json::array();
  for (const json& c : shortForm["components"]) {
    const bool present = !c[2].is_null();
    components.push_back({{"kind", c[0]},
                          {"index", c[1]},
                          {"present", present},
                          {"digest", present ? json(Repeat16(c[2].get<std::string>())) : json(nullptr)},
                          {"warnings", json::array()}});
  }
  json doc = {{"format", 1},
              {"key_fingerprint", kKey},
              {"identifier", Repeat16(shortForm["identifier"].get<std::string>())},
              {"components", components},
              {"warnings", json::array()}};
  return doc.dump();
}

Digest16 KeyDigest() {
  Digest16 key{};
  EXPECT_EQ(tool::ParseHexBytes(kKey, key), tool::HexError::kNone);
  return key;
}

tool::Snapshot Parse(const std::string& text) {
  tool::Snapshot snapshot;
  std::string error;
  EXPECT_TRUE(tool::ParseSnapshot(text, KeyDigest(), snapshot, error)) << error;
  return snapshot;
}

TEST(BindingCases, UnmaskAgreesWithTheHeader) {
  const json cases = LoadCases();
  for (const json& c : cases["unmask"]) {
    SCOPED_TRACE(c.dump());
    std::uint8_t id[16], status[2], positions[6];
    ASSERT_EQ(tool::ParseHexBytes(c["id"].get<std::string>(), id), tool::HexError::kNone);
    ASSERT_EQ(tool::ParseHexBytes(c["status"].get<std::string>(), status), tool::HexError::kNone);
    const json& p = c["positions"].is_null() ? cases["default_mask_positions"] : c["positions"];
    for (int i = 0; i < 6; ++i) positions[i] = p[i].get<std::uint8_t>();
    unsigned char indicator = 0xEE;
    const int ok = machprint_unmask_status_at(id, status, positions, &indicator);
    if (std::all_of(std::begin(id), std::end(id), [](std::uint8_t byte) { return byte == 0; })) {
      // The failure value: the packages refuse it as `machprint unmask` does;
      // the header's function leaves that check to its caller.
      EXPECT_TRUE(c["indicator"].is_null());
      EXPECT_EQ(ok, 1);
    } else if (c["indicator"].is_null()) {
      EXPECT_EQ(ok, 0);
    } else {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(indicator, c["indicator"].get<int>());
    }
  }
}

TEST(BindingCases, ComparisonAgreesWithTheTool) {
  const json cases = LoadCases();
  for (const json& c : cases["snapshot_cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const tool::Snapshot before = Parse(Expand(c.contains("before") ? c["before"] : cases["snapshot_before"]));
    const tool::Snapshot after = Parse(Expand(c["after"]));
    json changes = json::array();
    for (const ComponentChange& change : CompareComponents(before.components, after.components)) {
      changes.push_back({change.name, ChangeTypeName(change.type)});
    }
    EXPECT_EQ(changes, c["changes"]);
  }
}

TEST(BindingCases, BadSnapshotsAreRefusedByTheTool) {
  // The cases held by name: a range over a member of the temporary would
  // outlive it (and did run over nothing).
  const json cases = LoadCases();
  for (const json& c : cases["bad_snapshots"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    tool::Snapshot snapshot;
    std::string error;
    EXPECT_FALSE(tool::ParseSnapshot(c["snapshot"].dump(), KeyDigest(), snapshot, error));
  }
}

// --- The shared table of snapshot texts (snapshots.json) -------------------

// A case's file content: `text`, `hex` or `pieces` ([text, count] each).
std::string CaseContent(const json& c) {
  if (c.contains("text")) return c["text"].get<std::string>();
  std::string out;
  if (c.contains("hex")) {
    const std::string hex = c["hex"].get<std::string>();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  for (const json& piece : c["pieces"]) {
    for (int i = 0; i < piece[1].get<int>(); ++i) out += piece[0].get<std::string>();
  }
  return out;
}

class SnapshotTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/machprint-snapshots-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file read and parsed as `explain --against` does; the reason when refused.
  bool Read(const std::string& path, std::string& error) {
    std::string text;
    tool::Snapshot snapshot;
    return tool::ReadSnapshotFile(path, text, error) && tool::ParseSnapshot(text, KeyDigest(), snapshot, error);
  }

  std::string dir_;
};

// Each case of the table that the packages' tests run too gets the same
// verdict from the tool's reader, with a one-line reason when refused.
TEST_F(SnapshotTable, TheToolGivesEachCaseItsVerdict) {
  std::ifstream file(MACHPRINT_SOURCE_DIR "/bindings/testing/snapshots.json");
  const json table = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_EQ(table["key_fingerprint"], kKey);
  ASSERT_EQ(table["max_bytes"], tool::kMaxSnapshotBytes);
  for (const json& c : table["cases"]) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/snapshot.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << CaseContent(c);
    std::string error;
    const bool accepted = Read(path, error);
    EXPECT_EQ(accepted ? "accepted" : "refused", c["verdict"].get<std::string>()) << error;
    if (!accepted) {
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_FALSE(error.empty());
    }
  }
}

// Every snapshot of the weighted verdict table (verdicts.json, which the
// packages judge) is one the tool reads too, with the platform and the
// environment verdict it names.
TEST(VerdictTable, TheToolReadsEverySnapshotWithItsPlatform) {
  std::ifstream file(MACHPRINT_SOURCE_DIR "/bindings/testing/verdicts.json");
  const json table = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_FALSE(table["cases"].empty());
  for (const json& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    for (const char* side : {"before", "after"}) {
      const json& shortForm = c[side];
      json doc = json::parse(Expand(shortForm));
      if (shortForm.contains("platform")) doc["platform"] = shortForm["platform"];
      if (shortForm.contains("environment")) doc["environment"] = {{"verdict", shortForm["environment"]}};
      tool::Snapshot snapshot;
      std::string error;
      ASSERT_TRUE(tool::ParseSnapshot(doc.dump(), KeyDigest(), snapshot, error)) << error;
      EXPECT_EQ(snapshot.platform.value_or("(absent)"), shortForm.value("platform", "(absent)"));
      ASSERT_EQ(snapshot.environment.has_value(), shortForm.contains("environment"));
      if (snapshot.environment) {
        EXPECT_EQ(snapshot.environment->verdict, shortForm["environment"]);
      }
    }
  }
}

// A FIFO is refused at once, not waited on; so is a device.
TEST_F(SnapshotTable, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    std::string error;
    EXPECT_FALSE(Read(path, error)) << path;
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  }
}

// --- docs/SERVER.md -------------------------------------------------------

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The section of the server guide under "## A worked test vector", up to the
// next section.
std::string VectorSection() {
  const std::string guide = ReadText(MACHPRINT_SOURCE_DIR "/docs/SERVER.md");
  const std::size_t start = guide.find("\n## A worked test vector\n");
  if (start == std::string::npos) return "";
  const std::size_t end = guide.find("\n## ", start + 1);
  return guide.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" `");
  const std::size_t last = text.find_last_not_of(" `");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The text after `key` at the start of `line`, trimmed; empty when the line
// does not start with it.
std::string After(const std::string& line, const std::string& key) {
  return line.rfind(key, 0) == 0 ? Trim(line.substr(key.size())) : "";
}

// The two hex digits after the last "= " of `text` (up to the first blank).
std::string LastResult(const std::string& text) {
  const std::size_t at = text.rfind("= ");
  return at == std::string::npos ? "" : text.substr(at + 2, 2);
}

std::array<std::uint8_t, 6> ParsePositions(const std::string& text) {
  std::array<std::uint8_t, 6> positions{};
  std::istringstream in(text);
  std::string item;
  for (std::size_t i = 0; i < positions.size() && std::getline(in, item, ','); ++i) {
    positions[i] = static_cast<std::uint8_t>(std::stoi(item));
  }
  return positions;
}

std::string Hex2(unsigned value) {
  static const char kDigits[] = "0123456789abcdef";
  return {kDigits[(value >> 4) & 15], kDigits[value & 15]};
}

template <std::size_t N>
void ParseHex(const std::string& text, std::uint8_t (&out)[N]) {
  ASSERT_EQ(tool::ParseHexBytes(text, out), tool::HexError::kNone) << text;
}

// The vector, step by step: the identifier bytes it names, both masks, byte
// 0 and the indicator are what the library computes.
TEST(ServerGuide, WorkedVectorIsTheLibrarysComputation) {
  const std::string section = VectorSection();
  ASSERT_FALSE(section.empty()) << "docs/SERVER.md has no section \"A worked test vector\"";
  const std::size_t block = section.find("```text\n");
  ASSERT_NE(block, std::string::npos);
  const std::vector<std::string> lines = Lines(section.substr(block + 8, section.find("```", block + 8) - block - 8));

  std::string idText, statusText, positionsText, mask0, mask1, byte0, indicator;
  std::vector<std::pair<int, std::string>> named;  // id[N]=XX
  for (const std::string& line : lines) {
    if (!After(line, "identifier").empty()) idText = After(line, "identifier");
    if (!After(line, "status pair").empty()) statusText = After(line, "status pair");
    if (!After(line, "positions").empty()) positionsText = After(line, "positions");
    if (line.find("mask0 =") != std::string::npos) mask0 = LastResult(line);
    if (line.find("mask1 =") != std::string::npos) mask1 = LastResult(line);
    if (line.rfind("byte 0", 0) == 0) byte0 = LastResult(line.substr(0, line.find(" (")));
    if (line.rfind("indicator", 0) == 0) indicator = LastResult(line.substr(0, line.find(" (")));
    for (std::size_t at = line.find("id["); at != std::string::npos; at = line.find("id[", at + 1)) {
      const std::size_t close = line.find("]=", at);
      if (close != std::string::npos) {
        named.emplace_back(std::stoi(line.substr(at + 3, close - at - 3)), line.substr(close + 2, 2));
      }
    }
  }
  std::uint8_t id[16], status[2];
  ParseHex(idText, id);
  ParseHex(statusText, status);
  const std::array<std::uint8_t, 6> positions = ParsePositions(positionsText);
  ASSERT_EQ(named.size(), 6u) << "each of the six identifier bytes the masks use";
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(named[i].first, positions[i]) << "id[] names the positions in order a..f";
    EXPECT_EQ(named[i].second, Hex2(id[named[i].first])) << "id[" << named[i].first << "]";
  }

  const std::uint8_t zero[2] = {0, 0};
  const auto masks = tool::UnmaskStatusPair(id, zero, positions).value();
  EXPECT_EQ(mask0, Hex2(masks[0]));
  EXPECT_EQ(mask1, Hex2(masks[1]));
  const auto plain = tool::UnmaskStatusPair(id, status, positions).value();
  EXPECT_EQ(byte0, Hex2(plain[0]));
  EXPECT_EQ(indicator, Hex2(plain[1]));
  unsigned char fromHeader = 0xEE;
  ASSERT_EQ(machprint_unmask_status_at(id, status, positions.data(), &fromHeader), 1);
  EXPECT_EQ(Hex2(fromHeader), indicator);
}

// Each row of the table is answered as it says, and each one the library can
// answer is a shared case of the packages' tests, with the same answer.
TEST(ServerGuide, CasesAreTheLibrarysAnswersAndSharedCases) {
  const json cases = LoadCases();
  int rows = 0;
  for (const std::string& line : Lines(VectorSection())) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) {
      std::erase(cell, '`');
      cells.push_back(Trim(cell));
    }
    ASSERT_GE(cells.size(), 4u) << line;
    SCOPED_TRACE(line);
    ++rows;
    std::uint8_t id[16], status[2];
    ParseHex(cells[0], id);
    ParseHex(cells[1], status);
    const std::array<std::uint8_t, 6> positions = ParsePositions(cells[2]);
    const std::string& answer = cells[3];
    unsigned char indicator = 0xEE;
    const int ok = machprint_unmask_status_at(id, status, positions.data(), &indicator);

    json expected;  // the answer as cases.json writes it: the indicator, or null
    if (answer == "refuse: the failure value") {
      // Step 2 of the guide: all-zero masks let any pair through, so the
      // packages' unmask refuses the identifier (the header's function leaves
      // the check to its caller).
      EXPECT_EQ(cells[0], std::string(32, '0'));
      EXPECT_EQ(ok, 1);
    } else if (answer.rfind("indicator ", 0) == 0) {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(std::to_string(indicator), answer.substr(10));
      expected = indicator;
    } else {
      ASSERT_EQ(answer.rfind("refuse: byte 0 unmasks to ", 0), 0u) << "an answer of an unknown form";
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(answer.substr(26), Hex2(tool::UnmaskStatusPair(id, status, positions).value()[0]));
    }
    bool shared = false;
    for (const json& c : cases["unmask"]) {
      const json& p = c["positions"].is_null() ? cases["default_mask_positions"] : c["positions"];
      shared =
          shared || (c["id"] == cells[0] && c["status"] == cells[1] &&
                     p == json(std::vector<int>(positions.begin(), positions.end())) && c["indicator"] == expected);
    }
    EXPECT_TRUE(shared) << "not a case of bindings/testing/cases.json";
  }
  EXPECT_GE(rows, 2) << "the table of cases was not found";
}

}  // namespace
}  // namespace machprint
