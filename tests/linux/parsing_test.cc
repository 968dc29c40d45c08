// The pure helpers of the Linux sources: what they make of the bytes the
// kernel shows, including the malformed ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "collectors/linux/linux_inventory_source.h"
#include "collectors/linux/sysfs_parsing.h"
#include "collectors/linux/utf8.h"

namespace machprint {
namespace {

using namespace std::string_literals;

// Runs of digits compare by their numeric value, so nvme2n1 comes before nvme10n1, where a
// bytewise sort would put it after. Letters still compare as text: sdaa sorts before sdb, although
// the kernel hands out the longer name later.
TEST(NaturalOrder, SortsDiskNamesAsPeopleCount) {
  std::vector<std::string> names = {"sdb",     "nvme10n1", "sda",     "vda", "sdaa",
                                    "nvme1n1", "nvme0n1",  "nvme2n1", "sdz", "mmcblk0"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "nvme0n1", "nvme1n1", "nvme2n1", "nvme10n1", "sda", "sdaa",
                                             "sdb", "sdz", "vda"}));
}

// A pair of names and whether the first sorts before the second.
struct LessCase {
  const char* a;
  const char* b;
  bool less;
};

class NaturalLessTable : public ::testing::TestWithParam<LessCase> {};

// std::sort needs a strict ordering, and a comparison that breaks it is undefined behaviour there.
// The reverse is checked only where less is true, since a false result alone does not say that b
// comes before a.
TEST_P(NaturalLessTable, IsAStrictOrder) {
  const LessCase& c = GetParam();
  EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  if (c.less) {
    EXPECT_FALSE(NaturalLess(c.b, c.a)) << "asymmetry";
  }
  EXPECT_FALSE(NaturalLess(c.a, c.a)) << "irreflexive";
}

// The pair around 2^64 differs in the last digit and does not fit 64 bits, so a comparison through
// a 64-bit integer could not tell the two apart. In "x2y" and "x10" the numbers 2 and 10 decide
// before the "y" is looked at. A name that is a prefix of another, the empty one included, comes
// first.
INSTANTIATE_TEST_SUITE_P(Cases, NaturalLessTable,
                         ::testing::Values(LessCase{"nvme9n1", "nvme10n1", true}, LessCase{"nvme0n1", "nvme0n2", true},
                                           LessCase{"sda", "sdb", true}, LessCase{"sdb", "sda", false},
                                           LessCase{"sdaa", "sdb", true}, LessCase{"sd", "sda", true},
                                           LessCase{"a01", "a1", true},  // equal numbers: still ordered
                                           LessCase{"a18446744073709551616", "a18446744073709551617", true},
                                           LessCase{"x2y", "x10", true}, LessCase{"", "a", true}));

// The page is a std::string because it holds zero bytes. An empty serial means a well-formed page
// without one; nullopt means the page was rejected.
struct VpdCase {
  std::string page;
  std::optional<std::string> serial;
};

class VpdPage80Table : public ::testing::TestWithParam<VpdCase> {};

// The page code is in byte 1, the length in bytes 2 and 3 with the high byte first, and the serial
// starts at byte 4. The declared length decides where the serial ends, not the size of the page.
TEST_P(VpdPage80Table, TakesTheDeclaredLengthOnly) { EXPECT_EQ(ParseVpdPage80(GetParam().page), GetParam().serial); }

// The s suffix keeps the zero bytes, at which a plain literal would end when turned into a string.
// Length 0x0a is 10, which counts the blanks on both sides of "ABC 12". The last case declares
// 0x0100, or 256 bytes, so it fails if the high length byte is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, VpdPage80Table,
    ::testing::Values(VpdCase{"\x00\x80\x00\x05WD123"s, "WD123"},
                      VpdCase{"\x00\x80\x00\x03WD123"s, "WD1"},              // trailing bytes beyond the length
                      VpdCase{"\x00\x80\x00\x0a  ABC 12  "s, "  ABC 12  "},  // blanks kept
                      VpdCase{"\x00\x80\x00\x00"s, ""},                      // no serial: empty value
                      VpdCase{"\x00\x80\x00\x06WD123"s, std::nullopt},       // claims more than it holds
                      VpdCase{"\x00\x83\x00\x05WD123"s, std::nullopt},       // another page
                      VpdCase{"\x00\x80\x00"s, std::nullopt},                // short header
                      VpdCase{""s, std::nullopt},
                      VpdCase{"\x00\x80\x01\x00"s + std::string(256, 'S'), std::string(256, 'S')}));

TEST(UdevDatabase, FindsExactKeysOnly) {
  // The last line has no newline, so a value must also be able to end with the record.
  const std::string record =
      "S:disk/by-id/ata-X_1\nE:ID_SERIAL=CT500_2235\nE:ID_SERIAL_SHORT=2235\nE:ID_BUS=ata\nE:EMPTY=\n"
      "I:123\nE:LAST=tail";
  // This key is a prefix of ID_SERIAL_SHORT, so the match has to reach up to the equals sign to
  // tell them apart.
  EXPECT_EQ(FindUdevProperty(record, "ID_SERIAL"), "CT500_2235");
  EXPECT_EQ(FindUdevProperty(record, "ID_SERIAL_SHORT"), "2235");
  EXPECT_EQ(FindUdevProperty(record, "ID_BUS"), "ata");
  // A key with nothing after the equals sign gives an empty value, which is distinct from the
  // nullopt of a missing key.
  EXPECT_EQ(FindUdevProperty(record, "EMPTY"), "");
  EXPECT_EQ(FindUdevProperty(record, "LAST"), "tail");
  EXPECT_EQ(FindUdevProperty(record, "ID_SER"), std::nullopt);
  EXPECT_EQ(FindUdevProperty(record, "disk/by-id/ata-X_1"), std::nullopt);  // S: lines are links
  EXPECT_EQ(FindUdevProperty("", "ID_BUS"), std::nullopt);
}

// A CPU list as text and the number of CPUs in it, or nullopt where the list is malformed or the
// count does not fit 32 bits.
struct CpuListCase {
  const char* list;
  std::optional<std::uint32_t> count;
};

class CpuListTable : public ::testing::TestWithParam<CpuListCase> {};

// Both ends of a range belong to it: "0-3,8,10-11" is 4 + 1 + 2 = 7.
TEST_P(CpuListTable, CountsRanges) { EXPECT_EQ(CountCpuList(GetParam().list), GetParam().count); }

// One trailing newline is optional; a second one, an empty item or a descending range spoils the
// whole list. The limit is on the count: "0-4294967294" and "1-4294967295" both hold 4294967295
// CPUs and fit, while "0-4294967295" holds one more. In the last case the range alone counts 2^64
// - 1 and fits 64 bits; adding the single CPU 0 is what wraps, so the sum needs a check as well as
// each range.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuListTable,
    ::testing::Values(CpuListCase{"0\n", 1}, CpuListCase{"0-3\n", 4}, CpuListCase{"0-3,8,10-11\n", 7},
                      CpuListCase{"0-255", 256}, CpuListCase{"\n", std::nullopt}, CpuListCase{"", std::nullopt},
                      CpuListCase{"3-1\n", std::nullopt}, CpuListCase{"0-\n", std::nullopt},
                      CpuListCase{"0,,1\n", std::nullopt}, CpuListCase{"0-3\n\n", std::nullopt},
                      CpuListCase{"0-4294967296\n", std::nullopt}, CpuListCase{"0-4294967294\n", 4294967295u},
                      CpuListCase{"1-4294967295\n", 4294967295u}, CpuListCase{"0-4294967295\n", std::nullopt},
                      CpuListCase{"0-18446744073709551615\n", std::nullopt},  // 2^64: wraps to 0
                      CpuListCase{"0,1-18446744073709551615\n", std::nullopt}));

// The meminfo text and the expected total in bytes, nullopt if no usable MemTotal line is found.
struct MemCase {
  const char* meminfo;
  std::optional<std::uint64_t> bytes;
};

class MemTotalTable : public ::testing::TestWithParam<MemCase> {};

// The kernel's "kB" is 1024 bytes, so "16 kB" gives 16384.
TEST_P(MemTotalTable, ReadsKibibytes) { EXPECT_EQ(ParseMemTotal(GetParam().meminfo), GetParam().bytes); }

// MemTotal is found on any line, not just the first, and a unit other than kB is refused rather
// than converted. The last value is 2^54, which times 1024 is 2^64, one more than 64 bits can
// hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemTotalTable,
    ::testing::Values(MemCase{"MemTotal:       32562484 kB\nMemFree: 1 kB\n", 32562484ULL * 1024},
                      MemCase{"MemFree:  1 kB\nMemTotal: 8388608 kB\n", 8ULL << 30}, MemCase{"MemTotal: 16 kB", 16384},
                      MemCase{"MemFree: 1 kB\n", std::nullopt}, MemCase{"MemTotal: 16 MB\n", std::nullopt},
                      MemCase{"MemTotal: kB\n", std::nullopt},
                      MemCase{"MemTotal: 18014398509481984 kB\n", std::nullopt}));  // bytes overflow

// With no length expected, bytes stays empty and is not compared.
struct AddressCase {
  const char* text;
  std::optional<std::uint32_t> length;
  std::vector<std::uint8_t> bytes;
};

class HardwareAddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(HardwareAddressTable, ParsesColonHex) {
  std::uint8_t out[8];
  // The filler makes writes visible: 0xEE appears in none of the expected addresses, and a buffer
  // of zeros would hide a stray zero byte.
  std::memset(out, 0xEE, sizeof out);
  const auto length = ParseHardwareAddress(GetParam().text, out, sizeof out);
  // An ASSERT, because the length is used below to build a range over out; a wrong one must end
  // the test first.
  ASSERT_EQ(length, GetParam().length);
  if (length) {
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + *length), GetParam().bytes);
  } else {
    // The whole buffer is compared, so an address that turns bad at its last byte must leave the
    // earlier bytes unwritten too.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), std::vector<std::uint8_t>(8, 0xEE))
        << "a malformed address wrote bytes";
  }
}

// Each byte takes exactly two hex digits of either case, with single colons between them and at
// most one newline after. A lone last digit, as in "8c:16:45:aa:bb:c", is refused and not read as
// 0x0c. Nine bytes do not fit the eight of the buffer and give nullopt, not a shortened address.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareAddressTable,
    ::testing::Values(
        AddressCase{"00:1a:2b:3c:4d:5e\n", 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        AddressCase{"8C:16:45:AA:BB:CC", 6, {0x8C, 0x16, 0x45, 0xAA, 0xBB, 0xCC}},
        AddressCase{"01:02:03:04:05:06:07:08", 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        AddressCase{"01:02:03:04:05:06:07:08:09", std::nullopt, {}},  // over capacity
        AddressCase{"00:1a:2b:3c:4d:5", std::nullopt, {}}, AddressCase{"8c:16:45:aa:bb:c\n", std::nullopt, {}},
        AddressCase{"8c:16:45:aa:bb:c0c", std::nullopt, {}}, AddressCase{"8c:16:45:aa:bb::cc", std::nullopt, {}},
        AddressCase{"8c:16:45:aa:bb:cc:", std::nullopt, {}}, AddressCase{":8c:16:45:aa:bb:cc", std::nullopt, {}},
        AddressCase{"8:c:16:45:aa:bb", std::nullopt, {}}, AddressCase{"00-1a-2b-3c-4d-5e", std::nullopt, {}},
        AddressCase{"0g:1a", std::nullopt, {}}, AddressCase{"00:1a:", std::nullopt, {}},
        AddressCase{"\n", std::nullopt, {}}));

// The kernel's hardware type and the interface type it maps to are separate number spaces: 6 as
// input gives 9, while 6 as a result is wired Ethernet.
struct TypeCase {
  std::uint32_t arphrd;
  bool wireless;
  std::uint32_t type;
};

class InterfaceTypeTable : public ::testing::TestWithParam<TypeCase> {};

TEST_P(InterfaceTypeTable, MapsLinkTypes) {
  EXPECT_EQ(InterfaceTypeFromArphrd(GetParam().arphrd, GetParam().wireless), GetParam().type);
}

// Hardware type 1 is the one that depends on the flag, giving 6 or 71. The types without a mapping
// of their own fall back to 1.
INSTANTIATE_TEST_SUITE_P(Cases, InterfaceTypeTable,
                         ::testing::Values(TypeCase{1, false, 6}, TypeCase{1, true, 71}, TypeCase{6, false, 9},
                                           TypeCase{774, false, 15}, TypeCase{772, false, 24}, TypeCase{512, false, 23},
                                           TypeCase{32, false, 1},     // InfiniBand
                                           TypeCase{776, false, 1},    // sit tunnel
                                           TypeCase{65534, false, 1},  // none (tun)
                                           TypeCase{6, true, 9}));     // the flag only splits Ethernet

struct Utf8Case {
  std::string bytes;
  std::string text;  // the bytes as well-formed UTF-8
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

// A maximal subpart is the longest run of bytes that could still begin a valid sequence, or a
// single byte if there is none. Each becomes one U+FFFD, written here as the bytes EF BF BD.
TEST_P(Utf8Table, ReplacesEachIllFormedSubpartOnce) {
  EXPECT_EQ(ReplaceIllFormedUtf8(GetParam().bytes), GetParam().text);
}

// "\xe2\x82" could begin a three-byte character, so the pair gives one replacement. In
// "\xed\xa0\x80" the second byte is not allowed after 0xED, so no two bytes belong together and
// there are three. The zero byte in the last case passes through; ending a value there is left to
// SysfsValue.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    ::testing::Values(Utf8Case{"Samsung SSD", "Samsung SSD"},
                      Utf8Case{"Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac"},
                      Utf8Case{"\xf0\x9f\x92\xbe", "\xf0\x9f\x92\xbe"},                  // beyond the BMP
                      Utf8Case{"a\xffz", "a\xef\xbf\xbdz"},                              // invalid byte
                      Utf8Case{"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
                      Utf8Case{"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
                      Utf8Case{"\xe2\x82", "\xef\xbf\xbd"},  // truncated: one maximal subpart
                      Utf8Case{"\xe2\x82x", "\xef\xbf\xbdx"},
                      Utf8Case{"\xf4\x90\x80\x80",
                               "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
                      Utf8Case{"a\0b"s, "a\0b"s}));

// A file's bytes as they enter the inventory text. The expected texts were
// recorded from the earlier composition, which took each value through UTF-16
// and back: cut at the first zero character, ill-formed bytes one U+FFFD
// each maximal subpart. The direct form must give the same bytes, or
// identifiers of Linux machines with such values would move.
struct TextCase {
  std::string bytes;
  std::string text;
};

// Goes through SysfsValue, which both cuts at the zero byte and replaces ill-formed bytes, where
// Utf8Table covers the replacement alone.
class SysfsValueTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(SysfsValueTable, GivesTheBytesOfTheEarlierRoundTrip) {
  const InventoryValue value = SysfsValue(GetParam().bytes);
  // Text is expected for empty results too: an empty value is not a null one.
  EXPECT_EQ(value.kind, InventoryValue::Kind::Text);
  EXPECT_EQ(value.text, GetParam().text);
}

// Many cases sit on both sides of a limit: "\xe0\x9f\xbf" is overlong while "\xe0\xa0\x80" is the
// first valid three-byte form, and "\xf4\x8f\xbf\xbf" is the last code point before
// "\xf4\x90\x80\x80". In "\xc3\x00\xa9" the cut leaves a lone 0xC3, hence a single replacement and
// nothing for 0xA9. Line feeds stay, also at the end, so a caller that wants none has to strip it
// first.
INSTANTIATE_TEST_SUITE_P(
    Recorded, SysfsValueTable,
    ::testing::Values(
        TextCase{""s, ""s}, TextCase{"\x41"s, "\x41"s}, TextCase{"\x61\x00\x62"s, "\x61"s}, TextCase{"\x00"s, ""s},
        TextCase{"\x78\xc3\xa9\x00\xff"s, "\x78\xc3\xa9"s}, TextCase{"\x7f"s, "\x7f"s},
        TextCase{"\x80"s, "\xef\xbf\xbd"s}, TextCase{"\xbf"s, "\xef\xbf\xbd"s},
        TextCase{"\xc0\x80"s, "\xef\xbf\xbd\xef\xbf\xbd"s}, TextCase{"\xc1\xbf"s, "\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xc2\x80"s, "\xc2\x80"s}, TextCase{"\xc2"s, "\xef\xbf\xbd"s},
        TextCase{"\xc2\x78"s, "\xef\xbf\xbd\x78"s}, TextCase{"\xdf\xbf"s, "\xdf\xbf"s},
        TextCase{"\xe0\x80\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xe0\x9f\xbf"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s}, TextCase{"\xe0\xa0\x80"s, "\xe0\xa0\x80"s},
        TextCase{"\xed\x9f\xbf"s, "\xed\x9f\xbf"s}, TextCase{"\xed\xa0\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xed\xbf\xbf"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xed\xa0\x80\xed\xb0\x80"s,
                 "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xee\x80\x80"s, "\xee\x80\x80"s}, TextCase{"\xef\xbf\xbd"s, "\xef\xbf\xbd"s},
        TextCase{"\xef\xbf\xbf"s, "\xef\xbf\xbf"s}, TextCase{"\xef\xbf"s, "\xef\xbf\xbd"s},
        TextCase{"\xf0\x80\x80\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xf0\x8f\xbf\xbf"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xf0\x90\x80\x80"s, "\xf0\x90\x80\x80"s}, TextCase{"\xf4\x8f\xbf\xbf"s, "\xf4\x8f\xbf\xbf"s},
        TextCase{"\xf4\x90\x80\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xf5\x80\x80\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xf8\x88\x80\x80\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xfe\xff"s, "\xef\xbf\xbd\xef\xbf\xbd"s}, TextCase{"\xf0\x9f\x92"s, "\xef\xbf\xbd"s},
        TextCase{"\xf0\x9f\x92\x78"s, "\xef\xbf\xbd\x78"s},
        TextCase{"\xf0\x9f\x78\x92"s, "\xef\xbf\xbd\x78\xef\xbf\xbd"s},
        TextCase{"\xe2\x82\xac\xe2\x82"s, "\xe2\x82\xac\xef\xbf\xbd"s},
        TextCase{"\x80\x80\x80"s, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"s},
        TextCase{"\xc3\xa9\xa9"s, "\xc3\xa9\xef\xbf\xbd"s},
        TextCase{"\x44\x69\x73\x6b\x0a\x40\x44\x49\x53\x0a"s, "\x44\x69\x73\x6b\x0a\x40\x44\x49\x53\x0a"s},
        TextCase{"\xc3\x00\xa9"s, "\xef\xbf\xbd"s},
        TextCase{"\xf0\x9f\x92\xbe\xf0"s, "\xf0\x9f\x92\xbe\xef\xbf\xbd"s}));

// Keeps a file that could not be read apart from an empty one, which the first case above expects
// as Text.
TEST(SysfsValue, AMissingFileIsNull) { EXPECT_EQ(SysfsValue(std::nullopt).kind, InventoryValue::Kind::Null); }

// Removes the newline that ends a file's text and leaves the rest alone, since further newlines
// and blanks count as part of the value.
TEST(StripOneNewline, RemovesExactlyOne) {
  EXPECT_EQ(StripOneNewline("abc\n"), "abc");
  EXPECT_EQ(StripOneNewline("abc\n\n"), "abc\n");
  EXPECT_EQ(StripOneNewline(" abc  "), " abc  ");
  EXPECT_EQ(StripOneNewline(""), "");
}

}  // namespace
}  // namespace machprint
