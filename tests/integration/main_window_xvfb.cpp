// The main window on a real X server with real pointer and key events: tab
// buttons and Ctrl+Tab, typing into the domain field, a counted link click,
// a close refused while a deployment configures the server, then the close.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/GuiWnd.h"
#include "app/WorkerState.h"
#include "support/XvfbServer.h"
#include "uilib/UiTestSupport.h"
#include "uilib/XdotoolSupport.h"

using namespace UiLib;
using uitest::ClickOn;
using uitest::PumpUntil;
using uitest::Xdotool;

namespace {

class StepKelto : public KeltoBase {
public:
    explicit StepKelto(std::shared_ptr<std::atomic<int>> step) : step_(std::move(step)) {}
    void GetTaskStep(int& step) override { step = step_->load(); }

private:
    std::shared_ptr<std::atomic<int>> step_;
};

}  // namespace

TEST(MainWindowXvfb, RealPointerAndKeys) {
    XvfbServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    uitest::StartToolkitOnDisplay(server.Display());
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    struct Shared {
        std::mutex mutex;
        std::vector<std::wstring> urls;
        std::atomic<bool> gone{false};
    };
    auto shared = std::make_shared<Shared>();
    GuiWndServices services;
    services.openUrl = [shared](const std::wstring& url) {
        std::lock_guard lock(shared->mutex);
        shared->urls.push_back(url);
        return true;
    };
    services.windowGone = [shared] { shared->gone = true; };

    CGuiWnd window(L"KestraneGui.xml", false, services);
    window.Create(nullptr, window.Texts().title);
    window.CenterWindow();
    window.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetNativeWindow()));
    uitest::Pump(50);

    ASSERT_TRUE(ClickOn(window, L"btTabSetting"));
    ASSERT_TRUE(PumpUntil([&] { return window.CurrentTab() == 1; }));
    EXPECT_TRUE(window.FindControl(L"ctSetting")->IsVisible());

    // Typing into the domain field; a Tab stays out of it.
    ASSERT_TRUE(ClickOn(window, L"edSiteAddrs"));
    ASSERT_TRUE(Xdotool({"type", "--delay", "15", "a.test,b.test"}));
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"edSiteAddrs")->GetText() == L"a.test,b.test"; }));
    ASSERT_TRUE(Xdotool({"key", "Tab"}));
    uitest::Pump(100);
    EXPECT_EQ(window.CurrentTab(), 1);
    EXPECT_EQ(window.FindControl(L"edSiteAddrs")->GetText(), L"a.test,b.test");

    // Ctrl+Tab goes to the other tab.
    ASSERT_TRUE(Xdotool({"key", "ctrl+Tab"}));
    EXPECT_TRUE(PumpUntil([&] { return window.CurrentTab() == 0; }));

    // A link click opens its page and counts.
    ASSERT_TRUE(ClickOn(window, L"btHelp"));
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard lock(shared->mutex);
        return shared->urls.size() == 1;
    }));
    EXPECT_EQ(window.Counters().Count(CGuiWnd::kOtherLink), 1);

    // The close button while the server is being configured: refused, with
    // the prompt on the main panel.
    auto step = std::make_shared<std::atomic<int>>(4);
    window.SetKelto(std::make_unique<StepKelto>(step));
    Workers().stop = false;
    Workers().executing = true;
    window.SwitchTab(1);
    ASSERT_TRUE(ClickOn(window, L"btClose"));
    ASSERT_TRUE(PumpUntil([&] { return window.FindControl(L"lbPromptInfo")->GetText() == window.Texts().promptInformation; }));
    EXPECT_TRUE(window.IsWindow());
    EXPECT_EQ(window.CurrentTab(), 0);

    // Once the run is over the same button closes it.
    window.SetKelto(nullptr);
    Workers().executing = false;
    ASSERT_TRUE(ClickOn(window, L"btClose"));
    EXPECT_TRUE(PumpUntil([&] { return !window.IsWindow(); }));
    EXPECT_TRUE(shared->gone);
}
