// The error lines a feedback message carries: the last ones of the run log,
// whole, in file order, each ending with its own line end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/ErrorLogScan.h"
#include "common/RunLog.h"

namespace {

// Builds an error line that ends with its own number, so each line is distinct and the expected
// output can be built from the same numbers.
std::string ErrorLine(int n) { return "[2026-12-14 18:00:0" + std::to_string(n) + "] [Error] failure " + std::to_string(n); }

TEST(ErrorLogScan, LastFiveErrorLinesInFileOrder) {
    std::string log;
    // Interleaves seven info lines with seven error lines. Only errors 3 to 7, the last five, are
    // expected, with none of the info lines between them.
    for (int n = 1; n <= 7; ++n) {
        log += "[2026-12-14 18:00:00] [Info] step " + std::to_string(n) + "\n";
        log += ErrorLine(n) + "\n";
    }
    std::string expected;
    for (int n = 3; n <= 7; ++n) expected += ErrorLine(n) + "\n";
    EXPECT_EQ(CollectErrorLines(log), expected);
}

// Each case names the rule it checks. A line counts when, after optional blanks, it starts with
// '[' and carries [Error]. It is returned whole, ending in '\n', with any carriage return dropped.
TEST(ErrorLogScan, LinesStayWholeAndSeparate) {
    const std::string longMessage(500, 'x');
    const std::string longLine = "[2026-12-14 18:00:00] [Error] CertCenterComm::CertRequest : " + longMessage;
    const struct {
        const char* what;
        std::string log;
        std::string expected;
    } cases[] = {
        {"a line far longer than any window", "[t] [Info] a\n" + longLine + "\n[t] [Info] b\n", longLine + "\n"},
        {"adjacent short lines", "[a][Error]\n[b][Error]\n[c][Error]", "[a][Error]\n[b][Error]\n[c][Error]\n"},
        {"carriage returns dropped", "[a] [Error] x\r\n[b] [Error] y\r\n", "[a] [Error] x\n[b] [Error] y\n"},
        {"leading white space allowed", "  \t[a] [Error] x\n", "  \t[a] [Error] x\n"},
        {"tag mid-line without a leading bracket is passed by",
         "[a] [Error] first\ncontinued text [Error] not a log line\n", "[a] [Error] first\n"},
        {"the tag alone does not start a log line", "[Error] only\n[a] [Error] yes\n", "[a] [Error] yes\n"},
        {"text after the first NUL is not read", std::string("[a] [Error] x\n\0[b] [Error] y\n", 28), "[a] [Error] x\n"},
        {"no error lines", "[a] [Info] fine\n[b] [Warn] careful\n", ""},
        {"empty log", "", ""},
        {"multi-byte text kept", "[a] [Error] Zertifikat für 例子.test\n", "[a] [Error] Zertifikat für 例子.test\n"},
    };
    // The explicit length given in the NUL case keeps the text after the embedded NUL inside the
    // string, so the scan itself must stop at the NUL.
    for (const auto& c : cases) EXPECT_EQ(CollectErrorLines(c.log), c.expected) << c.what;
}

TEST(ErrorLogScan, ReadsTheRunLogFile) {
    namespace fs = std::filesystem;
    // Uses one directory per process id, so runs of the test that happen at the same time do not
    // share a log file.
    const fs::path dir = fs::temp_directory_path() / ("vantreo-logscan-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Points the run log at that directory; CollectErrorLog then reads the file that
    // GetLogFilePath names.
    ASSERT_TRUE(SetLogDir(dir.c_str()));
    LogError("%s : %s", "FeedBackWnd::Submit", "communication failed");
    LogInfo("between");
    LogErrorW(L"%s, %s", L"CGuiWnd::DisplayProcessResult", L"undefined");
    const std::string collected = CollectErrorLog(GetLogFilePath());
    EXPECT_NE(collected.find("[Error] FeedBackWnd::Submit : communication failed\n"), std::string::npos) << collected;
    // The wide-character error line must come after the first one in file order, and the Info line
    // written between them must be left out.
    EXPECT_LT(collected.find("communication failed"), collected.find("CGuiWnd::DisplayProcessResult, undefined\n"));
    EXPECT_EQ(collected.find("between"), std::string::npos);
    // A file that does not exist gives an empty result rather than an error.
    EXPECT_EQ(CollectErrorLog((dir / "missing.log").string()), "");
    fs::remove_all(dir);
}

}  // namespace
