// The identifier corpus: frozen machines whose identifiers must never move
// within identifier format 1. Each case's facts go through the real core
// (collectors, record, digest, mask) over fake sources, and on Linux builds
// through the Linux sources over the case's tree as well; the record must
// equal the case's dump byte for byte and its SHA-256, the tags under both
// corpus keys and the masked pairs under both sets of positions must equal
// the case's, and the whole call must give this build's column.
//
// The expected values come from tests/compat/derive.py, which derives them
// from docs/FORMAT.md without the library (see tests/compat/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/vm_probe.h"
#include "compat/corpus.h"
#include "compat/json_reader.h"
#include "compat/sha256.h"
#include "core/hardware_id.h"
#include "core/status_mask.h"
#include "digest/digest_key.h"
#include "machprint/machprint_config.h"
#include "record/machine_record.h"
#include "testlib/ocb_tag.h"

namespace machprint::compat {
namespace {

// Said by every failure of the corpus.
std::string Promise() {
  return "\n*** Identifier format " + std::to_string(MACHPRINT_IDENTIFIER_FORMAT) +
         ": within one format the same facts give the same identifier in every release, on every "
         "platform and at every bitness. This build breaks that promise: identifiers that customers "
         "have stored would move. Undo the change. Updating this corpus means a new identifier format "
         "(docs/FORMAT.md, CHANGELOG.md, a new corpus), never an edit of the expected values. ***";
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  std::ostringstream out;
  for (std::size_t i = 0; i < size; ++i) out << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]};
  return out.str();
}

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  return Hex(bytes.data(), N);
}

#ifdef MACHPRINT_COMPAT_TREES
std::string Words(const CpuidRegisters& r) {
  std::ostringstream out;
  out << std::hex << std::setfill('0') << std::setw(8) << r.eax << ' ' << std::setw(8) << r.ebx << ' ' << std::setw(8)
      << r.ecx << ' ' << std::setw(8) << r.edx;
  return out.str();
}
#endif

std::string Positions(const MaskPositions& positions) {
  std::ostringstream out;
  for (std::size_t i = 0; i < positions.size(); ++i) out << (i == 0 ? "" : ",") << int{positions[i]};
  return out.str();
}

class RecordCopy final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    bytes.assign(record.bytes, record.bytes + kRecordSize);
    digested = digestedLength;
    seen = true;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t digested = 0;
  bool seen = false;
};

// The first byte where the record leaves the dump, with its field and the
// bytes around it.
std::string FirstDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected) {
  const std::size_t common = std::min(actual.size(), expected.size());
  std::size_t at = 0;
  while (at < common && actual[at] == expected[at]) ++at;
  const std::size_t from = at - at % 16;
  std::ostringstream out;
  out << "first difference at record byte " << at << " (0x" << std::hex << at << std::dec << ", " << FieldAt(at)
      << ")\n  expected from byte " << from << ": "
      << Hex(expected.data() + std::min(from, expected.size()),
             std::min<std::size_t>(32, expected.size() - std::min(from, expected.size())))
      << "\n  actual   from byte " << from << ": "
      << Hex(actual.data() + std::min(from, actual.size()),
             std::min<std::size_t>(32, actual.size() - std::min(from, actual.size())));
  return out.str();
}

// One GetHwid computation of the case over `platform`, checked against
// every expected value of the case.
void CheckCase(const Case& c, Platform& platform) {
  RecordCopy observer;
  std::uint8_t status[2] = {0xEE, 0xEE};
  Bytes16 id{};
  id.fill(0xEE);
  const bool succeeded = ComputeHardwareId(platform, status, id.data(), &observer);
  ASSERT_EQ(succeeded, c.succeeds) << "the computation " << (succeeded ? "succeeds" : "fails") << Promise();

  const std::array<std::uint8_t, 2> unmasked = {1, c.indicator};
  if (!c.succeeds) {
    EXPECT_EQ(Hex(id), std::string(32, '0')) << Promise();
    EXPECT_EQ(Hex(status, 2), Hex(unmasked)) << Promise();
    for (const BuildColumn& column : c.builds) {
      EXPECT_EQ(Hex(column.id), std::string(32, '0')) << "a failed call's column";
      EXPECT_EQ(Hex(column.status), Hex(unmasked)) << "a failed call's column";
    }
    return;
  }

  ASSERT_TRUE(observer.seen);
  ASSERT_EQ(observer.digested, c.digestedLength) << "digested length (384 + stored text length)" << Promise();
  const std::vector<std::uint8_t> digested(observer.bytes.begin(),
                                           observer.bytes.begin() + static_cast<std::ptrdiff_t>(c.digestedLength));
  EXPECT_EQ(Sha256Hex(digested.data(), digested.size()), c.recordSha256) << "record SHA-256" << Promise();
  // A record that differs cannot give the case's identifiers: one failure
  // that says where it differs is enough.
  ASSERT_TRUE(digested == c.recordDump) << "the record differs from " << c.name
                                        << "'s dump: " << FirstDifference(digested, c.recordDump) << Promise();
  EXPECT_TRUE(std::all_of(observer.bytes.begin() + static_cast<std::ptrdiff_t>(c.digestedLength), observer.bytes.end(),
                          [](std::uint8_t b) { return b == 0; }))
      << "the record bytes after the digested ones are not all zero" << Promise();

  // Both build columns, from the record and the digest primitives.
  for (const BuildColumn& column : c.builds) {
    SCOPED_TRACE("key " + Hex(column.key) + ", positions " + Positions(column.positions));
    const Bytes16 tag = testing::OcbTag(digested.data(), digested.size(), column.key);
    EXPECT_EQ(Hex(tag), Hex(column.id)) << "identifier" << Promise();
    std::uint8_t masked[2] = {unmasked[0], unmasked[1]};
    ASSERT_TRUE(MaskStatusPairWith(masked, tag.data(), column.positions));
    EXPECT_EQ(Hex(masked, 2), Hex(column.status)) << "masked status pair" << Promise();
  }

  // The whole call against the column of this build's key and positions.
  Bytes16 buildKey{};
  std::memcpy(buildKey.data(), kDigestKey, buildKey.size());
  const MaskPositions buildPositions = BuildMaskPositions();
  const auto column = std::find_if(c.builds.begin(), c.builds.end(), [&](const BuildColumn& b) {
    return b.key == buildKey && b.positions == buildPositions;
  });
  if (column == c.builds.end()) {
    // A product's own key and positions: the record and both columns were
    // checked above; only this build's own results have no column to match.
    GTEST_SKIP() << "this build's digest key and mask positions " << Positions(buildPositions)
                 << " are neither of the corpus's two builds: its own identifiers were not compared "
                    "(configure with the default MACHPRINT_DIGEST_KEY and MACHPRINT_MASK_POSITIONS to compare them)";
  }
  EXPECT_EQ(Hex(id), Hex(column->id)) << "GetHwid identifier of this build" << Promise();
  EXPECT_EQ(Hex(status, 2), Hex(column->status)) << "GetHwid status pair of this build" << Promise();
}

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, FactsGiveTheFrozenRecordIdentifierAndStatus) {
  Case c;
  try {
    c = ReadCase(GetParam());
  } catch (const JsonError& e) {
    FAIL() << "cases/" << GetParam() << ".json: " << e.what();
  }
  ASSERT_EQ(c.format, static_cast<std::uint64_t>(MACHPRINT_IDENTIFIER_FORMAT))
      << "a case of another identifier format than this build's" << Promise();
  ASSERT_EQ(c.builds.size(), 2u) << "every case gives the default build and a second key";
  SCOPED_TRACE(c.name + ": " + c.about);
  {
    SCOPED_TRACE("the facts through the fake sources");
    const std::unique_ptr<Platform> platform = MakeFactsPlatform(c);
    CheckCase(c, *platform);
  }
  if (!c.tree.empty()) {
#ifdef MACHPRINT_COMPAT_TREES
    SCOPED_TRACE("the Linux sources over " + c.tree);
    const std::unique_ptr<Platform> platform = MakeTreePlatform(c);
    CheckCase(c, *platform);
    // An ARM64 tree's processor words and indicator are given in the facts
    // like an x86 machine's CPUID; they must be what the ARM64 sources read
    // from the tree (docs/FORMAT.md, "On ARM64" and section 9).
    if (const std::optional<Arm64TreeReading> arm64 = ReadArm64Tree(c)) {
      EXPECT_EQ(Words(arm64->leaf0), Words(CaseCpuidLeaf(c, kCpuidBasicLeaf))) << "the MIDR words of the tree";
      EXPECT_EQ(Words(arm64->leaf1), Words(CaseCpuidLeaf(c, kCpuidFeatureLeaf)))
          << "the REVIDR word and hypervisor bit of the tree";
      EXPECT_EQ(int{arm64->indicator}, int{c.indicator}) << "the indicator of the tree's ARM64 evidence";
    }
#endif
  }
}

std::string CaseTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The cases of the parameterised test. A corpus directory that cannot be
// listed gives none here; CorpusFiles.EveryCaseAndDumpReads fails, saying why.
std::vector<std::string> CaseNamesOrNone() {
  try {
    return CaseNames();
  } catch (const JsonError&) {
    return {};
  }
}

INSTANTIATE_TEST_SUITE_P(IdentifierFormat1, Corpus, ::testing::ValuesIn(CaseNamesOrNone()), CaseTestName);

TEST(CorpusFiles, EveryCaseAndDumpReads) {
  // A corpus directory that is missing or empty would pass vacuously.
  std::vector<std::string> names;
  ASSERT_NO_THROW(names = CaseNames());
  ASSERT_FALSE(names.empty()) << "no case files (*.json) in " << CorpusDir() << "/cases";
  for (const std::string& name : names) {
    EXPECT_NO_THROW(ReadCase(name)) << name;
  }
  // A dump whose case is gone is a case that would pass unseen.
  std::vector<std::string> dumps;
  ASSERT_NO_THROW(dumps = CorpusFiles("records", ".txt"));
  for (const std::string& name : dumps) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name))
        << "records/" << name << ".txt belongs to no case: cases/" << name << ".json is missing";
  }
}

TEST(RecordDump, OffsetsMustFollowOn) {
  EXPECT_EQ(ParseRecordDump("# comment\n0000  01 02  03 |...|\n0003  04\n"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_THROW(ParseRecordDump("0000  01 02\n0010  03\n"), JsonError);  // a line missing
}

// FIPS 180-4 examples (and the empty message).
TEST(Sha256, KnownAnswers) {
  const auto hex = [](const std::string& s) {
    return Sha256Hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Split updates give the one-call digest.
  const std::string text(200, 'x');
  Sha256 split;
  for (std::size_t i = 0; i < text.size(); i += 7) {
    split.Update(reinterpret_cast<const std::uint8_t*>(text.data()) + i, std::min<std::size_t>(7, text.size() - i));
  }
  const std::array<std::uint8_t, 32> digest = split.Finish();
  EXPECT_EQ(Hex(digest.data(), digest.size()), hex(text));
}

TEST(JsonReader, ReadsWhatTheCorpusUses) {
  const Json doc =
      Json::Parse(R"({"s": "a\"\\\/\n\u00e9\ud83d\ude80\u0000z", "u": "é日", "n": 18446744073709551615, "z": null,)"
                  R"( "t": true, "f": false, "a": [1, [], {}]})");
  EXPECT_EQ(doc.At("s").AsString("s"), std::u16string(u"a\"\\/\n\u00e9\U0001F680") + u'\0' + u"z");
  EXPECT_EQ(doc.At("u").AsString("u"), u"\u00e9\u65e5");
  EXPECT_EQ(doc.At("n").AsUnsigned("n"), UINT64_MAX);
  EXPECT_TRUE(doc.At("z").IsNull());
  EXPECT_TRUE(doc.At("t").AsBool("t"));
  EXPECT_FALSE(doc.At("f").AsBool("f"));
  EXPECT_EQ(doc.At("a").AsArray("a").size(), 3u);
  EXPECT_EQ(doc.Find("missing"), nullptr);

  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "18446744073709551616", "1.5", "\"\x01\"", "\"\xff\"",
                          "\"\\q\"", "nul", "{} x"}) {
    EXPECT_THROW(Json::Parse(bad), JsonError) << bad;
  }
}

}  // namespace
}  // namespace machprint::compat
