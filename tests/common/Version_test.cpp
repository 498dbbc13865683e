/*
 * Tests reading a version record kept in its own ELF section: a magic text, NUL, a dotted
 * four-part version, NUL, then NUL-separated key and value strings ended by an empty key.
 * ParseVersionRecord checks that text, ParseVersionRecordFromElf finds and parses it within an
 * image, FindElfSection finds any named section, and GetFileVersionString and GetVersionInfoString
 * read it from a path. ElfBuilder forges small images of every class and byte order, so the ELF
 * walk can be tested on cut and corrupted headers. The CompareVersion cases fix how dotted
 * versions order.
 */
#include <elf.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "FoundationTestUtil.h"
#include "common/CompareVersion.h"
#include "common/ElfSection.h"
#include "common/VersionInfo.h"
#include "common/VersionRecord.h"
#include "platform/SelfPath.h"

// The test program carries a record of its own, read back from its file below.
VANTREO_VERSION_RECORD("3.14.15.926",
                       VANTREO_VERSION_STRING("ProductName", "VantreoTest")
                       VANTREO_VERSION_STRING("FileDescription", "\xE6\xB5\x8B\xE8\xAF\x95")
                       VANTREO_VERSION_STRING("Comments", ""));

namespace {

using namespace foundation_test;

// Both the narrow and wide path overloads read the record the macro above placed in this test
// binary; a key the record lacks and a key with an empty value both give an empty string.
TEST(VersionInfoTest, ReadsTheRecordOfARealExecutable) {
    const std::string self = platform::SelfExecutablePath();
    EXPECT_EQ(GetFileVersionString(self), L"3.14.15.926");
    EXPECT_EQ(GetFileVersionString(foundation_test::Wide(self)), L"3.14.15.926");
    EXPECT_EQ(GetVersionInfoString(self, "ProductName"), L"VantreoTest");
    EXPECT_EQ(GetVersionInfoString(foundation_test::Wide(self), L"FileDescription"), L"测试");
    EXPECT_EQ(GetVersionInfoString(self, "Comments"), L"");
    EXPECT_EQ(GetVersionInfoString(self, "CompanyName"), L"");
}

TEST(VersionInfoTest, FilesWithoutARecord) {
    TempDir dir;
    WriteFile(dir / "text", "not an executable");
    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        {"/bin/sh", "Error in GetFileVersionInfoSize: 61\n"},  // ELF without our record
        {dir / "text", "Error in GetFileVersionInfoSize: 61\n"},
        {dir / "missing", "Error in GetFileVersionInfoSize: 2\n"},
        {dir.Path(), "Error in GetFileVersionInfoSize: 21\n"},
    };
    for (const Case& c : cases) {
        // GetFileVersionString prints one error line with a numeric code to standard output: a
        // missing path and a directory get codes of their own, while an ELF file and a plain file
        // without the record share one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetFileVersionString(c.path), L"") << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.path;
        EXPECT_EQ(GetVersionInfoString(c.path, "ProductName"), L"") << c.path;
    }
}

// Builds a small ELF image with three sections; each field in the image's own
// byte order.
class ElfBuilder {
public:
    // is64 selects ELF64 field widths and big selects most-significant-byte-first fields.
    ElfBuilder(bool is64, bool big) : is64_(is64), big_(big) {}

    std::string Build(const std::string& record, std::uint32_t recordType = SHT_PROGBITS) const {
        // Offsets into this table name the sections: 1 for .shstrtab, 11 for .other, 18 for the
        // version section; the explicit length keeps the embedded NULs a plain C string would stop
        // at.
        const std::string names = std::string("\0.shstrtab\0.other\0" VANTREO_VERSION_SECTION "\0", 36);
        // ELF header sizes are 64 or 52 bytes, and section header entries 64 or 40 bytes.
        const std::size_t ehsize = is64_ ? 64 : 52, shentsize = is64_ ? 64 : 40;
        std::string image(ehsize, '\0');
        const std::size_t namesAt = image.size();
        image += names;
        const std::size_t otherAt = image.size();
        image += "other data";
        const std::size_t recordAt = image.size();
        image += record;
        const std::size_t shoff = image.size();
        // Four section header entries are appended; entry 0 stays all zeros as ELF's null section.
        image.resize(shoff + 4 * shentsize, '\0');

        std::memcpy(image.data(), ELFMAG, SELFMAG);
        image[EI_CLASS] = is64_ ? ELFCLASS64 : ELFCLASS32;
        image[EI_DATA] = big_ ? ELFDATA2MSB : ELFDATA2LSB;
        image[EI_VERSION] = EV_CURRENT;
        // e_shoff lies at 0x28 in ELF64 and 0x20 in ELF32; the next writes set e_shentsize,
        // e_shnum to 4 and e_shstrndx to 1, the name table.
        Put(image, is64_ ? 0x28 : 0x20, is64_ ? 8 : 4, shoff);
        Put(image, is64_ ? 0x3A : 0x2E, 2, shentsize);
        Put(image, is64_ ? 0x3C : 0x30, 2, 4);
        Put(image, is64_ ? 0x3E : 0x32, 2, 1);
        Section(image, shoff + 1 * shentsize, 1, SHT_STRTAB, namesAt, names.size());
        Section(image, shoff + 2 * shentsize, 11, SHT_PROGBITS, otherAt, 10);
        Section(image, shoff + 3 * shentsize, 18, recordType, recordAt, record.size());
        return image;
    }

private:
    void Put(std::string& image, std::size_t at, unsigned bytes, std::uint64_t value) const {
        for (unsigned i = 0; i < bytes; ++i) {
            // Worked case: the 2-byte value 0x1234 written big-endian puts 0x12 first (shift 8
            // when i is 0); little-endian puts 0x34 first.
            const unsigned shift = 8 * (big_ ? bytes - 1 - i : i);
            image[at + i] = static_cast<char>((value >> shift) & 0xFF);
        }
    }
    void Section(std::string& image, std::size_t at, std::uint32_t name, std::uint32_t type, std::uint64_t offset,
                 std::uint64_t size) const {
        const unsigned w = is64_ ? 8 : 4;
        Put(image, at, 4, name);
        Put(image, at + 4, 4, type);
        // sh_name and sh_type take 4 bytes each and sh_flags and sh_addr one word each, so
        // sh_offset starts at 8 + 2w and sh_size at 8 + 3w; flags and address stay zero.
        Put(image, at + 8 + 2 * w, w, offset);
        Put(image, at + 8 + 3 * w, w, size);
    }

    bool is64_, big_;
};

const char kRecordText[] = VANTREO_VERSION_MAGIC "\0" "1.2.3.4" "\0" VANTREO_VERSION_STRING("ProductName", "P");
const std::string kRecord(kRecordText, sizeof kRecordText);  // the last NUL ends the table

TEST(VersionInfoTest, ReadsEveryElfClassAndByteOrder) {
    // All four class and byte-order combinations must yield the same record, and FindElfSection
    // must also find the plain .other section by its name.
    for (bool is64 : {false, true}) {
        for (bool big : {false, true}) {
            const std::string image = ElfBuilder(is64, big).Build(kRecord);
            std::optional<VersionRecordData> record = ParseVersionRecordFromElf(image);
            ASSERT_TRUE(record) << is64 << big;
            EXPECT_EQ(record->productVersion[0], 1u);
            EXPECT_EQ(record->productVersion[3], 4u);
            ASSERT_EQ(record->strings.size(), 1u);
            EXPECT_EQ(record->strings[0].second, "P");
            std::string_view other;
            EXPECT_TRUE(FindElfSection(image, ".other", other));
            EXPECT_EQ(other, "other data");
            EXPECT_FALSE(FindElfSection(image, ".missing", other));
        }
    }
}

TEST(VersionInfoTest, DamagedImagesAreRejectedSafely) {
    // The image is ELF64 little-endian, so the header offsets in the cases below are ELF64 fields
    // with their low byte first.
    const std::string image = ElfBuilder(true, false).Build(kRecord);
    // Every cut of the image is either read correctly or rejected.
    for (std::size_t n = 0; n < image.size(); ++n) {
        // A cut image may parse or be rejected; when it parses, its third version part must still
        // read 3.
        std::optional<VersionRecordData> record = ParseVersionRecordFromElf(image.substr(0, n));
        if (record) {
            EXPECT_EQ(record->productVersion[2], 3u);
        }
    }
    // Marked SHT_NOBITS, the record section has no bytes in the file, so no record is returned.
    EXPECT_FALSE(ParseVersionRecordFromElf(ElfBuilder(true, false).Build(kRecord, SHT_NOBITS)));
    struct Case {
        std::size_t at;
        char value;
    } cases[] = {
        {EI_CLASS, 7},          // unknown class
        {EI_DATA, 9},           // unknown byte order
        {0x3E, 9},              // string-table index past the sections
        {0x3A, 8},              // section entries too small
        {0x3C, 0x7F},           // more sections than the file holds
        {0x28 + 7, 0x7F},       // section headers far past the end
    };
    // Each case changes one byte of a good image: 0x3E is the low byte of e_shstrndx, 0x3A of
    // e_shentsize, 0x3C of e_shnum, and 0x28 + 7 the top byte of e_shoff.
    for (const Case& c : cases) {
        std::string bad = image;
        bad[c.at] = c.value;
        EXPECT_FALSE(ParseVersionRecordFromElf(bad)) << c.at;
    }
}

TEST(VersionInfoTest, RecordContents) {
    // rec joins the magic, NUL, the version, NUL and rest; the default rest is a single NUL, which
    // ends an empty key and value table.
    auto rec = [](const std::string& version, const std::string& rest = std::string(1, '\0')) {
        return std::string(VANTREO_VERSION_MAGIC) + '\0' + version + '\0' + rest;
    };
    // Exactly four parts, each a plain decimal from 0 to 65535, are accepted; a key needs a value,
    // and a section that starts with other text or is empty is rejected.
    struct Case {
        std::string section;
        bool ok;
    } cases[] = {
        {rec("0.0.0.0"), true},
        {rec("65535.65535.65535.65535"), true},
        {rec("1.2.3.4", std::string("K\0V\0", 4)), true},  // the end of data ends the table too
        {rec("1.2.3"), false},
        {rec("1.2.3.4.5"), false},
        {rec("1.2.3.65536"), false},
        {rec("1.2.3.4x"), false},
        {rec("1..3.4"), false},
        {rec("-1.2.3.4"), false},
        {rec("1.2.3.4", std::string("Key\0", 4)), false},  // key without value
        {std::string("VANTREO-VERSIOM\0001.2.3.4\0", 24), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseVersionRecord(c.section).has_value(), c.ok) << c.section;
}

TEST(CompareVersionTest, Cases) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    } cases[] = {
        {L"1.10", L"1.9", 1},
        {L"2.0.0.1", L"2.0.0.1", 0},
        {L"1.2", L"1.2.0", -1},
        {L"1.2.0", L"1.2", 1},
        {L"6.0.38.0", L"6.0.38.0", 0},
        {L"7.0.109", L"6.0.38.0", 1},
        {L"1.0.0.9", L"1.0.1.0", -1},
        {L"1.x", L"1.0", 0},  // text that is no number counts as 0
        {L"", L"", 0},
        {L"", L"1", -1},
        {L"1", L"", 1},
        {L"2147483647", L"-2147483648", 1},  // no overflow of the difference
        {L"-2147483648", L"2147483647", -1},
        {L"99999999999", L"1", 1},
    };
    for (const Case& c : cases) {
        int r = CompareVersion(c.a, c.b);
        // Only the sign of the result is fixed, so it is reduced to -1, 0 or 1; "1.2" against
        // "1.2.0" is negative, so a missing trailing part is not read as 0, and "99999999999"
        // still ranks above "1".
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(CompareVersion(L"1.10", L"1.7"), 3);  // the difference of the first differing parts
}

}  // namespace
