/*
 * Checks that CCmdLineParser splits a line into switches and that JoinCommandLine rebuilds argv
 * into a line the parser reads back whole. A switch starts with "/" or "-", its name is lowercased
 * in ASCII only, and a value follows ":", ending at a blank or inside quotes. Parsed copies the
 * switches in the parser's iteration order, which the expectations show sorted by name.
 */
#include "common/CmdLineParser.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/ArgvCommandLine.h"

namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

Pairs Parsed(const wchar_t* line) {
    CCmdLineParser parser(line);
    return Pairs(parser.Switches().begin(), parser.Switches().end());
}

TEST(CmdLineParserTest, Cases) {
    struct Case {
        const wchar_t* line;
        Pairs want;
    } cases[] = {
        {L"/UpdateVersion:/opt/vantreo/Vantreo_tmp/", {{L"updateversion", L"/opt/vantreo/Vantreo_tmp/"}}},
        {L"/UpdateVersion:1.2.3.4 /Other", {{L"other", L""}, {L"updateversion", L"1.2.3.4"}}},
        {L"-Path:\"/srv/my site/x\" -n", {{L"n", L""}, {L"path", L"/srv/my site/x"}}},
        {L"/v:\"no closing quote here", {{L"v", L"no closing quote here"}}},
        {L"/v:\"", {{L"v", L""}}},
        {L"/Service /RegServer", {{L"regserver", L""}, {L"service", L""}}},
        {L"/a: /b", {{L"a", L""}, {L"b", L""}}},  // a value ends at the next blank
        {L"/last:", {{L"last", L""}}},            // ":" as the last character
        {L"word-part /x", {{L"part", L""}, {L"x", L""}}},  // "-" inside a word starts a switch
        {L"/A:first /a:second", {{L"a", L"first"}}},      // the first occurrence counts
        {L"/:value /ok", {{L"ok", L""}}},                  // an empty name stores nothing
        {L"/ /x", {{L"x", L""}}},
        {L"-", {}},
        {L"plain words only", {}},
        {L"", {}},
        {L"/Ä:1", {{L"Ä", L"1"}}},  // only ASCII letters change case
    };
    // Streaming the line into the failure message shows which case broke.
    for (const Case& c : cases) EXPECT_EQ(Parsed(c.line), c.want) << c.line;
}

TEST(CmdLineParserTest, FindKeyIgnoresCaseAndParseReplaces) {
    CCmdLineParser parser(L"/UpdateVersion:2.0.0.1");
    auto it = parser.FindKey(L"UpdateVersion");
    ASSERT_NE(it, parser.End());
    EXPECT_EQ(it->second, L"2.0.0.1");
    EXPECT_NE(parser.FindKey(L"UPDATEVERSION"), parser.End());
    EXPECT_EQ(parser.FindKey(L"Update"), parser.End());

    // Parse replaces both the stored command line and the earlier switches. Parse(nullptr) leaves
    // no switches at all.
    parser.Parse(L"/other");
    EXPECT_EQ(parser.CommandLine(), L"/other");
    EXPECT_EQ(parser.FindKey(L"UpdateVersion"), parser.End());
    parser.Parse(nullptr);
    EXPECT_TRUE(parser.Switches().empty());

    CCmdLineParser none(nullptr);
    EXPECT_TRUE(none.Switches().empty());
}

TEST(CmdLineParserTest, JoinCommandLineKeepsValuesWithBlanksTogether) {
    struct Case {
        std::vector<const char*> argv;
        std::wstring line;
    } cases[] = {
        {{"/opt/vantreo/Vantreo"}, L""},
        {{"prog", "/UpdateVersion:1.2.3.4"}, L"/UpdateVersion:1.2.3.4"},
        {{"prog", "/UpdateVersion:/opt/my app/", "-x"}, L"/UpdateVersion:\"/opt/my app/\" -x"},
        {{"prog", "some file", "/\xE8\xAF\x81:1"}, L"\"some file\" /证:1"},
    };
    // argv[0] is left out, an argument containing a blank is quoted after its ":" or as a whole,
    // and narrow bytes are read as UTF-8 into the wide line.
    for (const Case& c : cases) {
        EXPECT_EQ(JoinCommandLine(static_cast<int>(c.argv.size()), c.argv.data()), c.line);
    }
    // What the shell split apart, the parser gets back whole.
    const char* argv[] = {"prog", "/UpdateVersion:/opt/my app/"};
    // The path with a blank arrives as two shell words inside one argv entry; after joining, the
    // parser returns it as one value.
    CCmdLineParser parser(JoinCommandLine(2, argv).c_str());
    auto it = parser.FindKey(L"updateversion");
    ASSERT_NE(it, parser.End());
    EXPECT_EQ(it->second, L"/opt/my app/");
}

}  // namespace
