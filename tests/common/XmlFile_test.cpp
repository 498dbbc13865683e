#include <gtest/gtest.h>

#include <sys/stat.h>

#include "XmlTestFiles.h"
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

TEST(XmlFile, Utf8Decoding) {
    struct Case {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"\xC3\x28", L"?("},                        // cut short by a plain byte
        {"\xE4\xB8", L"?"},                         // cut short by the end
        {"\xF8\x41", L"?A"},                        // no such lead byte
        {"\xF0\x9F\x98\x80", L"\U0001F600"},        // one character beyond U+FFFF
        {"\xED\xA0\x80", L"?"},                     // an encoded surrogate is malformed
        {"\xC0\x80", L"?"},                         // no hidden NUL through an overlong form
        {"\xEF\xBB\xBFx", L"\uFEFFx"},              // a byte-order mark stays text
    };
    for (const auto& c : cases) {
        XmlTempDir dir;
        WriteBytes(dir.File("t"), c.bytes);
        std::wstring text;
        ASSERT_TRUE(CXmlDocument::ReadFileText(dir.File("t"), text));
        EXPECT_EQ(text, c.text);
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
