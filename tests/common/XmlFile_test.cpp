#include <gtest/gtest.h>

#include <sys/stat.h>

#include "XmlTestFiles.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"

namespace {

TEST(XmlFile, RoundTripKeepsEveryByte) {
    const std::string original = ReadBytes(XmlFixture("roundtrip.xml"));
    ASSERT_FALSE(original.empty());
    for (const std::string& bytes : {original, std::string("\xEF\xBB\xBF") + original}) {
        XmlTempDir dir;
        WriteBytes(dir.File("in.xml"), bytes);
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadFile(dir.File("in.xml"))) << doc.Result;
        ASSERT_TRUE(doc.SaveFile(dir.File("out.xml"))) << doc.Result;
        EXPECT_EQ(ReadBytes(dir.File("out.xml")), bytes);
    }
}

TEST(XmlFile, ResultTexts) {
    XmlTempDir dir;
    WriteBytes(dir.File("a.xml"), "<a>\xC3\xA9</a>");
    CXmlDocument doc;
    EXPECT_TRUE(doc.LoadFile(dir.File("a.xml")));
    EXPECT_EQ(doc.Result, L"9 bytes to 8 wide chars");
    EXPECT_TRUE(doc.SaveFile(dir.File("b.xml")));
    EXPECT_EQ(doc.Result, L"8 wide chars to 9 bytes");

    WriteBytes(dir.File("empty.xml"), "");
    EXPECT_FALSE(doc.LoadFile(dir.File("empty.xml")));
    EXPECT_EQ(doc.Result, L"0 bytes to 0 wide chars, Empty document");

    WriteBytes(dir.File("bad.xml"), "<a><b></a>");
    EXPECT_FALSE(doc.LoadFile(dir.File("bad.xml")));
    EXPECT_EQ(doc.Result,
              L"10 bytes to 10 wide chars, End tag 'a' at offset 7 does not match start tag 'b' at offset 3");
    EXPECT_EQ(doc.GetEntry(1)->length, 10);  // still navigable

    EXPECT_FALSE(doc.LoadFile(dir.File("missing.xml")));
    EXPECT_EQ(doc.Result, L"No such file or directory");
    EXPECT_TRUE(doc.GetDocumentText().empty());
}

// Files are read as UTF-8, strictly: one that is not is refused with its name
// and the offset of the first bad byte, never read into other characters.
TEST(XmlFile, Utf8Decoding) {
    struct Case {
        std::string bytes;
        std::wstring text;  // empty: refused
        long long badOffset;
    } cases[] = {
        {"\xF0\x9F\x98\x80", L"\U0001F600", -1},   // one character beyond U+FFFF
        {"\xEF\xBB\xBFx", L"\uFEFFx", -1},          // a byte-order mark stays text
        {"<a>\xC3\xA9</a>", L"<a>\u00E9</a>", -1},
        {"<a>\xD6\xD0\xCE\xC4</a>", L"", 3},         // GBK: a lead byte where a continuation belongs
        {"\xC3\x28", L"", 0},                        // cut short by a plain byte
        {"ab\xE4\xB8", L"", 2},                      // cut short by the end
        {"\xF8\x41", L"", 0},                        // no such lead byte
        {"x\xED\xA0\x80", L"", 1},                   // an encoded surrogate
        {"\xC0\x80", L"", 0},                        // an overlong form (a hidden NUL)
        {"<r>\xE9t\xE9</r>", L"", 3},                 // Latin-1
    };
    for (const auto& c : cases) {
        XmlTempDir dir;
        const std::string path = dir.File("t");
        WriteBytes(path, c.bytes);
        std::wstring text = L"stale", result;
        const bool read = CXmlDocument::ReadFileText(path, text, &result);
        if (c.badOffset < 0) {
            EXPECT_TRUE(read) << c.bytes;
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_FALSE(read) << c.bytes;
            EXPECT_EQ(result, Utf8ToWide(path) + L" is not UTF-8: malformed byte at offset " + std::to_wstring(c.badOffset));
        }
    }
}

TEST(XmlFile, OnlyUtf8DeclarationsAreRead) {
    struct Case {
        std::string bytes;
        bool read;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
        {"\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><a/>", true},
        {"<?xml version=\"1.0\"?><a/>", true},
        {"<?xml version=\"1.0\" encoding=\"gbk\"?><a/>", false},
        {"<?xml version=\"1.0\" encoding='ISO-8859-1'?><a/>", false},
        {"<a encoding=\"gbk\"/>", true},  // an attribute, not a declaration
    };
    for (const auto& c : cases) {
        XmlTempDir dir;
        const std::string path = dir.File("t.xml");
        WriteBytes(path, c.bytes);
        CXmlDocument doc;
        EXPECT_EQ(doc.LoadFile(std::string_view(path)), c.read) << c.bytes << " " << WideToUtf8(doc.Result);
        if (!c.read) { EXPECT_NE(doc.Result.find(L"only UTF-8 is read"), std::wstring::npos) << WideToUtf8(doc.Result); }
        EXPECT_EQ(ReadBytes(path), c.bytes);
    }
}

TEST(XmlFile, Utf8Encoding) {
    struct Case {
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},  // a UTF-16 pair is joined
        {std::wstring{wchar_t(0xD83D), L'A'}, "?A"},  // a lone surrogate does not take its neighbour
        {std::wstring{L'x', wchar_t(0xDC00)}, "x?"},
        {L"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
        {L"", ""},
    };
    for (const auto& c : cases) {
        XmlTempDir dir;
        std::wstring result;
        ASSERT_TRUE(CXmlDocument::WriteFileText(c.text, &result, dir.File("t")));
        EXPECT_EQ(ReadBytes(dir.File("t")), c.bytes);
    }
}

// A NUL byte would end the text and a later save would cut the file there.
TEST(XmlFile, NulByteIsRefused) {
    XmlTempDir dir;
    const std::string bytes("<a>x\0y</a>", 10);
    WriteBytes(dir.File("nul.xml"), bytes);
    CXmlDocument doc;
    EXPECT_FALSE(doc.LoadFile(dir.File("nul.xml")));
    EXPECT_EQ(doc.Result, L"NUL byte at offset 4");
    EXPECT_TRUE(doc.GetDocumentText().empty());

    doc.SetText(std::wstring(L"<a>x\0y</a>", 10));
    WriteBytes(dir.File("keep.xml"), "<old/>");
    EXPECT_FALSE(doc.SaveFile(dir.File("keep.xml")));
    EXPECT_EQ(doc.Result, L"NUL character at offset 4");
    EXPECT_EQ(ReadBytes(dir.File("keep.xml")), "<old/>");
}

TEST(XmlFile, PathsAndWriteFailures) {
    XmlTempDir dir;
    CXmlDocument doc;
    doc.SetText(L"<a/>");
    const std::wstring widePath = L"/tmp/\u00FCber-\u4E2D.xml";
    ASSERT_TRUE(doc.SaveFile(std::wstring_view(widePath)));
    EXPECT_EQ(ReadBytes("/tmp/\xC3\xBC" "ber-\xE4\xB8\xAD.xml"), "<a/>");
    CXmlDocument back;
    EXPECT_TRUE(back.LoadFile(std::wstring_view(widePath)));
    std::remove("/tmp/\xC3\xBC" "ber-\xE4\xB8\xAD.xml");

    EXPECT_FALSE(doc.SaveFile(dir.File("no/such/folder/a.xml")));
    EXPECT_FALSE(doc.Result.empty());

    // Saving over an existing file keeps its mode.
    WriteBytes(dir.File("m.xml"), "<x/>");
    chmod(dir.File("m.xml").c_str(), 0600);
    ASSERT_TRUE(doc.SaveFile(dir.File("m.xml")));
    struct stat st {};
    ASSERT_EQ(stat(dir.File("m.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
