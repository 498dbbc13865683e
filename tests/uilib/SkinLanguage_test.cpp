// The language rule and the language tables, read from fixtures and from the
// tables built into the program.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/ExceptionEx.h"
#include "support/TempRoot.h"
#include "uilib/SkinLanguage.h"

using namespace UiLib;

namespace {

// Wraps the given rows in the config and skin nesting that ReadLanguageTexts requires; without
// that nesting the loader fails with "undefined".
std::string Table(const std::string& skinBody) {
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <skin>\n" + skinBody + "  </skin>\n</config>\n";
}

// Returns the message of any std::exception the call throws, or "(no failure)" if it throws
// nothing, so a call that wrongly succeeds fails the comparison with a readable value.
std::string FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Every key the windows read, as the main, feedback and version windows list them.
const std::vector<std::wstring_view> kMainKeys = {
    L"title", L"StateCheck", L"StateHaveNew", L"XmlDespName", L"WebSiteBuy", L"WebSiteHelp", L"WebSiteHome",
    L"settingInfo", L"siteList", L"configCert", L"result", L"serviceRoot", L"selectWebType", L"serverAddr",
    L"httpPort", L"httpsPort", L"succeed", L"failed", L"failedReport", L"inputSiteConflict", L"webServiceNotRunning",
    L"commFailed", L"noValidDomain", L"invalidDomain", L"moreSiteConfuse", L"highFrequency", L"tooManySites",
    L"getCertHashErr", L"applyCertIng", L"applyCertDefer", L"applyCertComplete", L"configCertIng",
    L"configCertComplete", L"autoUpdateEnabled", L"revokeConfigComplete", L"revokeConfigIng", L"revokeConfigFailed",
    L"promptInformation", L"restoringPromptInfo", L"saveReqCertInfo", L"invalidSiteAddrInCert",
    L"notSupportWildcardDomain", L"revokeNothingToUndo"};
// Each list is loaded on its own, so keys that appear in two lists, such as XmlDespName and
// StateHaveNew, are checked once per list.
const std::vector<std::wstring_view> kFeedbackKeys = {
    L"WebSiteFeedback", L"PromptsErrDescDefault", L"PromptsAdviceDescDefault", L"EmailHelpTip", L"PromptsEmailNull",
    L"PromptsEmailErr", L"PromptsSuccess", L"PromptsFailed", L"PromptsEmptyDesp", L"PromptsCommunicateFailed",
    L"ForumHelpTip", L"PromptsSubmitting", L"BtnSubmitCaptionClose"};
const std::vector<std::wstring_view> kVersionKeys = {L"XmlDespName", L"StateChecking", L"StateHaveNew",
                                                     L"StateIsNew", L"StateNotConnect", L"StateUpdateing",
                                                     L"StateUpdateFail", L"DespNone", L"BtnExeUpdateName"};

}  // namespace

TEST(LanguageRule, ChineseOnlyForTheTwoChineseCodePages) {
    const struct {
        unsigned codePage;
        bool chinese;
    } cases[] = {{936, true}, {950, true}, {1252, false}, {932, false}, {949, false}, {65001, false}};
    for (const auto& c : cases) EXPECT_EQ(IsChineseCodePage(c.codePage), c.chinese) << c.codePage;
}

TEST(LanguageRule, SkinAndTableFollowTheLocale) {
    const struct {
        const char* locale;
        int skin;
        int table;
    } cases[] = {{"zh_CN.UTF-8", 133, 139}, {"zh_TW.UTF-8", 133, 139}, {"en_US.UTF-8", 134, 140},
                 {"ja_JP.UTF-8", 134, 140}, {"C", 134, 140}};
    for (const auto& c : cases) {
        // Under POSIX, LC_ALL overrides the other locale variables, so this setting alone decides
        // each case.
        ScopedEnv locale("LC_ALL", c.locale);
        EXPECT_EQ(GetSkinResourceID(), c.skin) << c.locale;
        EXPECT_EQ(GetLanguageResourceID(), c.table) << c.locale;
    }
}

TEST(LanguageLoader, MissingKeyIsEmptyDuplicateTakesFirstBlanksKept) {
    // One table covers the loader's rules: a comment between rows is skipped, a key with two rows
    // takes the first, a missing key reads as empty, a trailing blank in a value is kept, and XML
    // entities are decoded.
    const std::string table = Table(
        "    <!-- a comment between keys -->\n"
        "    <serviceRoot val=\"web service root: \"/>\n"
        "    <StateHaveNew val=\"New Version\"/>\n"
        "    <StateHaveNew val=\"Have a new version!\"/>\n"
        "    <title val=\"&quot;Vantreo&quot; &lt;b&gt;\"/>\n");
    // Texts come back one per requested key in request order, so asking for StateHaveNew twice
    // yields two entries and five keys yield five texts.
    const auto texts = ReadLanguageTexts(table, {L"StateHaveNew", L"serviceRoot", L"PromptsSuccess", L"title",
                                                 L"StateHaveNew"});
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], L"New Version");
    EXPECT_EQ(texts[1], L"web service root: ");
    EXPECT_EQ(texts[2], L"");
    // The entities come back as literal quote and angle characters, so the result is plain text
    // rather than markup.
    EXPECT_EQ(texts[3], L"\"Vantreo\" <b>");
    EXPECT_EQ(texts[4], L"New Version");
}

TEST(LanguageLoader, MissingElementsFailWithUndefined) {
    // The three failing inputs are: a skin missing under config, a skin with no config around it,
    // and an empty document. All three fail alike with "undefined".
    const std::string noSkin = "<?xml version=\"1.0\"?>\n<config>\n  <title val=\"x\"/>\n</config>\n";
    const std::string noConfig = "<?xml version=\"1.0\"?>\n<skin>\n  <title val=\"x\"/>\n</skin>\n";
    EXPECT_EQ(FailureOf([&] { ReadLanguageTexts(noSkin, {L"title"}); }), "undefined");
    EXPECT_EQ(FailureOf([&] { ReadLanguageTexts(noConfig, {L"title"}); }), "undefined");
    EXPECT_EQ(FailureOf([&] { ReadLanguageTexts("", {L"title"}); }), "undefined");
}

TEST(LanguageLoader, MissingResourceFails) {
    // 141 is used here as an ID with no resource, so the loader throws the resource lookup's
    // message instead of returning empty texts.
    EXPECT_EQ(FailureOf([] { LoadLanguageTexts(141, {L"title"}); }), "FindResource failed");
}

TEST(LanguageTables, EveryWindowKeyHasATextInBothTables) {
    // Every pair of table and window list is loaded, and any empty text reports the table ID and
    // key name.
    for (int table : {kLanguageChinese, kLanguageEnglish}) {
        for (const auto* keys : {&kMainKeys, &kFeedbackKeys, &kVersionKeys}) {
            const auto texts = LoadLanguageTexts(table, *keys);
            for (std::size_t i = 0; i < keys->size(); ++i) {
                // The Chinese table has no PromptsEmailErr: the window then shows nothing.
                if (table == kLanguageChinese && (*keys)[i] == L"PromptsEmailErr") {
                    EXPECT_EQ(texts[i], L"");
                    continue;
                }
                // The key is narrowed character by character, which works because every key name
                // is ASCII.
                EXPECT_FALSE(texts[i].empty()) << table << " " << std::string((*keys)[i].begin(), (*keys)[i].end());
            }
        }
    }
}

TEST(LanguageTables, TextsTheWindowsCompareAgainst) {
    // These are texts the windows compare against, so changing one in a table changes what those
    // comparisons find as well as what is shown.
    const auto en = LoadLanguageTexts(kLanguageEnglish, {L"StateHaveNew", L"succeed", L"XmlDespName", L"StateCheck",
                                                         L"promptInformation", L"BtnSubmitCaptionClose", L"failedReport"});
    EXPECT_EQ(en[0], L"New Version");  // the first of its two rows
    // The trailing space is part of the expected text.
    EXPECT_EQ(en[1], L"Automatically deploy certificate success! ");
    EXPECT_EQ(en[2], L"desp-en");
    EXPECT_EQ(en[3], L"Check Version");
    EXPECT_EQ(en[4], L"(processing,please don't close the application)");
    EXPECT_EQ(en[5], L"Close");
    // rfind from position 0 checks only that failedReport starts with this sentence; whatever
    // follows it is left free.
    EXPECT_EQ(en[6].rfind(L"Automatically deploy certificate failed, please check setting or send log file to: ", 0), 0u);
    const auto zh = LoadLanguageTexts(kLanguageChinese, {L"StateHaveNew", L"XmlDespName", L"applyCertIng"});
    EXPECT_EQ(zh[0], L"有新版本了！");
    // XmlDespName differs between the tables, unlike most keys, which only differ in language.
    EXPECT_EQ(zh[1], L"desp-cn");
    EXPECT_EQ(zh[2], L"正在申请证书...");
}
