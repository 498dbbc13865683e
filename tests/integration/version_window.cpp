// The version window on the offscreen display against a local HTTPS update
// host: its states, keys, the update from its button, and its threads
// outliving it. Screenshots of both languages go to <build>/screenshots.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/PublisherCertificate.h"
#include "app/VerWnd.h"
#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/VersionRecord.h"
#include "support/TempRoot.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/UpdatePackageFixture.h"
#include "uilib/UiTestSupport.h"

// The running program's version, as the window reads it.
VANTREO_VERSION_RECORD("1.0.0.0", VANTREO_VERSION_STRING("ProductName", "Vantreo"));

using namespace UiLib;
using namespace testsupport;
using uitest::PumpUntil;
namespace fs = std::filesystem;

namespace {

// Builds the update description the window downloads: one file entry with one version, with the
// English and Chinese notes inside CDATA sections, so newlines and non-ASCII text reach the window
// unchanged.
std::string VerInfo(const std::string& version, const std::string& en, const std::string& cn) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><file name=\"Vantreo.exe\"><version num=\"" + version +
           "\"><desp-cn><![CDATA[" + cn + "]]></desp-cn><desp-en><![CDATA[" + en +
           "]]></desp-en></version></file></config>\n";
}

// Each test gets its own HTTPS server and temporary root. A path with no route set answers 404,
// which the first test relies on.
class VerWndTest : public ::testing::Test {
protected:
    TestHttpsServer server;
    TempRoot root;
    GatewayTempDir dir;

    void SetUp() override {
        uitest::StartToolkit();
        // Written before any window exists, so the check goes to this test's server. For example,
        // port 44321 gives "localhost:44321".
        root.Write("etc/vantreo/Settings.xml",
                   "<settings><updateHost>localhost:" + std::to_string(server.Port()) + "</updateHost></settings>");
    }

    void Publish(const std::string& version) {
        // Setting the route again replaces an earlier route for the same path. The English note
        // has two lines so the description box must keep the newline.
        server.SetRoute("GET", "/download/Vantreo.update.xml.txt",
                        {200, VerInfo(version, "Faster renewals.\nFixes for Tomcat.", "续期更快。"), "text/plain"});
    }

    // These helpers read the control's own state, which worker threads set before the widget
    // catches up.
    static std::wstring Text(VerWnd& w, const wchar_t* name) { return w.FindControl(name)->GetText(); }
    static bool Visible(VerWnd& w, const wchar_t* name) { return w.FindControl(name)->IsVisible(); }
    static bool Enabled(VerWnd& w, const wchar_t* name) { return w.FindControl(name)->IsEnabled(); }
    // Clicks once the widget shows what its control says (setters from the
    // worker threads reach the widgets through the message loop).
    static void Click(VerWnd& w, const wchar_t* name) {
        Control* control = w.FindControl(name);
        // Without this wait, a click could land on a widget that is still disabled and be dropped.
        PumpUntil([&] { return control->GetWidget()->isEnabled() == control->IsEnabled(); });
        QTest::mouseClick(control->GetWidget(), Qt::LeftButton);
    }
    static void PressEscape(VerWnd& w) { QTest::keyClick(w.GetNativeWindow(), Qt::Key_Escape); }
    // The check has shown its outcome: the close button is back and the state
    // line says something else than that the check runs.
    static bool CheckDone(VerWnd& w) {
        // Matches the "checking" text of both languages, so the same wait works under either
        // locale. 20000 is the limit passed to PumpUntil.
        return PumpUntil(
            [&] {
                const std::wstring state = Text(w, L"lbVerState");
                // The close button is disabled while the check runs, so its return is part of
                // "done".
                return Enabled(w, L"btClose") && state != L"Checking version..." && state != L"正在检查版本...";
            },
            20000);
    }

    // Opens the window modally and runs script inside its message loop;
    // gives the modal result.
    static UINT RunModal(VerWnd& w, const std::function<void()>& script) {
        // The window must be created before ShowModal. The zero-delay timer queues the script, so
        // it runs only once ShowModal's message loop is spinning.
        w.Create(nullptr, L"VerWnd");
        w.CenterWindow();
        QTimer::singleShot(0, script);
        return w.ShowModal();
    }

    static void Screenshot(VerWnd& w, const std::string& name) {
        QDir().mkpath(VANTREO_BINARY_DIR "/screenshots");
        // Pumping first lets pending repaints land before the window is grabbed.
        uitest::Pump(100);
        const QImage image = w.GetNativeWindow()->grab().toImage();
        EXPECT_TRUE(image.save(QString::fromStdString(VANTREO_BINARY_DIR "/screenshots/" + name + ".png")));
    }
};

}  // namespace

// No route is published here, so the window falls back to a close button.
TEST_F(VerWndTest, UnreachableHostOffersToClose) {
    // No update information published: the host answers 404.
    VerWnd w(L"VersionWnd.xml");
    const UINT result = RunModal(w, [&] {
        ASSERT_TRUE(CheckDone(w));
        EXPECT_EQ(Text(w, L"lbVerState"), L"Not connected to the service!");
        EXPECT_FALSE(Visible(w, L"lbNewVer"));
        EXPECT_EQ(Text(w, L"lbCurVer"), L"Current Version:1.0.0.0");
        EXPECT_EQ(Text(w, L"btExeUpdate"), L"Close");
        EXPECT_EQ(w.FindControl(L"btExeUpdate")->GetBkColor(), 0xFF00C01Du);
        EXPECT_TRUE(Enabled(w, L"btExeUpdate"));
        Click(w, L"btExeUpdate");
    });
    // Clicking the update button while it reads "Close" ends the dialog with 1. Escape and btClose
    // give 2 in the other tests.
    EXPECT_EQ(result, 1u);
}

TEST_F(VerWndTest, SameVersionIsTheLatest) {
    // Same version as the VANTREO_VERSION_RECORD at the top, so nothing is newer.
    Publish("1.0.0.0");
    VerWnd w(L"VersionWnd.xml");
    const UINT result = RunModal(w, [&] {
        ASSERT_TRUE(CheckDone(w));
        EXPECT_EQ(Text(w, L"lbVerState"), L"The current is the latest version!");
        EXPECT_EQ(Text(w, L"edtDesp"), L"Update: no");
        EXPECT_EQ(Text(w, L"lbNewVer"), L"New Version:1.0.0.0");
        EXPECT_TRUE(Visible(w, L"lbNewVer"));
        EXPECT_FALSE(Visible(w, L"progUpdate"));
        EXPECT_EQ(Text(w, L"btExeUpdate"), L"Close");
        Screenshot(w, "version-latest-en");
        // Escape closes once the check is over, with result 2.
        PressEscape(w);
    });
    EXPECT_EQ(result, 2u);
}

TEST_F(VerWndTest, NewerVersionInBothLanguages) {
    Publish("1.2.0.0");
    struct Lang {
        const char* locale;
        const wchar_t* state;
        const wchar_t* description;
        const wchar_t* caption;
        const char* shot;
    };
    // Each language gets a fresh window built while LC_ALL is set. The Chinese run shows only the
    // desp-cn text and the English run only the desp-en text.
    for (const Lang& lang : {Lang{"en_US.UTF-8", L"New Version", L"Faster renewals.\nFixes for Tomcat.",
                                  L"New Version:1.2.0.0", "version-new-en"},
                             Lang{"zh_CN.UTF-8", L"有新版本了！", L"续期更快。", L"最新版本：1.2.0.0",
                                  "version-new-zh"}}) {
        ScopedEnv locale("LC_ALL", lang.locale);
        VerWnd w(L"VersionWnd.xml");
        const UINT result = RunModal(w, [&] {
            ASSERT_TRUE(CheckDone(w));
            EXPECT_EQ(Text(w, L"lbVerState"), lang.state);
            EXPECT_EQ(Text(w, L"edtDesp"), lang.description);
            EXPECT_EQ(Text(w, L"lbNewVer"), lang.caption);
            EXPECT_TRUE(Visible(w, L"progUpdate"));
            EXPECT_TRUE(Enabled(w, L"btExeUpdate"));
            EXPECT_EQ(w.FindControl(L"btExeUpdate")->GetTextColor(), 0x00FFFFFFu);
            Screenshot(w, lang.shot);
            Click(w, L"btClose");
        });
        EXPECT_EQ(result, 2u);
    }
}

TEST_F(VerWndTest, ResultOfTheMainWindowIsShownWithoutAskingAgain) {
    Publish("9.9.9.9");
    VerWnd w(L"VersionWnd.xml");
    w.SetVersionInfo(true, L"1.3.0.0", L"1.0.0.0", L"From the main window");
    RunModal(w, [&] {
        ASSERT_TRUE(CheckDone(w));
        EXPECT_EQ(Text(w, L"lbVerState"), L"New Version");
        EXPECT_EQ(Text(w, L"lbNewVer"), L"New Version:1.3.0.0");
        EXPECT_EQ(Text(w, L"edtDesp"), L"From the main window");
        w.Close(2);
    });
    // An empty request list proves the window never contacted the host.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(VerWndTest, EscapeWaitsForTheCheck) {
    // The true flag makes the server hold this answer until ReleaseStalled.
    server.SetRoute("GET", "/download/Vantreo.update.xml.txt", {200, VerInfo("1.0.0.0", "", ""), "text/plain", {}, true});
    VerWnd w(L"VersionWnd.xml");
    const UINT result = RunModal(w, [&] {
        // Once the single request has arrived, the check is known to be in flight.
        ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == 1; }));
        EXPECT_EQ(Text(w, L"lbVerState"), L"Checking version...");
        PressEscape(w);
        uitest::Pump(100);
        // The window still exists after Escape, so Escape was ignored during the check.
        EXPECT_TRUE(w.IsWindow());
        server.ReleaseStalled();
        ASSERT_TRUE(CheckDone(w));
        PressEscape(w);
    });
    EXPECT_EQ(result, 2u);
}

TEST_F(VerWndTest, ThreadsOutliveTheWindowHarmlessly) {
    // A log of this test program's own, in the build tree.
    ASSERT_TRUE(SetLogDir(VANTREO_BINARY_DIR "/test-logs-version-window"));
    const std::string logFile = GetLogFilePath();
    server.SetRoute("GET", "/download/Vantreo.update.xml.txt", {200, VerInfo("1.2.0.0", "", ""), "text/plain", {}, true});
    {
        VerWnd w(L"VersionWnd.xml");
        const UINT result = RunModal(w, [&] {
            ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == 1; }));
            // Closing while the request is still held; the scope end then destroys the window with
            // its check thread still waiting.
            w.Close(2);
        });
        EXPECT_EQ(result, 2u) << "the window closes while its check still waits";
    }
    // The check answers (cut off) after the window is gone: the thread runs to
    // its end, and logs its failure, without a window to show it in.
    server.ReleaseStalled();
    std::string log;
    EXPECT_TRUE(PumpUntil(
        [&] {
            // The entry names CheckVersion and GetVerInfo, which identifies the failure logged by
            // the orphaned check.
            ReadFileBytes(logFile, log);
            return log.find("VerWnd::CheckVersion, UpdateComm::GetVerInfo") != std::string::npos;
        },
        20000))
        << log;

    // The next window checks afresh and shows its own result.
    Publish("1.2.0.0");
    VerWnd next(L"VersionWnd.xml");
    RunModal(next, [&] {
        ASSERT_TRUE(CheckDone(next));
        EXPECT_EQ(Text(next, L"lbVerState"), L"New Version");
        next.Close(2);
    });
    // Two requests: the stalled one and the new window's own. A lower count would mean the new
    // window reused the old result.
    EXPECT_EQ(server.Requests().size(), 2u);
}

// The update from the button, with a package on the update host and the test
// stand-in as the new copy.
class VerWndUpdateTest : public VerWndTest {
protected:
    GatewayTempDir source, logDir;
    // Ends in a slash because the request and file paths below are built by appending names.
    std::string install = dir.Path() + "/";
    // Passed to the launched program through VANTREO_TEST_LAUNCH_LOG; the update test counts its
    // lines.
    std::string launchLog = logDir.Path() + "/launches";
    // Atomic so the polling reads below are well defined whichever thread runs the actions.
    std::atomic<int> stopCalls{0}, endCalls{0};

    void SetUp() override {
        VerWndTest::SetUp();
        setenv("VANTREO_TEST_LAUNCH_LOG", launchLog.c_str(), 1);
        WriteTextFile(ByteText::FromBytes("old program"), install + "Vantreo");
        fs::create_directories(install + "Config");
        // Checked after the update to show the configuration survives it.
        WriteTextFile(ByteText::FromBytes("<record/>"), install + "Config/Kestrane.xml");
        fs::copy_file(VANTREO_BINARY_DIR "/tests/update_standin", source.Path() + "/Vantreo");
        Publish("1.2.0.0");
    }
    void TearDown() override { unsetenv("VANTREO_TEST_LAUNCH_LOG"); }

    void PublishPackage(const Signer& signer) {
        const std::string package = logDir.Path() + "/package.zip";
        SignPackageFolder(source.Path(), "1.2.0.0", package, signer);
        std::string bytes;
        ReadFileBytes(package, bytes);
        server.SetRoute("GET", "/download/Vantreo.zip", {200, bytes, "application/zip"});
    }

    VerWnd::UpdateActions Actions() {
        VerWnd::UpdateActions actions;
        // Built when called: package URL, install folder, program name, current version and pinned
        // publisher certificate.
        actions.request = [this] {
            return SelfUpdateRequest{Utf8ToWide(server.Url("/download/Vantreo.zip")), install, "Vantreo", L"1.0.0.0",
                                     std::string(PublisherCertificatePem())};
        };
        // Only counted, so the update cannot stop or end the test process.
        actions.stopWorkers = [this] { ++stopCalls; };
        actions.endProcess = [this] { ++endCalls; };
        return actions;
    }

    int PackageRequests() {
        int n = 0;
        // The bool adds 0 or 1 per request.
        for (const auto& r : server.Requests()) n += r.path == "/download/Vantreo.zip";
        return n;
    }
};

TEST_F(VerWndUpdateTest, DoubleClickRunsOneUpdateThatStartsTheNewCopy) {
    PublishPackage(TestPublisher());
    VerWnd w(L"VersionWnd.xml");
    w.SetUpdateActions(Actions());
    const UINT result = RunModal(w, [&] {
        ASSERT_TRUE(CheckDone(w));
        Click(w, L"btExeUpdate");
        // The state text changes at once inside the click, so no wait is needed before checking
        // it.
        EXPECT_EQ(Text(w, L"lbVerState"), L"Updating, please don't close!");
        EXPECT_FALSE(Enabled(w, L"btClose"));
        EXPECT_FALSE(Enabled(w, L"btExeUpdate"));
        // Escape during the update must not end the dialog; the result below stays 1.
        w.SendMessage(WM_KEYDOWN, VK_ESCAPE);
        // A second click already queued behind the first.
        Notification click{kNotifyClick, w.FindControl(L"btExeUpdate")};
        // The extra click must not start a second download: PackageRequests is checked for 1
        // below.
        w.Notify(click);
    });
    EXPECT_EQ(result, 1u);
    // Polled after the dialog ends, because the update runs on after the modal loop returns.
    EXPECT_TRUE(PumpUntil([&] { return endCalls == 1; }, 20000));
    EXPECT_EQ(stopCalls, 1);
    EXPECT_EQ(PackageRequests(), 1);
    // Yields -1 when the control is missing, so the expectation fails.
    EXPECT_EQ(w.FindControl(L"progUpdate") ? dynamic_cast<Progress*>(w.FindControl(L"progUpdate"))->GetValue() : -1, 100);
    // The new copy installs itself and starts the installed program.
    ASSERT_TRUE(PumpUntil([&] {
        std::string log;
        ReadFileBytes(launchLog, log);
        // Two lines mean both launches happened: the new copy, then the installed program it
        // started.
        return std::count(log.begin(), log.end(), '\n') >= 2;
    }, 20000));
    std::string installed, standin;
    ReadFileBytes(install + "Vantreo", installed);
    ReadFileBytes(source.Path() + "/Vantreo", standin);
    EXPECT_EQ(installed, standin);
    std::string record;
    ReadFileBytes(install + "Config/Kestrane.xml", record);
    EXPECT_EQ(record, "<record/>");
}

TEST_F(VerWndUpdateTest, RefusedPackageShowsTheFailureAndStartsNothing) {
    // Signed by a key other than the pinned publisher certificate, so the package is refused.
    PublishPackage(MakeOtherSigner(logDir.Path()));
    VerWnd w(L"VersionWnd.xml");
    w.SetUpdateActions(Actions());
    const UINT result = RunModal(w, [&] {
        ASSERT_TRUE(CheckDone(w));
        Click(w, L"btExeUpdate");
        ASSERT_TRUE(PumpUntil([&] { return Text(w, L"lbVerState") == L"Update Failed!"; }, 20000));
        EXPECT_FALSE(Enabled(w, L"btClose"));
        EXPECT_FALSE(Enabled(w, L"btExeUpdate"));
        Screenshot(w, "version-failed-en");
        // Only closing the window itself ends the dialog now.
        PressEscape(w);
        // After a refused package Escape stays ignored, so the window must still exist.
        uitest::Pump(50);
        EXPECT_TRUE(w.IsWindow());
        w.Close(2);
    });
    EXPECT_EQ(result, 2u);
    // A refused package reaches neither action, leaves the old program as it was and launches
    // nothing.
    EXPECT_EQ(stopCalls, 0);
    EXPECT_EQ(endCalls, 0);
    std::string program;
    ReadFileBytes(install + "Vantreo", program);
    EXPECT_EQ(program, "old program");
    EXPECT_FALSE(fs::exists(launchLog));
}
