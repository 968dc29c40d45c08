// The cases that the language packages under bindings/ test their unmasking
// and snapshot comparison with (cases.json), checked here against the
// library's own unmasking (machprint.h) and the tool's snapshot reading and
// comparison, so that the packages and `machprint explain --against` agree.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machprint/machprint.h"
#include "tools/cli_format.h"
#include "tools/explain_command.h"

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
    if (c["indicator"].is_null()) {
      EXPECT_EQ(ok, 0);
    } else {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(indicator, c["indicator"].get<int>());
    }
  }
}

TEST(BindingCases, ComparisonAgreesWithTheTool) {
  const json cases = LoadCases();
  const tool::Snapshot before = Parse(Expand(cases["snapshot_before"]));
  for (const json& c : cases["snapshot_cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const tool::Snapshot after = Parse(Expand(c["after"]));
    json changes = json::array();
    for (const ComponentChange& change : CompareComponents(before.components, after.components))
      changes.push_back({change.name, ChangeTypeName(change.type)});
    EXPECT_EQ(changes, c["changes"]);
  }
}

TEST(BindingCases, BadSnapshotsAreRefusedByTheTool) {
  for (const json& c : LoadCases()["bad_snapshots"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    tool::Snapshot snapshot;
    std::string error;
    EXPECT_FALSE(tool::ParseSnapshot(c["snapshot"].dump(), KeyDigest(), snapshot, error));
  }
}

}  // namespace
}  // namespace machprint
