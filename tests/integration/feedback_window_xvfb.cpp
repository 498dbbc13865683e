// The feedback dialog on a real X server, driven by real pointer and key
// events against a real HTTPS endpoint: the placeholders give way to what the
// user types, a submission goes out, and Escape closes the dialog only when
// no submission is under way.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "app/FeedBackWnd.h"
#include "common/RunLog.h"
#include "support/JsonForTest.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/XvfbServer.h"
#include "uilib/SkinLanguage.h"
#include "uilib/UiTestSupport.h"
#include "uilib/XdotoolSupport.h"

using namespace UiLib;
using uitest::ClickOn;
using uitest::PumpUntil;
using uitest::Xdotool;

namespace {

const std::string kPath = "/ReceiveFeedbackServer";

}  // namespace

TEST(FeedbackWindowXvfb, TypedFormGoesOutAndEscapeClosesAfterwards) {
    XvfbServer display;
    ASSERT_TRUE(display.Running()) << display.Error();
    setenv("LC_ALL", "en_US.UTF-8", 1);
    uitest::StartToolkitOnDisplay(display.Display());
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    testsupport::TestHttpsServer server;
    testsupport::TestResponse slow{200, "{\"type\":\"msgResp\"}"};
    slow.delay = std::chrono::milliseconds(1500);  // long enough to press Escape during the submission
    server.SetRoute("POST", kPath, slow);
    testsupport::GatewayTempDir root;
    setenv("VANTREO_ROOT", root.Path().c_str(), 1);
    std::filesystem::create_directories(root.Path() + "/etc/vantreo");
    std::ofstream(root.Path() + "/etc/vantreo/Settings.xml")
        << "<settings><feedbackUrl>" << server.Url(kPath) << "</feedbackUrl></settings>";
    ASSERT_TRUE(SetLogDir((root.Path() + "/RunLog").c_str()));

    const auto texts = LoadLanguageTexts(kLanguageEnglish, {L"EmailHelpTip", L"PromptsSuccess"});
    FeedBackWnd window(L"FeedBackWnd.xml", L"Vantreo");
    window.Create(nullptr, L"FeedBackWnd");
    window.CenterWindow();
    window.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetNativeWindow()));

    // The pointer's click into the description clears the placeholder.
    ASSERT_TRUE(ClickOn(window, L"edtDesc"));
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"edtDesc")->GetText().empty(); }));
    ASSERT_TRUE(Xdotool({"type", "--delay", "15", "Renewal failed twice"}));
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"edtDesc")->GetText() == L"Renewal failed twice"; }));

    // Into the contact and out again with nothing typed: its placeholder returns.
    ASSERT_TRUE(ClickOn(window, L"edtEmail"));
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"edtEmail")->GetText().empty(); }));
    ASSERT_TRUE(Xdotool({"key", "Tab"}));
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"edtEmail")->GetText() == texts[0]; }));

    ASSERT_TRUE(ClickOn(window, L"btnSubmit"));
    ASSERT_TRUE(PumpUntil([&] { return !server.Requests().empty(); }, 30000));
    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    uitest::Pump(100);
    EXPECT_TRUE(window.IsWindow()) << "Escape during the submission is ignored";
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"txtPrompts")->GetText() == texts[1]; }, 30000));

    const Json::Value sent = testsupport::ParseJsonForTest(server.Requests()[0].body);
    EXPECT_EQ(sent["desc"].asString(), "Renewal failed twice");
    EXPECT_EQ(sent["contact"].asString(), "");
    EXPECT_EQ(sent["msgType"].asString(), "bug");

    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    EXPECT_TRUE(PumpUntil([&] { return !window.IsWindow(); }, 30000));
    unsetenv("VANTREO_ROOT");
}
