// The request state file: resume decisions, step records and the close check.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cert/CertTrace.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"

namespace {

// Each test gets its own temporary folder holding a copy of the shipped Trace.xml at path_, so a
// test may rewrite or delete the file freely. TearDown removes the whole folder again.
class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable array
        // and not a string literal. If mkdtemp fails, ASSERT_NE returns from SetUp before the copy
        // is made.
        char pattern[] = "/tmp/vantreo-trace.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/Trace.xml";
        std::filesystem::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", path_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Truncates the file and writes the raw bytes unchanged. This lets a test put any content in
    // place, including text that is not XML or not UTF-8.
    void Write(const std::string& xml) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << xml; }
    std::string Read() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs f and returns "none" when f returns normally. Otherwise it returns the caught
    // exception's text converted to UTF-8, so tests can compare failure messages as plain strings.
    static std::string Failure(const std::function<void()>& f) {
        try {
            f();
            return "none";
        } catch (const std::exception& e) {
            return WideToUtf8(GetExceptionText(e));
        }
    }

    std::string dir_, path_;
};

// Two sites, one on port 80 and one on port 443, used as the demand by several tests.
VerifySiteList Sites() {
    return {{false, 80, L"a.test", L"", L""}, {true, 443, L"b.test", L"", L""}};
}

// A freshly shipped file reports any demand as changed, waits on no step, and counts as succeeded
// and received. So a first run starts a new request.
TEST_F(TraceFile, ShippedFileStartsANewRequest) {
    CertTrace trace(path_);
    ASSERT_TRUE(trace.Load());
    EXPECT_TRUE(trace.IsDemandChanged(L"nginx", Sites()));
    EXPECT_FALSE(trace.IsWaitAuth());
    EXPECT_FALSE(trace.IsWaitCert());
    EXPECT_FALSE(trace.IsWaitDeferCert());
    EXPECT_TRUE(trace.IsLastSucceed());
    EXPECT_TRUE(trace.IsRecvedInfo());
}

// The demand written by one object is compared by a reloaded one as a set. Order does not matter,
// but port, letter case of the domain, number of sites and web type each make it differ.
TEST_F(TraceFile, DemandComparesExactlyInAnyOrder) {
    CertTrace trace(path_);
    ASSERT_TRUE(trace.Load());
    trace.WriteDemand(L"nginx", Sites());

    CertTrace reloaded(path_);
    ASSERT_TRUE(reloaded.Load());
    VerifySiteList reordered = {Sites()[1], Sites()[0]};
    EXPECT_FALSE(reloaded.IsDemandChanged(L"nginx", reordered));

    VerifySiteList otherPort = Sites();
    otherPort[0].port = 8080;
    VerifySiteList otherCase = Sites();
    otherCase[0].domain = L"A.test";
    VerifySiteList fewer = {Sites()[0]};
    EXPECT_TRUE(reloaded.IsDemandChanged(L"nginx", otherPort));
    EXPECT_TRUE(reloaded.IsDemandChanged(L"nginx", otherCase));
    EXPECT_TRUE(reloaded.IsDemandChanged(L"nginx", fewer));
    EXPECT_TRUE(reloaded.IsDemandChanged(L"apache", Sites()));

    // Rewriting the demand replaces the entries instead of adding to them.
    reloaded.WriteDemand(L"nginx", fewer);
    EXPECT_FALSE(reloaded.IsDemandChanged(L"nginx", fewer));
    // b.test is gone from the file itself, so the old entries were removed rather than left beside
    // the new ones.
    EXPECT_EQ(Read().find("b.test"), std::string::npos);
}

// The inner block ends the first object's life before the second one loads. This shows each step
// was written to the file, not only held in memory.
TEST_F(TraceFile, StepsAreRecordedAndSurviveReload) {
    {
        CertTrace trace(path_);
        ASSERT_TRUE(trace.Load());
        trace.WriteAuthInfo("nonce-1", "session-1");
        EXPECT_TRUE(trace.IsWaitAuth());
        trace.SetSucceed(false);
        trace.WriteRequestCertInfo(2);
        trace.WriteDeferCertInfo("token-1");
    }
    CertTrace trace(path_);
    ASSERT_TRUE(trace.Load());
    std::string nonce, session;
    trace.ReadAuthInfo(nonce, session);
    EXPECT_EQ(nonce, "nonce-1");
    EXPECT_EQ(session, "session-1");
    EXPECT_EQ(trace.ReadRequestCertInfo(), 2);
    EXPECT_EQ(trace.ReadDeferCertInfo(), "token-1");
    EXPECT_TRUE(trace.IsWaitDeferCert());
    EXPECT_FALSE(trace.IsLastSucceed());

    // ResetTrace clears the deferred-cert wait and the failure mark in the loaded state.
    trace.ResetTrace();
    EXPECT_FALSE(trace.IsWaitDeferCert());
    EXPECT_TRUE(trace.IsLastSucceed());
}

// A capitalized curStep "RequestCert" does not count as waiting for the cert, and the readers take
// the lowercase steps (certType 2, token "t"). SetDeferRecv, however, writes deferRecv onto the
// capitalized RequestDeferCert step, as the expected XML shows.
TEST_F(TraceFile, StepNamesMatchExactlyExceptForDeferRecv) {
    Write(
        "<config>\n<process curStep=\"RequestCert\">\n"
        "<step name=\"RequestCert\" certType=\"9\"/>\n<step name=\"requestCert\" certType=\"2\"/>\n"
        "<step name=\"RequestDeferCert\"/>\n<step name=\"requestDeferCert\" token=\"t\"/>\n"
        "</process>\n<demand/>\n</config>\n");
    CertTrace trace(path_);
    ASSERT_TRUE(trace.Load());
    EXPECT_FALSE(trace.IsWaitCert());
    EXPECT_EQ(trace.ReadRequestCertInfo(), 2);
    EXPECT_EQ(trace.ReadDeferCertInfo(), "t");
    trace.SetDeferRecv(false);
    const std::string xml = Read();
    EXPECT_NE(xml.find("<step name=\"RequestDeferCert\" deferRecv=\"false\"/>"), std::string::npos) << xml;
}

TEST_F(TraceFile, MissingCertStepHasItsOwnText) {
    CertTrace trace(path_);
    ASSERT_TRUE(trace.Load());
    // With no request-cert step in the shipped file, the reader throws a text of its own that
    // names the reader and isExist = false.
    EXPECT_EQ(Failure([&] { trace.ReadRequestCertInfo(); }), "CertCenterComm::ReadRequestCertInfo, isExist = false");
}

// IsDeferReqRecved is static and reads the file itself. It returns false only when curStep is
// requestDeferCert and that step carries deferRecv false; the step name and value match without
// regard to letter case (second case). A different curStep, a missing step or attribute, or an
// unparsable file all return true.
TEST_F(TraceFile, DeferReqRecvedIsFalseOnlyWhileAStatusRequestIsInFlight) {
    const struct {
        const char* xml;
        bool recved;
    } cases[] = {
        {"<config><process curStep=\"requestDeferCert\"><step name=\"requestDeferCert\" deferRecv=\"false\"/>"
         "</process><demand/></config>",
         false},
        {"<config><process curStep=\"requestDeferCert\"><step name=\"REQUESTDEFERCERT\" deferRecv=\"FALSE\"/>"
         "</process><demand/></config>",
         false},
        {"<config><process curStep=\"requestDeferCert\"><step name=\"requestDeferCert\" deferRecv=\"true\"/>"
         "</process><demand/></config>",
         true},
        {"<config><process curStep=\"requestDeferCert\"><step name=\"requestDeferCert\"/></process></config>", true},
        {"<config><process curStep=\"requestCert\"><step name=\"requestDeferCert\" deferRecv=\"false\"/>"
         "</process></config>",
         true},
        {"<config><process curStep=\"requestDeferCert\"/></config>", true},
        {"not xml at all", true},
    };
    for (const auto& c : cases) {
        Write(c.xml);
        EXPECT_EQ(CertTrace::IsDeferReqRecved(path_), c.recved) << c.xml;
    }
    // A missing file also returns true.
    std::filesystem::remove(path_);
    EXPECT_TRUE(CertTrace::IsDeferReqRecved(path_));
}

TEST_F(TraceFile, UnusableFileIsRefusedAndFailedSavesAreReported) {
    Write("<config><process/></config>");
    // Load returns false both for a file without the expected content and for a file that does not
    // exist.
    EXPECT_FALSE(CertTrace(path_).Load());
    EXPECT_FALSE(CertTrace(dir_ + "/missing.xml").Load());

    std::filesystem::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", path_,
                               std::filesystem::copy_options::overwrite_existing);
    CertTrace trace(path_);
    ASSERT_TRUE(trace.Load());
    // Deleting the folder after a successful Load makes the next save fail with ENOENT. The test
    // then checks that the message carries the path and the system's text for that error.
    std::filesystem::remove_all(dir_);
    // The failure names the file and the system's reason.
    const std::string failure = Failure([&] { trace.SetCurStep(L"requestCert"); });
    EXPECT_NE(failure.find(path_), std::string::npos) << failure;
    EXPECT_NE(failure.find(std::strerror(ENOENT)), std::string::npos) << failure;
}

// A request state in another encoding (GBK bytes, with or without a
// declaration that says so) is refused with its name and kept as it was: the
// fresh start moves it aside byte for byte, nothing reads it into other text.
TEST_F(TraceFile, FileThatIsNotUtf8IsRefusedAndKeptByteForByte) {
    const std::string gbk = "\xD6\xD0\xCE\xC4";  // two Chinese characters in code page 936
    const std::string shipped = Read();
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"GBK bytes", "<?xml version=\"1.0\"?>\n<config>\n\t<process curStep=\"" + gbk +
                          "\" succeed=\"yes\" isRecvedInfo=\"true\"/>\n\t<demand webType=\"\"/>\n</config>\n"},
        {"declared gbk", "<?xml version=\"1.0\" encoding=\"gbk\"?>\n<config>\n\t<process curStep=\"\" succeed=\"yes\" "
                             "isRecvedInfo=\"true\"/>\n\t<demand webType=\"\"/>\n</config>\n"},
    };
    // For each encoding case: Load fails and its error names the path, and the file's bytes stay
    // untouched. StartAfresh then moves the bytes to path_ + ".damaged" and leaves a new state
    // that loads again; the .damaged copy is removed so the next case starts clean.
    for (const auto& c : cases) {
        Write(c.bytes);
        CertTrace trace(path_);
        EXPECT_FALSE(trace.Load()) << c.name;
        EXPECT_NE(WideToUtf8(trace.LoadError()).find(path_), std::string::npos) << c.name << ": " << WideToUtf8(trace.LoadError());
        EXPECT_EQ(Read(), c.bytes) << c.name << ": loading changed the file";
        ASSERT_TRUE(trace.StartAfresh()) << c.name;
        std::ifstream kept(path_ + ".damaged", std::ios::binary);
        std::ostringstream bytes;
        bytes << kept.rdbuf();
        EXPECT_EQ(bytes.str(), c.bytes) << c.name;
        EXPECT_TRUE(CertTrace(path_).Load()) << c.name << ": the fresh state is well-formed UTF-8";
        std::filesystem::remove(path_ + ".damaged");
    }
    // Puts the shipped content back at path_ after the loop.
    Write(shipped);
}

}  // namespace
