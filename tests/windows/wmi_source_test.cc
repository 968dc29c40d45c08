// The WMI inventory source against the system's own WMI service: the text it
// composes, the COM references it takes and gives back, and its value
// conversions.
#include "collectors/windows/windows_headers.h"

#include <oleauto.h>
#include <wbemcli.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collectors/collectors.h"
#include "collectors/inventory_format.h"
#include "collectors/windows/scoped_com.h"
#include "collectors/windows/wmi_inventory_source.h"
#include "windows/com_test_support.h"

namespace machprint::win {
namespace {

using testing::ComApartmentTest;

// Equality over both members lets the tests compare whole vectors of entries at once, order
// included.
struct Entry {
  std::string tag;
  std::string value;
  bool operator==(const Entry&) const = default;
};
// Lets a failed EXPECT_EQ print entries as tag|value instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& entry) { return out << entry.tag << "|" << entry.value; }

// The firmware entries form one flat list, while each disk keeps a list of its own. A line that
// moved from one disk to the next would therefore show up as a difference.
struct ParsedText {
  bool firmwareMarker = false;
  std::vector<Entry> firmware;
  std::vector<std::vector<Entry>> disks;
};

// Splits the tagged text back into its markers and entries with the
// format's own splitter; fails the test on anything that is not one of them
// (an untagged line, a value running over several lines, a missing newline,
// bytes outside every section).
ParsedText Parse(const std::string& text) {
  const InventoryLayout layout = SplitInventoryText(text);
  ParsedText parsed;
  parsed.firmwareMarker = layout.hasFirmware;
  // covered adds up the markers and section texts the splitter accounted for, to be held against
  // the full length at the end.
  std::size_t covered = layout.hasFirmware ? kFirmwareMarker.size() : 0;
  const auto take = [&text, &covered](const InventorySection& section, std::vector<Entry>& out) {
    covered += section.text.size();
    for (const InventoryEntry& entry : section.entries) {
      // The empty-tag test comes first, so the later ones look only at tagged lines. A bad entry
      // is reported and still added, so the comparison that follows shows it in its place.
      if (entry.tag.empty() || entry.line.back() != '\n' || entry.value.find('\n') != std::string_view::npos) {
        ADD_FAILURE() << "not one tagged line: \"" << entry.line << "\" in:\n" << text;
      }
      out.push_back(Entry{std::string(entry.tag), std::string(entry.value)});
    }
  };
  take(layout.firmware, parsed.firmware);
  for (const InventorySection& disk : layout.disks) {
    covered += kDiskMarker.size();
    // emplace_back returns a reference to the new list. It stays valid during the call because
    // take adds to that list and not to parsed.disks.
    take(disk, parsed.disks.emplace_back());
  }
  // If the splitter skipped even one byte, the sum would fall short of the text's length, although
  // every entry it did return looked right.
  EXPECT_EQ(covered, text.size()) << "bytes outside every section in:\n" << text;
  return parsed;
}

// Reads the same classes through the ordinary (not the administrative)
// locator, so the expected lines come from a path of their own.
// CLSID_WbemLocator {4590F811-1D3A-11D0-891F-00AA004B2E24}
constexpr GUID kClsidWbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

using Properties = std::map<std::string, std::optional<std::u16string>>;

// Returns one map per WMI object, in the order the enumerator delivers them. A failed locator or
// connection is reported here and gives an empty list.
std::vector<Properties> ReadDirect(const wchar_t* query, const std::vector<const wchar_t*>& names) {
  std::vector<Properties> objects;
  ScopedComPtr<IWbemLocator> locator;
  HRESULT hr =
      CoCreateInstance(kClsidWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.ReceiveVoid());
  if (FAILED(hr)) {
    ADD_FAILURE() << "locator " << std::hex << hr;
    return objects;
  }
  ScopedBstr nameSpace(L"root\\cimv2");
  ScopedComPtr<IWbemServices> services;
  hr = locator->ConnectServer(nameSpace.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Receive());
  if (FAILED(hr)) {
    ADD_FAILURE() << "connect " << std::hex << hr;
    return objects;
  }
  ScopedBstr language(L"WQL");
  ScopedBstr text(query);
  ScopedComPtr<IEnumWbemClassObject> enumerator;
  hr = services->ExecQuery(language.Get(), text.Get(), WBEM_FLAG_FORWARD_ONLY, nullptr, enumerator.Receive());
  // A refused query isn't reported here. It shows as an empty list, which the caller's
  // ASSERT_FALSE on its collected results turns into a failure.
  if (FAILED(hr) || !enumerator) return objects;
  for (;;) {
    ScopedComPtr<IWbemClassObject> object;
    ULONG count = 0;
    hr = enumerator->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.Receive(), &count);
    // The end of the enumeration is a success code, WBEM_S_FALSE, with a count of 0. Testing
    // FAILED alone would never leave the loop.
    if (FAILED(hr) || count != 1) break;
    Properties properties;
    for (const wchar_t* name : names) {
      ScopedVariant value;
      std::string key;
      // The narrowing cast is exact only for ASCII, so the property names passed in must be plain
      // ASCII.
      for (const wchar_t* c = name; *c; ++c) key.push_back(static_cast<char>(*c));
      // A property that is missing, empty or null becomes nullopt. An empty string is different:
      // it stays a value, and ExpectedEntries makes an entry with an empty value from it.
      if (FAILED(object->Get(name, 0, value.Receive(), nullptr, nullptr)) || value.Type() == VT_EMPTY ||
          value.Type() == VT_NULL) {
        properties[key] = std::nullopt;
      } else {
        // The conversion itself is checked against fixed values by VariantTextTest further down.
        properties[key] = VariantToWideText(value.Get());
      }
    }
    objects.push_back(std::move(properties));
  }
  return objects;
}

// The order of nameTags sets the order of the expected lines, so it has to match the order in
// which the source's text lists them. Each name must also have been requested from ReadDirect,
// because at() throws on a missing key.
std::vector<Entry> ExpectedEntries(WmiInventorySource& source, const Properties& properties,
                                   const std::vector<std::pair<const char*, const char*>>& nameTags) {
  std::vector<Entry> entries;
  for (const auto& [name, tag] : nameTags) {
    const auto& value = properties.at(name);
    // No value, no entry: an object without a BuildNumber yields no @BN line rather than an empty
    // one.
    if (value) entries.push_back({tag, source.WideToNarrow(*value)});
  }
  return entries;
}

// Joins the COM apartment, which the WMI calls need, with the indicator byte as the test
// parameter.
class WmiInventoryTextTest : public ComApartmentTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(WmiInventoryTextTest, ComposesFirmwareAndDiskLinesAsWmiReportsThem) {
  const std::uint8_t indicator = GetParam();
  WmiInventorySource source;
  std::string text;
  // Both arguments must agree: indicator 0 goes with true and expects disk sizes in the text,
  // indicator 1 goes with false and expects none.
  ASSERT_TRUE(CollectInventoryText(ReadInventoryFacts(source, indicator == 0), indicator, text));

  const ParsedText parsed = Parse(text);
  EXPECT_TRUE(parsed.firmwareMarker) << text;
  EXPECT_EQ(text.compare(0, 4, "@BIO"), 0);

  const std::vector<std::pair<const char*, const char*>> firmwareTags = {
      {"Name", "@NA"}, {"Manufacturer", "@MA"}, {"BuildNumber", "@BN"}, {"SerialNumber", "@SN"}, {"Version", "@VE"}};
  // A disk's serial number has the tag @DSN, the firmware's has @SN, although both come from a
  // property called SerialNumber.
  std::vector<std::pair<const char*, const char*>> diskTags = {{"Model", "@MO"}, {"SerialNumber", "@DSN"}};
  if (indicator == 0) diskTags.push_back({"Size", "@SI"});

  std::vector<Entry> firmware;
  for (const Properties& object : ReadDirect(L"Select * from Win32_BIOS",
                                             {L"Name", L"Manufacturer", L"BuildNumber", L"SerialNumber", L"Version"})) {
    // Entries of all firmware objects go into one list, because the text has a single firmware
    // section.
    for (Entry& entry : ExpectedEntries(source, object, firmwareTags)) firmware.push_back(entry);
  }
  ASSERT_FALSE(firmware.empty()) << "WMI reported no firmware object";
  EXPECT_EQ(parsed.firmware, firmware);
  // The firmware here reports no build number: no tag stands without a value.
  EXPECT_EQ(text.find("@BN"), std::string::npos) << text;

  std::vector<std::vector<Entry>> disks;
  // Results are compared by position, so this query must select the same disks in the same order
  // as the source does. A change to the source's filter has to be repeated here.
  for (const Properties& object : ReadDirect(L"Select * from Win32_DiskDrive where InterfaceType <> \"USB\" and "
                                             L"MediaType <> \"Removable Media\"",
                                             {L"Model", L"SerialNumber", L"Size"})) {
    disks.push_back(ExpectedEntries(source, object, diskTags));
  }
  ASSERT_FALSE(disks.empty()) << "WMI reported no fixed disk";
  EXPECT_EQ(parsed.disks, disks);
  for (const auto& disk : parsed.disks) {
    bool sized = false;
    for (const Entry& entry : disk) {
      if (entry.tag != "@SI") continue;
      sized = true;
      // The digit check alone would accept an empty value, since find_first_not_of returns npos
      // for it.
      EXPECT_FALSE(entry.value.empty());
      EXPECT_EQ(entry.value.find_first_not_of("0123456789"), std::string::npos) << entry.value;
    }
    // Works both ways: with indicator 0 every disk must have a size, with indicator 1 none may.
    EXPECT_EQ(sized, indicator == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Indicator, WmiInventoryTextTest, ::testing::Values(0, 1));

// Records every reference the source receives and every release of it.
class ReferenceLedger final : public ComLifetimeObserver {
 public:
  // One record per receipt, not per address: a freed object's address may be used again for a
  // later one. While releases is 0 the reference counts as held.
  struct Record {
    // Kept only to recognise the object again. The ledger owns no reference, so after Obtained
    // returns the pointer may be compared but not used.
    IUnknown* object;
    std::string kind;
    ULONG countOnReceipt;
    int releases = 0;
    // Starts at the largest value, so a reference that was never released can't pass the check for
    // a final count of 0.
    ULONG countAfterRelease = ~0UL;
  };

  void Obtained(IUnknown* object, const char* kind) override {
    // AddRef and Release report the count they leave: one above and back to
    // the count the source now holds.
    const ULONG raised = object->AddRef();
    // This Release must balance the AddRef above. Without it the ledger would keep the object
    // alive and spoil the counts it is there to check.
    const ULONG restored = object->Release();
    EXPECT_EQ(raised, restored + 1);
    for (const Record& record : records_) {
      EXPECT_FALSE(record.object == object && record.releases == 0) << kind << " received again while still held";
    }
    records_.push_back({object, kind, restored});
  }

  void Released(IUnknown* object, const char* kind, unsigned long remaining) override {
    // Searches from the newest record back and skips those already released, so an address that
    // was used twice is matched to the receipt still held.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->object != object || it->releases != 0) continue;
      ++it->releases;
      it->countAfterRelease = remaining;
      return;
    }
    // Reached for an object the ledger never saw and also for a second release of the same
    // reference, since its record no longer has releases at 0.
    ADD_FAILURE() << kind << " released that was not held";
  }

  const std::vector<Record>& records() const { return records_; }
  int Count(const std::string& kind) const {
    int n = 0;
    for (const Record& record : records_) n += record.kind == kind;
    return n;
  }

 private:
  std::vector<Record> records_;
};

class WmiReferenceTest : public ComApartmentTest {};

TEST_F(WmiReferenceTest, EveryReferenceIsReleasedExactlyOnceAndLastReleaseFreesTheObject) {
  ReferenceLedger ledger;
  {
    // The inner block ends the source before the counts are read, so references it holds until
    // destruction are included. The ledger is declared outside because the source reports to it up
    // to that moment.
    WmiInventorySource source(&ledger);
    std::string text;
    ASSERT_TRUE(CollectInventoryText(ReadInventoryFacts(source, true), 0, text));
    ASSERT_FALSE(text.empty());
  }
  EXPECT_EQ(ledger.Count("locator"), 1);
  EXPECT_EQ(ledger.Count("connection"), 1);
  // One enumerator for each of the two queries, firmware and disks.
  EXPECT_EQ(ledger.Count("enumerator"), 2);
  EXPECT_GE(ledger.Count("object"), 2);  // at least one firmware object and one disk
  for (const auto& record : ledger.records()) {
    EXPECT_EQ(record.releases, 1) << record.kind;
    // A remaining count of 0 shows that the source held the last reference. Anything higher would
    // mean that an AddRef somewhere had no matching Release.
    EXPECT_EQ(record.countAfterRelease, 0u) << record.kind << " still referenced after its release";
  }
}

TEST_F(WmiReferenceTest, ThreadOutsideComGetsNoLocatorAndHoldsNothing) {
  ReferenceLedger ledger;
  // Starts as true, so the false expected below can come only from the thread.
  bool connected = true;
  std::string text;
  // COM membership belongs to a thread, so the fixture's apartment doesn't cover this one. That
  // holds only while no thread of the process is in the multithreaded apartment, because COM would
  // then count this thread as part of it.
  std::thread([&] {
    WmiInventorySource source(&ledger);
    connected = CollectInventoryText(ReadInventoryFacts(source, true), 0, text);
  }).join();
  EXPECT_FALSE(connected);
  EXPECT_TRUE(text.empty());
  // Passes with an empty ledger too; what matters is that anything received before the failure was
  // given back.
  for (const auto& record : ledger.records()) EXPECT_EQ(record.releases, 1) << record.kind;
}

// --- Value conversions -------------------------------------------------

struct VariantCase {
  const char* name;
  void (*make)(VARIANT& value);
  std::u16string expected;
};

class VariantTextTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VariantTextTest, ConvertsToTextUpToTheFirstZero) {
  ScopedVariant value;
  // The case fills the variant in place, so each one must set the type tag together with the
  // member that belongs to it.
  GetParam().make(*value.Receive());
  EXPECT_EQ(VariantToWideText(value.Get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VariantTextTest,
                         ::testing::Values(VariantCase{"String",
                                                       [](VARIANT& v) {
                                                         V_VT(&v) = VT_BSTR;
                                                         V_BSTR(&v) = SysAllocString(L" Spaced @ value ");
                                                       },
                                                       u" Spaced @ value "},
                                           VariantCase{"EmptyString",
                                                       [](VARIANT& v) {
                                                         V_VT(&v) = VT_BSTR;
                                                         V_BSTR(&v) = SysAllocString(L"");
                                                       },
                                                       u""},
                                           VariantCase{"NullString",
                                                       [](VARIANT& v) {
                                                         V_VT(&v) = VT_BSTR;
                                                         // By COM convention a null BSTR is an empty string,
                                                         // so it must convert to empty text and not raise an
                                                         // error.
                                                         V_BSTR(&v) = nullptr;
                                                       },
                                                       u""},
                                           VariantCase{"EmbeddedZero",
                                                       [](VARIANT& v) {
                                                         V_VT(&v) = VT_BSTR;
                                                         // SysAllocString would stop at the zero. The
                                                         // explicit length of 5 keeps a, b, zero, c, d in the
                                                         // BSTR, and the conversion must then cut it to "ab".
                                                         V_BSTR(&v) = SysAllocStringLen(L"ab\0cd", 5);
                                                       },
                                                       u"ab"},
                                           VariantCase{"SignedInteger",
                                                       [](VARIANT& v) {
                                                         V_VT(&v) = VT_I4;
                                                         V_I4(&v) = -42;
                                                       },
                                                       u"-42"},
                                           VariantCase{"UnsignedSixtyFourBits",
                                                       [](VARIANT& v) {
                                                         V_VT(&v) = VT_UI8;
                                                         // Larger than 32 bits can hold: cut to its low 32
                                                         // bits it would read 2657443840, so the case shows
                                                         // that the full width survives.
                                                         V_UI8(&v) = 256060514304ULL;
                                                       },
                                                       u"256060514304"}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and, with limits, underscores.
                           return std::string(info.param.name);
                         });

struct FailingVariantCase {
  const char* name;
  void (*make)(VARIANT& value);
};

class VariantTextFailureTest : public ::testing::TestWithParam<FailingVariantCase> {};

TEST_P(VariantTextFailureTest, RaisesTheConversionResult) {
  ScopedVariant value;
  GetParam().make(*value.Receive());
  // Only InventoryError is caught. Any other exception type leaves the test body and fails the
  // test.
  try {
    VariantToWideText(value.Get());
    FAIL() << "no error raised";
  } catch (const InventoryError& error) {
    // Failure HRESULTs have the top bit set and are negative as signed numbers:
    // DISP_E_TYPEMISMATCH, 0x80020005, is -2147352571. A success code raised as an error would
    // fail here.
    EXPECT_LT(error.code(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VariantTextFailureTest,
                         ::testing::Values(FailingVariantCase{"NullInterface",
                                                              [](VARIANT& v) {
                                                                V_VT(&v) = VT_UNKNOWN;
                                                                // With a null interface there is no object to ask
                                                                // for a default value, so no text can be made.
                                                                V_UNKNOWN(&v) = nullptr;
                                                              }},
                                           FailingVariantCase{"Array",
                                                              [](VARIANT& v) {
                                                                V_VT(&v) = VT_ARRAY | VT_I4;
                                                                // A real array of two elements, so the failure comes
                                                                // from the type having no single text form and not
                                                                // from a null pointer.
                                                                V_ARRAY(&v) = SafeArrayCreateVector(VT_I4, 0, 2);
                                                              }}),
                         [](const ::testing::TestParamInfo<FailingVariantCase>& info) {
                           return std::string(info.param.name);
                         });

struct NarrowCase {
  const char* name;
  std::u16string wide;
  std::string narrow;
  UINT codePage;  // 0: any
};

class WideToNarrowTest : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(WideToNarrowTest, ConvertsToTheAnsiCodePage) {
  const NarrowCase& c = GetParam();
  // What the accented characters turn into depends on the system's ANSI code page, so those cases
  // run only where it is 1252. A case with 0 runs everywhere.
  if (c.codePage != 0 && GetACP() != c.codePage) GTEST_SKIP() << "ANSI code page is " << GetACP();
  // This fixture enters no COM apartment, so the source must be constructible and able to convert
  // text without one.
  WmiInventorySource source;
  EXPECT_EQ(source.WideToNarrow(c.wide), c.narrow);
}

// In code page 1252 U+00E9 becomes the single byte E9. U+4E2D has no place there and becomes a
// question mark: the conversion loses the character instead of failing.
INSTANTIATE_TEST_SUITE_P(Texts, WideToNarrowTest,
                         ::testing::Values(NarrowCase{"Empty", u"", "", 0},
                                           NarrowCase{"Ascii", u"@NAWine BIOS\n", "@NAWine BIOS\n", 0},
                                           NarrowCase{"StopsAtZero", std::u16string(u"ab\0cd", 5), "ab", 0},
                                           NarrowCase{"WesternEuropean", u"Caf\u00e9 \u00a9", "Caf\xe9 \xa9", 1252},
                                           NarrowCase{"NotInCodePage", u"\u4e2d", "?", 1252}),
                         [](const ::testing::TestParamInfo<NarrowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace machprint::win
