// The text-configuration base: pattern conventions, the directive edit and the
// alias map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/KeltoSubBaseRegex.h"
#include "deploy/KeltoSubBaseTypes.h"

namespace {

TEST(ConfRegex, CaretMatchesAfterEveryLineFeedAndDotStopsAtLineEnd) {
    const std::wstring text = L"a 1\nListen 80\nb\n";
    std::wsmatch m;
    ASSERT_TRUE(std::regex_search(text, m, MakeConfRegex(L"^Listen.*")));
    EXPECT_EQ(m.str(0), L"Listen 80");
    EXPECT_EQ(m.position(0), 4);
}

TEST(ConfRegex, SearchFromOffsetSeesTheCharacterBefore) {
    const std::wstring text = L"xserver {\nserver {";
    std::wsmatch m;
    const std::wregex re = MakeConfRegex(L"^server");
    // Position 1 is inside the first line, so "^" must not match there.
    ASSERT_TRUE(ConfRegexSearchFrom(text, 1, re, m));
    EXPECT_EQ(1 + m.position(0), 10);
    EXPECT_FALSE(ConfRegexSearchFrom(text, 11, re, m));
}

TEST(ConfRegex, InvalidPatternIsAClearFailure) {
    try {
        MakeConfRegex(L"([");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("invalid pattern"), std::string::npos) << e.what();
    }
}

struct EditCase {
    const char* what;
    bool firstOnly;
    std::wstring text, anchor, existing, line, expected;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }

class ReplaceOrInsert : public ::testing::TestWithParam<EditCase> {};

TEST_P(ReplaceOrInsert, GivesExactText) {
    const EditCase& c = GetParam();
    std::wstring text = c.text;
    ReplaceOrInsertLineText(text, c.firstOnly, c.anchor, c.existing, c.line);
    EXPECT_EQ(text, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceOrInsert,
    ::testing::Values(
        EditCase{"existing line replaced, anchor untouched", true,
                 L"Listen 80\nLoadModule a\nLoadModule ssl_module x\nEnd\n", L"^\\s*LoadModule.*",
                 L"^\\s*LoadModule\\s+ssl_module.*", L"LoadModule ssl_module y",
                 L"Listen 80\nLoadModule a\nLoadModule ssl_module y\nEnd\n"},
        EditCase{"inserted after the last of two anchors", true,
                 L"Listen 80\nother\nListen 81\ntail\n", L"^\\s*Listen.*", L"^\\s*Listen 443.*",
                 L"Listen 443", L"Listen 80\nother\nListen 81\nListen 443\ntail\n"},
        EditCase{"dollar sequences in the new line stay literal", true, L"A 1\nB 2\n", L"^A.*",
                 L"^B.*", L"B $& $1 $$", L"A 1\nB $& $1 $$\n"},
        EditCase{"an anchor line that is a prefix of another line", true,
                 L"Listen 8080\nListen 80\nX\n", L"^\\s*Listen.*", L"^\\s*Listen 443\\b.*",
                 L"Listen 443", L"Listen 8080\nListen 80\nListen 443\nX\n"},
        EditCase{"anchor line with pattern characters", true, L"Include a.*\nEnd\n",
                 L"^Include.*", L"^Never$", L"New", L"Include a.*\nNew\nEnd\n"},
        EditCase{"blank lines before the anchor stay", true, L"top\n\n\n  Listen 80\nend\n",
                 L"^\\s*Listen.*", L"^\\s*Listen 443.*", L"Listen 443",
                 L"top\n\n\n  Listen 80\nListen 443\nend\n"},
        EditCase{"blank lines before a replaced line stay", true, L"top\n\n\n  SSLEngine off\nend\n",
                 L"^\\s*Listen.*", L"^\\s*SSLEngine.*", L"SSLEngine on",
                 L"top\n\n\nSSLEngine on\nend\n"},
        EditCase{"no anchor: one line at the start", true, L"  a\nb\n", L"^Listen.*", L"^X.*",
                 L"Listen 443", L"Listen 443\n  a\nb\n"},
        EditCase{"no anchor, all matches: still one line", false, L"a\nb\nc\n", L"^Listen.*",
                 L"^X.*", L"Listen 443\n", L"Listen 443\na\nb\nc\n"},
        EditCase{"every existing match replaced when not first-only", false, L"X 1\nY\nX 2\n",
                 L"^Y", L"^X.*", L"X 3", L"X 3\nY\nX 3\n"},
        EditCase{"only the first match when first-only", true, L"X 1\nY\nX 2\n", L"^Y", L"^X.*",
                 L"X 3", L"X 3\nY\nX 2\n"}));

TEST(ReplaceOrInsert, LongLineIsRefusedNotACrash) {
    std::wstring text = L"Listen 80\n# " + std::wstring(1'000'000, L'x') + L"\n";
    const std::wstring before = text;
    EXPECT_THROW(ReplaceOrInsertLineText(text, true, L"^\\s*Listen.*", L"^\\s*Listen 443.*", L"Listen 443"),
                 std::exception);
    EXPECT_EQ(text, before);
    std::wstring blanks = L"Listen 80\n" + std::wstring(100'000, L'\n') + L"end\n";
    EXPECT_THROW(ReplaceOrInsertLineText(blanks, true, L"^\\s*Listen.*", L"^\\s*end.*", L"x"),
                 std::exception);
}

TEST(AliasMap, MapsAliasesToTheirPrimaryName) {
    AliasMap aliases{{L"www.b.test", L"b.test"}, {L"a2.test", L"a.test"}, {L"a1.test", L"a.test"}};
    EXPECT_TRUE(IsAliasIn(aliases, L"a1.test"));
    EXPECT_FALSE(IsAliasIn(aliases, L"a.test"));
    EXPECT_EQ(MapToPrimary(aliases, L"a2.test"), L"a.test");
    EXPECT_EQ(MapToPrimary(aliases, L"c.test"), L"c.test");

    std::vector<std::wstring> out{L"zz"};
    AppendAliasesOf(aliases, L"a.test", out);
    EXPECT_EQ(out, (std::vector<std::wstring>{L"a1.test", L"a2.test", L"zz"}));
    std::vector<std::wstring> none;
    AppendAliasesOf(aliases, L"nobody.test", none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
