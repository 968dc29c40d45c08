/*
 * Drives the inventory collection over a scripted source and checks both the text it composes and
 * the calls it makes. Each test describes firmware and disk objects as FakeInventoryData, wraps
 * them in a FakeInventorySource and runs CollectOverProtocol, then compares the text and the
 * events in the source's log. ExpectCleanRun checks the release and clearing rules after
 * successful and failed runs alike. Further tests take the two halves apart: ReadInventoryFacts
 * gathers values into InventoryFacts, and CollectInventoryText turns such facts into text or
 * raises the error stored in one of them.
 */
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectors/collectors.h"
#include "testlib/fake_inventory.h"

namespace machprint {
namespace {

using ::testing::ElementsAre;
using testing::EmptyValue;
using testing::FakeInventoryData;
using testing::FakeInventorySource;
using testing::FakeObject;
using testing::FakeQuery;
using testing::GetFails;
using ::testing::IsEmpty;
using testing::NonString;
using testing::Null;
using testing::Text;
using testing::Unconvertible;

// BuildNumber is null on purpose: the texts composed from this object have no @BN line.
FakeObject Firmware() {
  return FakeObject{{{u"Name", Text(u"Default System BIOS")},
                     {u"Manufacturer", Text(u"Contoso Ltd.")},
                     {u"BuildNumber", Null()},
                     {u"SerialNumber", Text(u"SN-0042")},
                     {u"Version", Text(u"CNTS - 1072009")}}};
}

// The blanks around the serial number show that values are not trimmed. Size is not a string, so
// it has to go through the conversion to text.
FakeObject Disk() {
  return FakeObject{{{u"Model", Text(u"Fabrikam SSD 512GB")},
                     {u"SerialNumber", Text(u"  FAB123  ")},
                     {u"Size", NonString(u"512105932800")}}};
}

struct Collected {
  bool result;
  std::string text;
};

// An indicator of 0 keeps the size of each disk in the text, and any other value leaves it out.
Collected Collect(FakeInventorySource& source, std::uint8_t indicator = 0) {
  Collected run{false, {}};
  run.result = testing::CollectOverProtocol(source, indicator, run.text);
  return run;
}

// Checks what must hold after every run: each object released once, no read
// into a holder that still held a value, Next called with clean slots.
void ExpectCleanRun(const FakeInventorySource& source) {
  // The log is printed with a failure, since the order of the calls is what explains a missing or
  // doubled release.
  EXPECT_THAT(source.log().NotReleasedExactlyOnce(), IsEmpty()) << source.log().Dump();
  EXPECT_EQ(source.getsIntoUnclearedHolder(), 0) << source.log().Dump();
  EXPECT_EQ(source.badNextArguments(), 0) << source.log().Dump();
}

TEST(InventoryText, ComposesTheWorkedExampleByteForByte) {
  FakeInventorySource source(FakeInventoryData::Of({Firmware()}, {Disk()}));
  const Collected run = Collect(source);
  EXPECT_TRUE(run.result);
  // @BIO has no newline after it, so the first firmware line follows directly, whereas each @DIS
  // stands on a line of its own.
  EXPECT_EQ(run.text,
            "@BIO"
            "@NADefault System BIOS\n"
            "@MAContoso Ltd.\n"
            "@SNSN-0042\n"
            "@VECNTS - 1072009\n"
            "@DIS\n"
            "@MOFabrikam SSD 512GB\n"
            "@DSN  FAB123  \n"
            "@SI512105932800\n");
  ExpectCleanRun(source);
}

TEST(InventoryText, UsesTheExactNamespaceLanguageAndQueries) {
  // No objects are needed: both queries are sent even when the firmware query yields nothing.
  FakeInventorySource source(FakeInventoryData::Of({}, {}));
  EXPECT_TRUE(Collect(source).result);
  EXPECT_THAT(source.log().Matching("ConnectServer"), ElementsAre("ConnectServer root\\cimv2"));
  EXPECT_THAT(source.log().Matching("ExecQuery"),
              ElementsAre("ExecQuery WQL: Select * from Win32_BIOS",
                          "ExecQuery WQL: Select * from Win32_DiskDrive where InterfaceType <> \"USB\" and "
                          "MediaType <> \"Removable Media\""));
}

TEST(InventoryText, ReadsThePropertiesInOrderUnderTheirNames) {
  // Objects without any property still have each one asked for, so the log shows the full list and
  // its order. A missing property does not end the reading of its object.
  FakeInventorySource source(FakeInventoryData::Of({FakeObject{}}, {FakeObject{}}));
  Collect(source);
  EXPECT_THAT(
      source.log().Matching("Get"),
      ElementsAre("Get bios#0.Name", "Get bios#0.Manufacturer", "Get bios#0.BuildNumber", "Get bios#0.SerialNumber",
                  "Get bios#0.Version", "Get disk#0.Model", "Get disk#0.SerialNumber", "Get disk#0.Size"));
}

TEST(InventoryText, ReleasesEverythingInOrderOnSuccess) {
  // Two disks show that the first is released before the second is fetched and read, not at the
  // end of the run. The holder appears once in the releases: a single one serves the firmware and
  // the disks.
  FakeInventorySource source(FakeInventoryData::Of({Firmware()}, {Disk(), Disk()}));
  EXPECT_TRUE(Collect(source).result);
  // Each object at the end of its turn; the firmware enumerator lives until
  // after the disk enumerator.
  EXPECT_THAT(source.log().Matching("Release"),
              ElementsAre("Release bios#0", "Release disk#0", "Release disk#1", "Release holder", "Release enum:disk",
                          "Release enum:bios", "Release connection", "Release locator"));
  ExpectCleanRun(source);
}

TEST(InventoryText, ClearsTheHolderBeforeEachReadAndAfterEachEntry) {
  FakeObject disk{{{u"Model", Text(u"M")}, {u"SerialNumber", Null()}}};
  FakeInventorySource source(FakeInventoryData::Of({}, {disk}));
  // The nonzero indicator keeps Size from being read, which leaves two properties to follow in the
  // trace.
  Collect(source, 1);
  std::vector<std::string> trace;
  for (const std::string& e : source.log().events()) {
    // rfind with position 0 matches only at the start of the event, so it works as a prefix test
    // for the Get events.
    if (e == "Clear" || e.rfind("Get ", 0) == 0 || e == "ToWideText") trace.push_back(e);
  }
  // One holder is reused for each read, so a value left in it would be overwritten without being
  // freed, or taken for the next property. The null serial number is cleared as well but is not
  // converted, hence no ToWideText in its part.
  EXPECT_THAT(trace, ElementsAre("Clear", "Get disk#0.Model", "ToWideText", "Clear",  //
                                 "Clear", "Get disk#0.SerialNumber", "Clear"));
}

// Whole texts for small inventories, one case per rule.
struct TextCase {
  const char* name;
  FakeInventoryData data;
  std::uint8_t indicator;
  std::string expected;
};

// The objects are built first and the firmware query is then replaced by a failing one. The
// expected text lacks @BIO but still has the disks, so one failed query does not stop the other.
FakeInventoryData FirmwareFails(std::vector<FakeObject> disks) {
  FakeInventoryData d = FakeInventoryData::Of({}, std::move(disks));
  d.queries[kFirmwareQuery] = FakeQuery::Failing("bios");
  return d;
}

FakeInventoryData BothFail() {
  FakeInventoryData d = FirmwareFails({});
  d.queries[kDiskQuery] = FakeQuery::Failing("disk");
  return d;
}

// The query succeeds but hands back no enumerator. @BIO is still expected, because the marker
// depends on the success of the query and not on there being objects to list.
FakeInventoryData FirmwareWithoutEnumerator() {
  FakeInventoryData d = FakeInventoryData::Of({}, {Disk()});
  d.queries[kFirmwareQuery].deliversEnumerator = false;
  return d;
}

// The disk that is set up here cannot be reached without an enumerator, so the text ends after the
// firmware lines, with no @DIS.
FakeInventoryData DisksWithoutEnumerator() {
  FakeInventoryData d = FakeInventoryData::Of({FakeObject{{{u"Name", Text(u"B")}}}}, {Disk()});
  d.queries[kDiskQuery].deliversEnumerator = false;
  return d;
}

// The fetch after the first disk fails, yet reports a count of 1 and hands back an object. The
// result code has to win: the object is released without being read, and the lines of the first
// disk stay.
FakeInventoryData FetchFailsAfterFirstDisk() {
  FakeInventoryData d = FakeInventoryData::Of({}, {FakeObject{{{u"Model", Text(u"A")}}}});
  d.queries[kDiskQuery].endResult = kEFail;
  d.queries[kDiskQuery].endReturned = 1;
  d.queries[kDiskQuery].endHandsBackObject = true;
  return d;
}

FakeInventoryData FetchEndsWithObjectHandedBack() {
  FakeInventoryData d = FakeInventoryData::Of({FakeObject{{{u"Name", Text(u"B")}}}}, {});
  // The object must not add a line, but it must still be released once, which ExpectCleanRun
  // checks for this row.
  d.queries[kFirmwareQuery].endHandsBackObject = true;  // S_FALSE, count 0, object all the same
  return d;
}

// A new row needs the data, the indicator and the whole expected text. Its name becomes part of
// the test name, so it has to be unique and made of letters, digits or underscores.
std::vector<TextCase> TextCases() {
  const FakeObject nameOnly{{{u"Name", Text(u"N")}}};
  // Two outcomes are easily confused. A null, empty or unreadable property leaves out its line,
  // while an empty string keeps tag and newline, as in "@MA\n". A zero inside a value ends it: the
  // five characters AB, zero, CD give "@NAAB\n", and a value that starts with a zero gives
  // "@VE\n".
  return {
      {"FirmwareQueryFails", FirmwareFails({Disk()}), 0,
       "@DIS\n@MOFabrikam SSD 512GB\n@DSN  FAB123  \n@SI512105932800\n"},
      {"BothQueriesFail", BothFail(), 0, ""},
      {"FirmwareWithoutObjectsThenDisk", FakeInventoryData::Of({}, {Disk()}), 0,
       "@BIO@DIS\n@MOFabrikam SSD 512GB\n@DSN  FAB123  \n@SI512105932800\n"},
      {"FirmwareWithoutObjectsNoDisks", FakeInventoryData::Of({}, {}), 0, "@BIO"},
      {"FirmwareWithoutEnumerator", FirmwareWithoutEnumerator(), 0,
       "@BIO@DIS\n@MOFabrikam SSD 512GB\n@DSN  FAB123  \n@SI512105932800\n"},
      {"DisksWithoutEnumerator", DisksWithoutEnumerator(), 0, "@BIO@NAB\n"},
      {"TwoFirmwareObjects",
       FakeInventoryData::Of({FakeObject{{{u"Name", Text(u"One")}, {u"Version", Text(u"1")}}},
                              FakeObject{{{u"Name", Text(u"Two")}, {u"SerialNumber", Text(u"2")}}}},
                             {}),
       0, "@BIO@NAOne\n@VE1\n@NATwo\n@SN2\n"},
      {"DiskWithoutProperties", FakeInventoryData::Of({}, {FakeObject{}, Disk()}), 0,
       "@BIO@DIS\n@DIS\n@MOFabrikam SSD 512GB\n@DSN  FAB123  \n@SI512105932800\n"},
      {"AllPropertiesAbsentInEveryWay",
       FakeInventoryData::Of({FakeObject{{{u"Name", Null()},
                                          {u"Manufacturer", EmptyValue()},
                                          {u"BuildNumber", GetFails()},
                                          {u"SerialNumber", GetFails(kEFail)}}}},
                             {FakeObject{{{u"Model", Null()}, {u"SerialNumber", EmptyValue()}, {u"Size", Null()}}}}),
       0, "@BIO@DIS\n"},
      {"NonzeroIndicatorLeavesOutSizeOnly", FakeInventoryData::Of({nameOnly}, {Disk(), Disk()}), 7,
       "@BIO@NAN\n@DIS\n@MOFabrikam SSD 512GB\n@DSN  FAB123  \n@DIS\n@MOFabrikam SSD 512GB\n@DSN  FAB123  \n"},
      {"ValuesAreNeitherTrimmedNorEscaped",
       FakeInventoryData::Of({FakeObject{{{u"Name", Text(u" lead and trail ")},
                                          {u"Manufacturer", Text(u"two\nlines")},
                                          {u"BuildNumber", Text(u"@NAfake")},
                                          {u"SerialNumber", Text(u"\"quoted\"\t\\")}}}},
                             {}),
       0, "@BIO@NA lead and trail \n@MAtwo\nlines\n@BN@NAfake\n@SN\"quoted\"\t\\\n"},
      {"EmbeddedZeroEndsTheValue",
       FakeInventoryData::Of(
           {FakeObject{{{u"Name", Text(std::u16string(u"AB\0CD", 5))}, {u"Version", Text(std::u16string(u"\0X", 2))}}}},
           {}),
       0, "@BIO@NAAB\n@VE\n"},
      {"EmptyStringKeepsTagAndNewline",
       FakeInventoryData::Of({FakeObject{{{u"Manufacturer", Text(u"")}}}}, {FakeObject{{{u"Model", Text(u"")}}}}), 0,
       "@BIO@MA\n@DIS\n@MO\n"},
      {"NonStringValueConvertedToText",
       FakeInventoryData::Of({FakeObject{{{u"BuildNumber", NonString(u"42")}}}},
                             {FakeObject{{{u"Size", NonString(u"0")}}}}),
       0, "@BIO@BN42\n@DIS\n@SI0\n"},
      {"NonAsciiBecomesNarrowText",
       FakeInventoryData::Of({FakeObject{{{u"Manufacturer", Text(u"Caf\u00e9 \u20ac\U0001F600")}}}}, {}), 0,
       "@BIO@MACaf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80\n"},
      {"FailedFetchEndsEnumerationKeepingLines", FetchFailsAfterFirstDisk(), 0, "@BIO@DIS\n@MOA\n"},
      {"EndWithObjectHandedBack", FetchEndsWithObjectHandedBack(), 0, "@BIO@NAB\n"},
  };
}

class InventoryTextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(InventoryTextCases, ComposesTheExpectedText) {
  FakeInventorySource source(GetParam().data);
  const Collected run = Collect(source, GetParam().indicator);
  // True is expected in each row, even where both queries fail and the text is empty. A caller
  // cannot tell from the result whether any hardware was listed.
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.text, GetParam().expected) << source.log().Dump();
  ExpectCleanRun(source);
}

INSTANTIATE_TEST_SUITE_P(Rules, InventoryTextCases, ::testing::ValuesIn(TextCases()),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(InventoryText, NonzeroIndicatorNeverReadsSize) {
  FakeInventorySource source(FakeInventoryData::Of({Firmware()}, {Disk(), Disk()}));
  Collect(source, 1);
  EXPECT_EQ(source.log().Count("Get disk#0.Size"), 0u);
  EXPECT_EQ(source.log().Count("Get disk#1.Size"), 0u);
  // Two disks with two properties each, Model and SerialNumber, make four reads. This also shows
  // that leaving out the size does not cut the rest short.
  EXPECT_EQ(source.log().Count("Get disk#"), 4u);
}

// Composing puts no limit on the length, so whoever stores the text in the fixed field has to deal
// with the excess.
TEST(InventoryText, ComposesATextLongerThanTheRecordFieldWhole) {
  const std::u16string longModel(9000, u'M');
  FakeInventorySource source(FakeInventoryData::Of({}, {FakeObject{{{u"Model", Text(longModel)}}}}));
  const Collected run = Collect(source);
  // The parts are "@BIO", "@DIS" with its newline, "@MO", the model and the final newline: 4 + 5 +
  // 3 + 9000 + 1 = 9013.
  EXPECT_EQ(run.text.size(), 4u + 5u + 3u + 9000u + 1u);
  EXPECT_EQ(run.text, "@BIO@DIS\n@MO" + std::string(9000, 'M') + "\n");
}

// Locator and connection failures: false, empty text, and whatever came back
// released locator first.
struct SetupFailureCase {
  const char* name;
  HResult createLocator;
  // A failing call may still hand back an object. The flag sets up that case, in which the object
  // has to be released although it is not used.
  bool locatorOnFailure;
  HResult connect;
  bool connectionOnFailure;
  std::vector<std::string> releases;
};

class InventorySetupFailures : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(InventorySetupFailures, ReturnFalseWithEmptyTextAndReleaseWhatCameBack) {
  const SetupFailureCase& c = GetParam();
  // Both queries would deliver objects, so an empty text can only come from the failed setup.
  FakeInventoryData data = FakeInventoryData::Of({Firmware()}, {Disk()});
  data.createLocator = c.createLocator;
  data.locatorOnFailure = c.locatorOnFailure;
  data.connect = c.connect;
  data.connectionOnFailure = c.connectionOnFailure;
  FakeInventorySource source(data);
  std::string text;
  EXPECT_FALSE(testing::CollectOverProtocol(source, 0, text));
  EXPECT_EQ(text, "");
  EXPECT_THAT(source.log().Matching("Release"), ::testing::ElementsAreArray(c.releases));
  // Nothing after the connection may be attempted: no query is sent and no value holder is made.
  EXPECT_EQ(source.log().Count("ExecQuery"), 0u);
  EXPECT_EQ(source.log().Count("MakeValueHolder"), 0u);
  ExpectCleanRun(source);
}

// With both objects in hand the locator goes first here, while a run that connected releases the
// connection before the locator. The expected lists depend on this difference.
INSTANTIATE_TEST_SUITE_P(
    Setup, InventorySetupFailures,
    ::testing::Values(
        SetupFailureCase{"LocatorFailsEmptyHanded", testing::kCoNotInitialized, false, kSOk, false, {}},
        SetupFailureCase{
            "LocatorFailsHandingOneBack", testing::kCoNotInitialized, true, kSOk, false, {"Release locator"}},
        SetupFailureCase{"ConnectFailsEmptyHanded", kSOk, false, kEFail, false, {"Release locator"}},
        SetupFailureCase{
            "ConnectFailsHandingOneBack", kSOk, false, kEFail, true, {"Release locator", "Release connection"}}),
    [](const ::testing::TestParamInfo<SetupFailureCase>& info) { return info.param.name; });

// Errors raised while a value is converted end the step; every object held
// is released exactly once on the way out, innermost first.
struct ErrorCase {
  const char* name;
  FakeInventoryData data;
  HResult expected;
  // The list also shows how far the run came, since an object that was not obtained does not
  // appear in it.
  std::vector<std::string> releases;
};

std::vector<ErrorCase> ErrorCases() {
  std::vector<ErrorCase> cases;
  {
    FakeObject disk = Disk();
    // Only the first of the two disks is spoiled. The second has no release in the expected list,
    // because the run ends before it is fetched.
    disk.properties[u"Size"] = Unconvertible(testing::kDispTypeMismatch);
    cases.push_back({"DiskValueConversionFails",
                     FakeInventoryData::Of({Firmware()}, {disk, Disk()}),
                     testing::kDispTypeMismatch,
                     {"Release bios#0", "Release disk#0", "Release holder", "Release enum:disk", "Release enum:bios",
                      "Release connection", "Release locator"}});
  }
  {
    FakeInventoryData d = FakeInventoryData::Of({Firmware()}, {Disk()});
    // The failure is tied to the manufacturer, the second property read, so a name has already
    // been converted when the error comes.
    d.narrowFailsOn = u"Contoso Ltd.";
    cases.push_back(
        {"FirmwareNarrowConversionFails",
         d,
         testing::kNoUnicodeTranslation,
         {"Release bios#0", "Release holder", "Release enum:bios", "Release connection", "Release locator"}});
  }
  {
    // A lone surrogate cannot be represented in the narrow encoding.
    FakeObject fw{{{u"Name", Text(std::u16string(1, static_cast<char16_t>(0xD800)))}}};
    // The disk enumerator is missing from the releases, as the error arises before the disks are
    // queried.
    cases.push_back(
        {"UnrepresentableText",
         FakeInventoryData::Of({fw}, {}),
         testing::kNoUnicodeTranslation,
         {"Release bios#0", "Release holder", "Release enum:bios", "Release connection", "Release locator"}});
  }
  {
    FakeInventoryData d = FakeInventoryData::Of({Firmware()}, {Disk()});
    // The firmware object has been read and released by now, but its enumerator is still held and
    // has to be let go while the error passes.
    d.queries[kDiskQuery].throwsOutOfMemory = true;
    cases.push_back(
        {"QueryStringsCannotBeMade",
         d,
         kEOutOfMemory,
         {"Release bios#0", "Release holder", "Release enum:bios", "Release connection", "Release locator"}});
  }
  return cases;
}

class InventoryErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InventoryErrors, PropagateAfterReleasingEveryObjectOnce) {
  FakeInventorySource source(GetParam().data);
  std::string text;
  // A try block is used because the code inside the exception is checked too. ADD_FAILURE covers
  // the case where the call returns normally and the catch is skipped.
  try {
    testing::CollectOverProtocol(source, 0, text);
    ADD_FAILURE() << "no error raised";
  } catch (const InventoryError& e) {
    EXPECT_EQ(e.code(), GetParam().expected);
  }
  // The log is read after the exception was caught, when unwinding has already released what the
  // run held.
  EXPECT_THAT(source.log().Matching("Release"), ::testing::ElementsAreArray(GetParam().releases))
      << source.log().Dump();
  ExpectCleanRun(source);
}

INSTANTIATE_TEST_SUITE_P(Conversion, InventoryErrors, ::testing::ValuesIn(ErrorCases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// The facts the protocol gathers when a value cannot be converted: the value
// itself, nothing after it, and no further call; the composer then fails
// where the value stands.
TEST(InventoryProtocol, StopsAtTheFirstUnconvertibleValue) {
  FakeObject disk = Disk();
  disk.properties[u"SerialNumber"] = Unconvertible(testing::kDispTypeMismatch);
  FakeInventorySource source(FakeInventoryData::Of({Firmware()}, {disk, Disk()}));
  // Reading does not throw for a bad value. It stores the error in the value and returns what it
  // has, and the exception comes later from CollectInventoryText.
  const InventoryFacts facts = ReadInventoryFacts(source, true);
  EXPECT_TRUE(facts.connected);
  EXPECT_TRUE(facts.firmwareQueried);
  EXPECT_TRUE(facts.disksQueried);
  ASSERT_EQ(facts.firmware.size(), 1u);
  ASSERT_EQ(facts.disks.size(), 1u);
  EXPECT_EQ(facts.disks[0].model.kind, InventoryValue::Kind::Text);
  EXPECT_EQ(facts.disks[0].serialNumber.kind, InventoryValue::Kind::Unconvertible);
  EXPECT_EQ(facts.disks[0].serialNumber.error, testing::kDispTypeMismatch);
  // Absent is also the state of a value that was not reached. It does not prove that the disk
  // lacks a size.
  EXPECT_EQ(facts.disks[0].size.kind, InventoryValue::Kind::Absent);
  EXPECT_EQ(source.log().Count("Get disk#0.Size"), 0u);
  // A single Next call shows that the second disk was not even asked for.
  EXPECT_EQ(source.log().Count("Next enum:disk"), 1u);
  ExpectCleanRun(source);

  std::string text;
  try {
    CollectInventoryText(facts, 0, text);
    ADD_FAILURE() << "no error raised";
  } catch (const InventoryError& e) {
    EXPECT_EQ(e.code(), testing::kDispTypeMismatch);
  }
}

// Each kind of value, as the composer writes it.
TEST(InventoryComposer, WritesEachKindOfValue) {
  InventoryFacts facts;
  facts.connected = true;
  facts.firmwareQueried = true;
  // The facts are filled by hand, without a source, so value kinds can be combined freely and the
  // composer is tested alone.
  FirmwareObject& bios = facts.firmware.emplace_back();
  bios.name = InventoryValue::Of("N");
  bios.manufacturer = InventoryValue::Null();
  bios.buildNumber = InventoryValue::Empty();
  // An empty text still gives "@SN\n", whereas the Null and Empty values above give no line at
  // all.
  bios.serialNumber = InventoryValue::Of("");
  // The length of 3 is needed to carry the zero into the string. The composer stops there and
  // writes "@VEV\n".
  bios.version = InventoryValue::Of(std::string("V\0W", 3));
  // This reference is used again after the first composition, so adding another disk in between
  // could leave it dangling. Its serial number is left unset and therefore produces no line.
  DiskObject& disk = facts.disks.emplace_back();
  disk.model = InventoryValue::Of("M");
  disk.size = InventoryValue::Of("1");
  std::string text;
  ASSERT_TRUE(CollectInventoryText(facts, 0, text));
  EXPECT_EQ(text, "@BIO@NAN\n@SN\n@VEV\n@DIS\n@MOM\n@SI1\n");

  // On a virtual machine the size is left out, whatever it holds.
  disk.size = InventoryValue::Failing(testing::kDispTypeMismatch);
  // Clearing the text first makes sure that the next comparison sees only what the next call
  // wrote.
  text.clear();
  // The size now holds an error that would be raised if it were looked at, so returning true
  // proves that the composer skips it for an indicator of 3.
  ASSERT_TRUE(CollectInventoryText(facts, 3, text));
  EXPECT_EQ(text, "@BIO@NAN\n@SN\n@VEV\n@DIS\n@MOM\n");

  // Not connected: false and no text, whatever else the facts hold.
  facts.connected = false;
  text.clear();
  EXPECT_FALSE(CollectInventoryText(facts, 0, text));
  EXPECT_EQ(text, "");
}

// A source whose holder runs out of memory while converting: std::bad_alloc
// leaves the step the same way.
class OutOfMemorySource final : public InventorySource {
 public:
  // Only a reference is kept, so the inner source has to outlive this one.
  explicit OutOfMemorySource(FakeInventorySource& inner) : inner_(inner) {}
  // Objects come from the inner source, so their releases are recorded in its log, where the test
  // reads them.
  HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) override { return inner_.CreateLocator(locator); }
  std::unique_ptr<PropertyValue> MakeValueHolder() override { return inner_.MakeValueHolder(); }
  std::string WideToNarrow(std::u16string_view) override { throw std::bad_alloc(); }

 private:
  FakeInventorySource& inner_;
};

TEST(InventoryText, OutOfMemoryPropagatesAfterReleasingEverything) {
  // There are no firmware objects, so the first value to be converted, and the one that throws, is
  // the model of the disk.
  FakeInventorySource fake(FakeInventoryData::Of({}, {Disk()}));
  OutOfMemorySource source(fake);
  std::string text;
  // The exception has to arrive as std::bad_alloc itself. That differs from a query whose strings
  // cannot be made, which is reported as an InventoryError with kEOutOfMemory.
  EXPECT_THROW(testing::CollectOverProtocol(source, 0, text), std::bad_alloc);
  EXPECT_THAT(fake.log().Matching("Release"),
              ElementsAre("Release disk#0", "Release holder", "Release enum:disk", "Release enum:bios",
                          "Release connection", "Release locator"));
  ExpectCleanRun(fake);
}

}  // namespace
}  // namespace machprint
