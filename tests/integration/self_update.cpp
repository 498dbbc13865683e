// The update information and the self-update against a local HTTPS update
// host, with real packages made by scripts/sign-package and a stand-in
// program (tests/support/programs/update_standin) as the new copy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/PublisherCertificate.h"
#include "app/SelfUpdate.h"
#include "app/UpdateComm.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/UpdatePackageFixture.h"

using namespace testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the file's bytes as one string, so whole contents can be compared with EXPECT_EQ.
std::string Read(const std::string& path) {
    std::string bytes;
    ReadFileBytes(path, bytes);
    return bytes;
}

// Wraps file elements in the <config> root of the update information; with "" it gives a document
// without any file element, one of the malformed cases.
std::string VerInfoDoc(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n" + files + "</config>\n";
}

// One file entry with one version; the English text goes in a CDATA section together with literal
// markup and "&amp;", so the expected description shows that the CDATA wrapper is removed but
// nothing inside it is unescaped.
std::string FileElement(const std::string& name, const std::string& version, const std::string& en = "fixes") {
    return "<file name=\"" + name + "\"><version num=\"" + version + "\"><desp-cn>修复</desp-cn><desp-en><![CDATA[" +
           en + " <b>&amp;</b>]]></desp-en></version></file>\n";
}

// What GetVerInfo filled in; error stays empty unless GetVerInfo threw, and then it holds the
// exception text.
struct VerInfo {
    std::wstring version, description, error;
};

// Serves `answer` at the fixed path, then fetches it; desp names the description element to read
// ("desp-en" or "desp-cn"). Any std::exception is caught and kept as text, so a failure becomes a
// value the tests compare.
VerInfo FetchVerInfo(TestHttpsServer& server, const TestResponse& answer, const std::wstring& desp = L"desp-en") {
    server.SetRoute("GET", "/download/Vantreo.update.xml.txt", answer);
    VerInfo info;
    try {
        UpdateComm::GetVerInfo(Utf8ToWide(server.Url("/download/Vantreo.update.xml.txt")), kUpdateInfoEntryName, desp,
                               info.version, info.description);
    } catch (const std::exception& e) {
        info.error = GetExceptionText(e);
    }
    return info;
}

}  // namespace

TEST(UpdateInformation, ReadsTheProgramEntry) {
    TestHttpsServer server;
    VerInfo info = FetchVerInfo(
        server, {200, VerInfoDoc(FileElement("Kestrane.exe", "9.9") + FileElement("Vantreo.exe", "1.0.2.3", "new"))});
    ASSERT_EQ(info.error, L"");
    EXPECT_EQ(info.version, L"1.0.2.3");
    EXPECT_EQ(info.description, L"new <b>&amp;</b>");  // the CDATA section unwrapped, nothing unescaped
    info = FetchVerInfo(server, {200, VerInfoDoc(FileElement("Vantreo.exe", "1.0.2.3"))}, L"desp-cn");
    EXPECT_EQ(info.description, L"修复");
    // Without an element for the program, the last file element speaks for it.
    info = FetchVerInfo(server, {200, VerInfoDoc(FileElement("A.exe", "3.0") + FileElement("B.exe", "4.0"))});
    EXPECT_EQ(info.version, L"4.0");
}

// Every case must fail with the same text, whatever went wrong: a status other than 200 (even with
// a valid body, as with 500), an empty or non-XML body, a wrong root, no file element, a file
// without a version, a version without descriptions, or a document cut off after 60 bytes.
TEST(UpdateInformation, MissingOrMalformedDocumentsFailAsOne) {
    TestHttpsServer server;
    const TestResponse cases[] = {
        {404, "not here"},
        {500, VerInfoDoc(FileElement("Vantreo.exe", "1.0"))},
        {200, ""},
        {200, "garbage"},
        {200, "<other><file name=\"Vantreo.exe\"/></other>"},
        {200, VerInfoDoc("")},
        {200, VerInfoDoc("<file name=\"Vantreo.exe\"/>")},
        {200, VerInfoDoc("<file name=\"Vantreo.exe\"><version num=\"2.0\"/></file>")},
        {200, VerInfoDoc(FileElement("Vantreo.exe", "2.0")).substr(0, 60)},
    };
    for (const TestResponse& answer : cases) {
        VerInfo info = FetchVerInfo(server, answer);
        EXPECT_EQ(info.error, L"UpdateComm::GetVerInfo") << answer.status << " " << answer.body;
    }
}

TEST(UpdateInformation, VersionRule) {
    TestHttpsServer server;
    struct Case {
        const char* published;
        bool newer;
    };
    for (const Case& c : {Case{"1.0.0.1", true}, Case{"1.0.0.0", false}, Case{"0.9.9.9", false},
                          Case{"1.0.0.0.1", true}, Case{"1.0.0.10", true}, Case{"1.0", false}}) {
        VerInfo info = FetchVerInfo(server, {200, VerInfoDoc(FileElement("Vantreo.exe", c.published))});
        ASSERT_EQ(info.error, L"");
        EXPECT_EQ(IsNewerVersion(info.version, L"1.0.0.0"), c.newer) << c.published;
    }
}

// An installation with its state, a package on the update host and a log of
// what was started.
class SelfUpdateTest : public ::testing::Test {
protected:
    // Each fixture gets its own server and folders; install ends in "/" because paths below are
    // built by plain concatenation.
    TestHttpsServer server;
    GatewayTempDir dir, source, logDir;
    std::string install = dir.Path() + "/";
    std::string launchLog = logDir.Path() + "/launches";
    // The argv given to the recording start hook; only filled when Run(false) replaces the real
    // start.
    std::vector<std::string> started;
    bool stopped = false;
    bool cancel = false;
    std::vector<int> progress;

    void SetUp() override {
        setenv("VANTREO_TEST_LAUNCH_LOG", launchLog.c_str(), 1);
        // The old installation: a program and three configuration files whose contents must
        // survive an update unchanged.
        fs::create_directories(install + "Config/Backup");
        WriteTextFile(ByteText::FromBytes("old program"), install + "Vantreo");
        WriteTextFile(ByteText::FromBytes("<record/>"), install + "Config/Kestrane.xml");
        WriteTextFile(ByteText::FromBytes("<trace/>"), install + "Config/Trace.xml");
        WriteTextFile(ByteText::FromBytes("<backup/>"), install + "Config/Backup/Backup.xml");

        fs::create_directories(source.Path() + "/Config");
        fs::create_directories(source.Path() + "/lib");
        fs::copy_file(VANTREO_BINARY_DIR "/tests/update_standin", source.Path() + "/Vantreo");
        WriteTextFile(ByteText::FromBytes("helper 2"), source.Path() + "/lib/helper.so");
        WriteTextFile(ByteText::FromBytes("<shipped/>"), source.Path() + "/Config/Kestrane.xml");
        WriteTextFile(ByteText::FromBytes("<added/>"), source.Path() + "/Config/Added.xml");
    }
    void TearDown() override { unsetenv("VANTREO_TEST_LAUNCH_LOG"); }

    void Publish(const Signer& signer = TestPublisher(), const std::string& version = "1.2.0.0") {
        const std::string package = logDir.Path() + "/package.zip";
        SignPackageFolder(source.Path(), version, package, signer);
        server.SetRoute("GET", "/download/Vantreo.zip", {200, Read(package), "application/zip"});
    }

    // With realStart false, start is replaced by a recorder that returns true, so no process is
    // launched; with true, hooks.start stays unset.
    SelfUpdateOutcome Run(bool realStart) {
        SelfUpdateHooks hooks;
        hooks.progress = [&](int value) { progress.push_back(value); };
        hooks.cancelled = [&] { return cancel; };
        hooks.stopWorkers = [&] {
            stopped = true;
            AppendLine("stop workers");
        };
        if (!realStart) hooks.start = [&](const std::vector<std::string>& argv) {
            started = argv;
            return true;
        };
        SelfUpdateRequest request{Utf8ToWide(server.Url("/download/Vantreo.zip")), install, "Vantreo", L"1.0.0.0",
                                  std::string(PublisherCertificatePem())};
        return RunSelfUpdate(request, hooks);
    }

    // Rewrites the whole log with one more line; this is how the stopWorkers hook leaves "stop
    // workers" ahead of the later launches.
    void AppendLine(const std::string& line) {
        std::string text = Read(launchLog) + line + "\n";
        WriteTextFile(ByteText::FromBytes(text), launchLog);
    }

    // The launch log once it has `lines` lines (or after 30 s).
    std::vector<std::string> WaitForLaunches(std::size_t lines) {
        // Up to 300 polls, 100 ms apart (30 s). The list is rebuilt on every pass and counts only
        // newline-terminated lines, so a line still being written is ignored. After the time runs
        // out, whatever was read is returned, and the caller's size check reports the shortfall.
        std::vector<std::string> result;
        for (int i = 0; i < 300; ++i) {
            result.clear();
            std::string text = Read(launchLog);
            for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                result.push_back(text.substr(at, end - at));
            if (result.size() >= lines) break;
            std::this_thread::sleep_for(100ms);
        }
        return result;
    }

    // Maps each relative path to its bytes, with "<dir>" for folders, so comparing two snapshots
    // catches any file or folder that was added, removed or changed.
    std::map<std::string, std::string> Installation() {
        std::map<std::string, std::string> tree;
        for (const auto& e : fs::recursive_directory_iterator(install)) {
            std::string bytes = "<dir>";
            if (!e.is_directory()) ReadFileBytes(e.path().string(), bytes);
            tree[fs::relative(e.path(), install).string()] = bytes;
        }
        return tree;
    }
};

TEST_F(SelfUpdateTest, NewCopyStartsWithTheSwitchAndInstallsItself) {
    Publish();
    ASSERT_EQ(Run(true), SelfUpdateOutcome::Started);
    EXPECT_EQ(progress, (std::vector<int>{20, 100}));
    EXPECT_FALSE(fs::exists(install + "Vantreo_tmp.zip"));

    // The workers stop first; then the copy in the update folder starts with
    // the switch, installs itself and starts the installed program.
    auto launches = WaitForLaunches(3);
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[0], "stop workers");
    // A tab separates the program from its argument; the copy runs from Vantreo_tmp inside the
    // installation and is given the published version.
    EXPECT_EQ(launches[1], install + "Vantreo_tmp/Vantreo\t/UpdateVersion:1.2.0.0");
    EXPECT_EQ(launches[2], install + "Vantreo");

    EXPECT_EQ(Read(install + "Vantreo"), Read(source.Path() + "/Vantreo"));
    EXPECT_EQ(Read(install + "lib/helper.so"), "helper 2");
    // The package ships "<shipped/>" for Kestrane.xml, yet the installed record stays; Added.xml,
    // which the installation lacked, is taken from the package.
    EXPECT_EQ(Read(install + "Config/Kestrane.xml"), "<record/>");
    EXPECT_EQ(Read(install + "Config/Trace.xml"), "<trace/>");
    EXPECT_EQ(Read(install + "Config/Backup/Backup.xml"), "<backup/>");
    EXPECT_EQ(Read(install + "Config/Added.xml"), "<added/>");
}

TEST_F(SelfUpdateTest, NothingStartsWhenThePackageIsRefused) {
    GatewayTempDir keys;
    const Signer stranger = MakeOtherSigner(keys.Path());
    struct Case {
        const char* what;
        std::function<void()> publish;
        SelfUpdateOutcome outcome;
    };
    // The cases share the source folder and run in order: one renames the program to Vantreo.bin
    // and the next renames it back, and cancel is set last because nothing ever clears it.
    const Case cases[] = {
        {"no package", [&] { server.SetRoute("GET", "/download/Vantreo.zip", {404, "no"}); },
         SelfUpdateOutcome::DownloadFailed},
        {"wrong publisher", [&] { Publish(stranger); }, SelfUpdateOutcome::Refused},
        {"older package", [&] { Publish(TestPublisher(), "0.9.0.0"); }, SelfUpdateOutcome::Refused},
        {"not a ZIP", [&] { server.SetRoute("GET", "/download/Vantreo.zip", {200, "<html>"}); },
         SelfUpdateOutcome::Refused},
        {"program under another name",
         [&] {
             fs::rename(source.Path() + "/Vantreo", source.Path() + "/Vantreo.bin");
             Publish();
         },
         SelfUpdateOutcome::Refused},
        {"window closed meanwhile",
         [&] {
             fs::rename(source.Path() + "/Vantreo.bin", source.Path() + "/Vantreo");
             Publish();
             cancel = true;
         },
         SelfUpdateOutcome::Cancelled},
    };
    // Taken once, before any case; each refused case must leave the installation exactly as it was
    // at this point.
    const auto before = Installation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.publish();
        // stopped is cleared for each case, so a stop in one case cannot hide behind the next.
        stopped = false;
        EXPECT_EQ(Run(false), c.outcome);
        EXPECT_TRUE(started.empty());
        EXPECT_FALSE(stopped) << "the workers keep running when nothing will be started";
        auto after = Installation();
        after.erase("Vantreo_tmp.zip");  // a refused package stays for a look
        if (c.outcome == SelfUpdateOutcome::Cancelled)  // checked and unpacked, then left unused
            std::erase_if(after, [](const auto& kv) { return kv.first.rfind("Vantreo_tmp", 0) == 0; });
        EXPECT_EQ(after, before);
    }
}
