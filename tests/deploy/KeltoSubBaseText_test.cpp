// The text-configuration base: pattern conventions, the directive edit and the
// alias map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/KeltoSubBaseRegex.h"
#include "deploy/KeltoSubBaseTypes.h"
#include "support/ByteTextPrint.h"

namespace {

// MakeConfRegex makes "^" match after each line feed and keeps "." inside one line, so the match
// starts at offset 4 (just past "a 1\n") and ends before the next "\n", giving exactly "Listen
// 80".
TEST(ConfRegex, CaretMatchesAfterEveryLineFeedAndDotStopsAtLineEnd) {
    const std::string text = "a 1\nListen 80\nb\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, MakeConfRegex("^Listen.*")));
    EXPECT_EQ(m.str(0), "Listen 80");
    EXPECT_EQ(m.position(0), 4);
}

TEST(ConfRegex, SearchFromOffsetSeesTheCharacterBefore) {
    const std::string text = "xserver {\nserver {";
    std::smatch m;
    const std::regex re = MakeConfRegex("^server");
    // Position 1 is inside the first line, so "^" must not match there.
    ASSERT_TRUE(ConfRegexSearchFrom(text, 1, re, m));
    // The match position is counted from the offset passed in, so 1 + 9 = 10 is the start of the
    // second "server", just past the 10 bytes "xserver {\n".
    EXPECT_EQ(1 + m.position(0), 10);
    // From offset 11 the rest of the text lies inside the second line with no line start left, so
    // "^server" finds nothing.
    EXPECT_FALSE(ConfRegexSearchFrom(text, 11, re, m));
}

// A malformed pattern must raise a std::exception whose text contains "invalid pattern"; returning
// normally reaches FAIL.
TEST(ConfRegex, InvalidPatternIsAClearFailure) {
    try {
        MakeConfRegex("([");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("invalid pattern"), std::string::npos) << e.what();
    }
}

// One edit: text is the input, existing is the pattern for lines to replace, anchor the pattern
// after whose last match the line is inserted when nothing matches existing, line the new text,
// and expected the exact bytes afterwards.
struct EditCase {
    const char* what;
    bool firstOnly;
    std::string text, anchor, existing, line, expected;
};

// Makes gtest show only the case's description when printing a parameter, instead of dumping all
// the long strings.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }

class ReplaceOrInsert : public ::testing::TestWithParam<EditCase> {};

TEST_P(ReplaceOrInsert, GivesExactText) {
    const EditCase& c = GetParam();
    ByteText text = ByteText::FromBytes(c.text);
    // As the cases show, the new line replaces matches of existing (only the first when
    // firstOnly). Failing that, it goes after the last anchor line, or at the very start when no
    // anchor matches, without doubling a trailing line feed.
    ReplaceOrInsertLineText(text, c.firstOnly, c.anchor, c.existing, ByteText::FromBytes(c.line));
    EXPECT_EQ(text, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceOrInsert,
    ::testing::Values(
        EditCase{"existing line replaced, anchor untouched", true,
                 "Listen 80\nLoadModule a\nLoadModule ssl_module x\nEnd\n", "^\\s*LoadModule.*",
                 "^\\s*LoadModule\\s+ssl_module.*", "LoadModule ssl_module y",
                 "Listen 80\nLoadModule a\nLoadModule ssl_module y\nEnd\n"},
        EditCase{"inserted after the last of two anchors", true,
                 "Listen 80\nother\nListen 81\ntail\n", "^\\s*Listen.*", "^\\s*Listen 443.*",
                 "Listen 443", "Listen 80\nother\nListen 81\nListen 443\ntail\n"},
        EditCase{"dollar sequences in the new line stay literal", true, "A 1\nB 2\n", "^A.*",
                 "^B.*", "B $& $1 $$", "A 1\nB $& $1 $$\n"},
        EditCase{"an anchor line that is a prefix of another line", true,
                 "Listen 8080\nListen 80\nX\n", "^\\s*Listen.*", "^\\s*Listen 443\\b.*",
                 "Listen 443", "Listen 8080\nListen 80\nListen 443\nX\n"},
        EditCase{"anchor line with pattern characters", true, "Include a.*\nEnd\n",
                 "^Include.*", "^Never$", "New", "Include a.*\nNew\nEnd\n"},
        EditCase{"blank lines before the anchor stay", true, "top\n\n\n  Listen 80\nend\n",
                 "^\\s*Listen.*", "^\\s*Listen 443.*", "Listen 443",
                 "top\n\n\n  Listen 80\nListen 443\nend\n"},
        EditCase{"blank lines before a replaced line stay", true, "top\n\n\n  SSLEngine off\nend\n",
                 "^\\s*Listen.*", "^\\s*SSLEngine.*", "SSLEngine on",
                 "top\n\n\nSSLEngine on\nend\n"},
        EditCase{"no anchor: one line at the start", true, "  a\nb\n", "^Listen.*", "^X.*",
                 "Listen 443", "Listen 443\n  a\nb\n"},
        EditCase{"no anchor, all matches: still one line", false, "a\nb\nc\n", "^Listen.*",
                 "^X.*", "Listen 443\n", "Listen 443\na\nb\nc\n"},
        EditCase{"every existing match replaced when not first-only", false, "X 1\nY\nX 2\n",
                 "^Y", "^X.*", "X 3", "X 3\nY\nX 3\n"},
        EditCase{"only the first match when first-only", true, "X 1\nY\nX 2\n", "^Y", "^X.*",
                 "X 3", "X 3\nY\nX 2\n"}));

// Both a single million-byte line and a run of 100000 blank lines make the edit throw rather than
// run on.
TEST(ReplaceOrInsert, LongLineIsRefusedNotACrash) {
    ByteText text = ByteText::FromBytes("Listen 80\n# " + std::string(1'000'000, 'x') + "\n");
    const ByteText before = text;
    EXPECT_THROW(ReplaceOrInsertLineText(text, true, "^\\s*Listen.*", "^\\s*Listen 443.*", ByteText::FromBytes("Listen 443")),
                 std::exception);
    // A refused edit leaves the text byte-for-byte as it was before the call.
    EXPECT_EQ(text, before);
    ByteText blanks = ByteText::FromBytes("Listen 80\n" + std::string(100'000, '\n') + "end\n");
    EXPECT_THROW(ReplaceOrInsertLineText(blanks, true, "^\\s*Listen.*", "^\\s*end.*", ByteText::FromBytes("x")),
                 std::exception);
}

TEST(AliasMap, MapsAliasesToTheirPrimaryName) {
    // Keys are aliases and values their primary name, so one primary such as a.test can have
    // several aliases.
    AliasMap aliases{{L"www.b.test", L"b.test"}, {L"a2.test", L"a.test"}, {L"a1.test", L"a.test"}};
    EXPECT_TRUE(IsAliasIn(aliases, L"a1.test"));
    // A primary name is not itself an alias.
    EXPECT_FALSE(IsAliasIn(aliases, L"a.test"));
    EXPECT_EQ(MapToPrimary(aliases, L"a2.test"), L"a.test");
    // A name with no entry maps to itself.
    EXPECT_EQ(MapToPrimary(aliases, L"c.test"), L"c.test");

    std::vector<std::wstring> out{L"zz"};
    AppendAliasesOf(aliases, L"a.test", out);
    // The aliases of a.test come back in key order, and the expected vector places them ahead of
    // the existing "zz" rather than after it.
    EXPECT_EQ(out, (std::vector<std::wstring>{L"a1.test", L"a2.test", L"zz"}));
    std::vector<std::wstring> none;
    // A name that is no alias's primary adds nothing.
    AppendAliasesOf(aliases, L"nobody.test", none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
