// The version window on a real X server with real key and pointer events:
// Escape does nothing while the check runs and closes afterwards; a click on
// the update button runs the update, and after a refused package only the
// window's own close ends the dialog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "app/PublisherCertificate.h"
#include "app/VerWnd.h"
#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/VersionRecord.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/UpdatePackageFixture.h"
#include "support/XvfbServer.h"
#include "uilib/UiTestSupport.h"
#include "uilib/XdotoolSupport.h"

VANTREO_VERSION_RECORD("1.0.0.0", VANTREO_VERSION_STRING("ProductName", "Vantreo"));

using namespace UiLib;
using uitest::ClickOn;
using uitest::PumpUntil;
using uitest::Xdotool;

namespace {

std::wstring State(VerWnd& window) { return window.FindControl(L"lbVerState")->GetText(); }

}  // namespace

TEST(VersionWindowXvfb, EscapeAndUpdateButtonWithRealInput) {
    XvfbServer display;
    // On failure, the message gives the reason Xvfb did not start.
    ASSERT_TRUE(display.Running()) << display.Error();
    // Set before the toolkit starts, so the window shows the English texts compared below.
    setenv("LC_ALL", "en_US.UTF-8", 1);
    uitest::StartToolkitOnDisplay(display.Display());
    // Requires the X11 platform so that xdotool's events reach the window.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    testsupport::TestHttpsServer server;
    testsupport::TestResponse stalled{200,
                                      "<config><file name=\"Vantreo.exe\"><version num=\"1.2.0.0\"><desp-en>Notes"
                                      "</desp-en></version></file></config>",
                                      "text/plain"};
    // Holds the answer until ReleaseStalled.
    stalled.stall = true;
    server.SetRoute("GET", "/download/Vantreo.update.xml.txt", stalled);
    testsupport::GatewayTempDir root, install, keys, source;
    // Points the program at this root, where it reads etc/vantreo/Settings.xml.
    setenv("VANTREO_ROOT", root.Path().c_str(), 1);
    std::filesystem::create_directories(root.Path() + "/etc/vantreo");
    std::ofstream(root.Path() + "/etc/vantreo/Settings.xml")
        << "<settings><updateHost>localhost:" << server.Port() << "</updateHost></settings>";
    ASSERT_TRUE(SetLogDir((root.Path() + "/RunLog").c_str()));

    // A package the pinned publisher did not sign.
    std::filesystem::copy_file(VANTREO_BINARY_DIR "/tests/update_standin", source.Path() + "/Vantreo");
    // Signed by a key other than the pinned publisher certificate, so the update fails after the
    // download.
    testsupport::SignPackageFolder(source.Path(), "1.2.0.0", keys.Path() + "/package.zip",
                                   testsupport::MakeOtherSigner(keys.Path()));
    std::string package;
    ReadFileBytes(keys.Path() + "/package.zip", package);
    server.SetRoute("GET", "/download/Vantreo.zip", {200, package, "application/zip"});
    WriteTextFile(ByteText::FromBytes("old program"), install.Path() + "/Vantreo");

    VerWnd window(L"VersionWnd.xml");
    VerWnd::UpdateActions actions;
    // Captures by reference and is reused by the second window, so both report into the same
    // flags.
    actions.request = [&] {
        return SelfUpdateRequest{Utf8ToWide(server.Url("/download/Vantreo.zip")), install.Path() + "/", "Vantreo",
                                 L"1.0.0.0", std::string(PublisherCertificatePem())};
    };
    bool stopped = false, ended = false;
    actions.stopWorkers = [&] { stopped = true; };
    actions.endProcess = [&] { ended = true; };
    window.SetUpdateActions(actions);
    window.Create(nullptr, L"VerWnd");
    window.CenterWindow();
    window.ShowWindow();
    // Real key events only reach a window that is mapped and exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetNativeWindow()));

    ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == 1; }, 30000));
    // A real key press through the X server, not a posted message.
    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    uitest::Pump(200);
    EXPECT_TRUE(window.IsWindow()) << "Escape while the check runs is ignored";
    EXPECT_EQ(State(window), L"Checking version...");

    // Swapped in before the release, so the next window gets a full answer while the held one is
    // cut off.
    server.SetRoute("GET", "/download/Vantreo.update.xml.txt",
                    {200, "<config><file name=\"Vantreo.exe\"><version num=\"1.2.0.0\"><desp-en>Notes</desp-en>"
                          "</version></file></config>", "text/plain"});
    server.ReleaseStalled();  // the stalled answer ends cut off: not connected
    ASSERT_TRUE(PumpUntil([&] { return State(window) == L"Not connected to the service!"; }, 30000));
    window.Close(2);
    // Waits until the first window is gone before opening the second.
    ASSERT_TRUE(PumpUntil([&] { return !window.IsWindow(); }, 30000));

    // Again, now the host answers: the pointer starts the update.
    VerWnd second(L"VersionWnd.xml");
    second.SetUpdateActions(actions);
    second.Create(nullptr, L"VerWnd");
    second.CenterWindow();
    second.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second.GetNativeWindow()));
    ASSERT_TRUE(PumpUntil([&] { return State(second) == L"New Version"; }, 30000));
    // Waits for the widget itself, since the pointer click hits the widget and not the control.
    ASSERT_TRUE(PumpUntil([&] { return second.FindControl(L"btExeUpdate")->GetWidget()->isEnabled(); }));
    ASSERT_TRUE(ClickOn(second, L"btExeUpdate"));
    ASSERT_TRUE(PumpUntil([&] { return State(second) == L"Update Failed!"; }, 30000));
    // Neither action ran, because the refused package stops the update first.
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(ended);
    // After the failure a real Escape is ignored; only Close ends the window.
    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    uitest::Pump(200);
    EXPECT_TRUE(second.IsWindow()) << "after a failed update only the window's own close ends it";
    second.Close(2);
    EXPECT_TRUE(PumpUntil([&] { return !second.IsWindow(); }, 30000));

    std::string program;
    ReadFileBytes(install.Path() + "/Vantreo", program);
    EXPECT_EQ(program, "old program");
    // Only VANTREO_ROOT is unset; LC_ALL stays as set above.
    unsetenv("VANTREO_ROOT");
}
