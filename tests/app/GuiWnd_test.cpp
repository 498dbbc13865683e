// The main window on the offscreen platform, from the real skins and language
// tables: its initial state in both languages, the click routes, the keys,
// the close rules with the deferred-answer waiter, the version check, and the
// click counters against a slow sender.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/GuiWnd.h"
#include "app/WorkerState.h"
#include "common/ExceptionEx.h"
#include "common/Settings.h"
#include "uilib/UiTestSupport.h"

using namespace UiLib;
using uitest::PumpUntil;

namespace {

// The fakes' state, owned jointly with the workers that may outlive a test.
struct Fakes {
    // Guards the plain fields below, which the window's workers write from their own threads while
    // the test reads them.
    std::mutex mutex;
    std::vector<std::wstring> openedUrls;
    // When set, openUrl still records the address but reports that nothing opened it.
    std::atomic<bool> noBrowser{false};
    int versionWndCalls = 0;
    int feedbackWndCalls = 0;
    std::wstring feedbackTitle;
    VersionCheckResult versionSeen;
    // getVersionInfo returns this; it equals currentVersion, so by default no newer version is
    // found.
    std::wstring newVersion = L"1.0.0.0";
    bool versionFails = false;
    // Read by isDeferAnswered. While false, a close that waits for the answer keeps polling.
    std::atomic<bool> deferAnswered{true};
    // answerReaders counts the isDeferAnswered calls under way, and mostAnswerReaders keeps their
    // peak; a peak of 1 shows that only one waiter ever polled.
    std::atomic<int> answerReaders{0};
    std::atomic<int> mostAnswerReaders{0};
    // Sends: what went out and how long each takes.
    std::map<std::string, int> sent;
    std::atomic<int> sendDelayMs{0};
    std::atomic<bool> sendConfirms{true};
    std::atomic<int> sendsStarted{0};
    // While installStatBlocks is set, sendInstallStat spins until releaseInstallStat is set, which
    // stands for a worker that hangs.
    std::atomic<bool> installStatBlocks{false};
    std::atomic<bool> releaseInstallStat{false};
    std::atomic<bool> gone{false};
};

// Each lambda captures the shared_ptr by value, so a worker that outlives the test keeps Fakes
// alive after the fixture drops its own handle.
GuiWndServices FakeServices(const std::shared_ptr<Fakes>& f) {
    GuiWndServices s;
    s.getVersionInfo = [f](const std::wstring&, std::wstring& v, std::wstring& d) {
        std::lock_guard lock(f->mutex);
        // Raises through ThrowEx, so the version check sees an error instead of a version.
        if (f->versionFails) ThrowEx(L"communication failed");
        v = f->newVersion;
        d = L"what is new";
    };
    s.currentVersion = [] { return std::wstring(L"1.0.0.0"); };
    s.sendInstallStat = [f] {
        // Polls every 5 ms instead of blocking on a condition, so release is seen at most a few
        // milliseconds late.
        while (f->installStatBlocks && !f->releaseInstallStat)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    s.sendAction = [f](int count, const std::string& action) {
        // Counted before the delay, so a test can see that a send has begun while it still sleeps.
        ++f->sendsStarted;
        std::this_thread::sleep_for(std::chrono::milliseconds(f->sendDelayMs.load()));
        // An unconfirmed send adds nothing to sent, and the window has to keep its count for a
        // later pass.
        if (!f->sendConfirms) return false;
        std::lock_guard lock(f->mutex);
        f->sent[action] += count;
        return true;
    };
    s.reportPause = std::chrono::milliseconds(10);
    s.isDeferAnswered = [f] {
        // Raises the peak to now. compare_exchange_weak reloads most when it fails, so the loop
        // ends once the peak is at least now. Example: the peak is 1 and a second reader overlaps,
        // so now is 2 and 2 is stored.
        const int now = ++f->answerReaders;
        int most = f->mostAnswerReaders;
        while (now > most && !f->mostAnswerReaders.compare_exchange_weak(most, now)) {
        }
        // The 2 ms sleep keeps each reader counted long enough that two waiters polling at once
        // would overlap and raise the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --f->answerReaders;
        return f->deferAnswered.load();
    };
    s.openUrl = [f](const std::wstring& url) {
        std::lock_guard lock(f->mutex);
        f->openedUrls.push_back(url);
        // The address is recorded even when false is returned, so the browserless test can still
        // see which page was asked for.
        return !f->noBrowser;
    };
    s.showVersionWnd = [f](CGuiWnd&, const VersionCheckResult& last) {
        std::lock_guard lock(f->mutex);
        ++f->versionWndCalls;
        f->versionSeen = last;
    };
    s.showFeedBackWnd = [f](CGuiWnd&, const std::wstring& title) {
        std::lock_guard lock(f->mutex);
        ++f->feedbackWndCalls;
        f->feedbackTitle = title;
    };
    s.windowGone = [f] { f->gone = true; };
    return s;
}

// A configurator that only reports a step.
class StepKelto : public KeltoBase {
public:
    // The step is shared with the test, which changes it while the window owns the configurator.
    explicit StepKelto(std::shared_ptr<std::atomic<int>> step) : step_(std::move(step)) {}
    void GetTaskStep(int& step) override { step = step_->load(); }

private:
    std::shared_ptr<std::atomic<int>> step_;
};

class MainWindow : public ::testing::Test {
protected:
    // Workers() holds process-wide state that lives across tests, so the flags are reset before
    // each window.
    void SetUp() override {
        uitest::StartToolkit();
        // The process-wide flags start clear for every window.
        Workers().stop = false;
        Workers().executing = false;
    }
    void TearDown() override {
        // Clears everything that could refuse or delay the close: no configurator, no restore, the
        // deferred answer in, and no run executing. It then closes and pumps until the window is
        // gone. Tests also call this in mid-loop before they open the next window.
        if (window_ && window_->IsWindow()) {
            window_->SetKelto(nullptr);
            window_->SetRestoring(false);
            fakes_->deferAnswered = true;
            Workers().executing = false;
            window_->Close(1);
            PumpUntil([&] { return !window_->IsWindow(); });
        }
        window_.reset();
        // Reset again after the close, because a close that goes through sets stop, as the
        // close-decision test checks.
        Workers().executing = false;
        Workers().stop = false;
    }

    CGuiWnd& Open(bool chinese = false) {
        // Replaces any earlier window_, so a loop that opens again must tear the old window down
        // first.
        window_ = std::make_unique<CGuiWnd>(L"KestraneGui.xml", chinese, FakeServices(fakes_));
        window_->Create(nullptr, window_->Texts().title);
        window_->CenterWindow();
        window_->ShowWindow();
        // Waits until the native window is really exposed, so the clicks below reach visible
        // widgets.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_->GetNativeWindow()));
        uitest::Pump(30);
        return *window_;
    }

    Control* C(const wchar_t* name) { return window_->FindControl(name); }
    void Click(const wchar_t* name) {
        // A real mouse click on the control's widget, so the route runs through the window's own
        // notification handling and not a direct call.
        QWidget* w = C(name)->GetWidget();
        ASSERT_NE(w, nullptr) << "no widget for control";
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // Asks to close and lets the request be handled.
    void AskToClose() {
        window_->Close(1);
        uitest::Pump(40);
    }
    void Screenshot(const QString& name) {
        // mkpath creates the directory tree if it is missing, so the save does not fail on a fresh
        // build tree.
        QDir().mkpath(VANTREO_SCREENSHOT_DIR);
        window_->GetNativeWindow()->grab().save(QStringLiteral(VANTREO_SCREENSHOT_DIR "/") + name);
    }

    // A fresh Fakes for each test, shared with the services handed to the window.
    std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
    std::unique_ptr<CGuiWnd> window_;
};

}  // namespace

TEST_F(MainWindow, InitialStateInBothLanguages) {
    // Each language opens its own window and tears it down at the end of the iteration.
    for (bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        CGuiWnd& w = Open(chinese);
        const GuiWndTexts& t = w.Texts();
        if (!chinese) {
            EXPECT_EQ(t.title, L"Vantreo");
        }
        // rfind with position 0 only matches at the start, so this is a prefix test. In Chinese
        // the title may carry more after the name.
        EXPECT_EQ(t.title.rfind(L"Vantreo", 0), 0u);
        EXPECT_EQ(t.promptInformation, chinese ? L"(正在执行，请不要关闭应用程序)"
                                               : L"(processing,please don't close the application)");
        EXPECT_EQ(t.saveReqCertInfo,
                  chinese ? L"(正在保存证书申请信息，请等待...)" : L"(saving the application information,please wait...)");
        EXPECT_EQ(t.StateHaveNew, chinese ? L"有新版本了！" : L"New Version");

        // Every notification leaves its line there, the first one included.
        EXPECT_EQ(C(L"txtDbg")->GetText().rfind(L"\nNotify(msg.sType = ", 0), 0u);
        // The debug box holds its notification text but stays hidden.
        EXPECT_FALSE(C(L"txtDbg")->IsVisible());
        EXPECT_TRUE(C(L"ctSign")->IsVisible());
        EXPECT_FALSE(C(L"ctSetting")->IsVisible());
        EXPECT_EQ(w.CurrentTab(), 0);
        // The selected tab has full alpha and the unselected one alpha 0, with the same green.
        EXPECT_EQ(C(L"btTabSign")->GetBkColor(), 0xFF00FF00u);
        EXPECT_EQ(C(L"btTabSetting")->GetBkColor(), 0x0000FF00u);
        // The first server option starts selected, and the others share its group, so only one can
        // be selected at a time.
        EXPECT_TRUE(w.FindControl<Option>(L"opIIS")->IsSelected());
        for (const wchar_t* o : {L"opApache", L"opTomcat", L"opNginx"}) {
            EXPECT_FALSE(w.FindControl<Option>(o)->IsSelected()) << o;
            EXPECT_EQ(w.FindControl<Option>(o)->GetGroup(), L"GroupWebServiceType");
        }
        EXPECT_FALSE(C(L"btOpen")->IsEnabled());
        EXPECT_FALSE(C(L"btRestoreWeb")->IsEnabled());
        EXPECT_TRUE(C(L"btExe")->IsEnabled());
        // The server address field comes from the settings, not from the layout.
        EXPECT_EQ(C(L"edServerAddr")->GetText(), Settings::GatewayUrl());
        EXPECT_EQ(C(L"edHttpPort")->GetText(), L"80");
        EXPECT_EQ(C(L"edHttpsPort")->GetText(), L"443");
        EXPECT_EQ(C(L"edSiteAddrs")->GetText(), L"");
        for (const wchar_t* hidden : {L"lbCert", L"edServerAddr", L"lbHttpPort", L"edHttpPort", L"lbHttpsPort",
                                      L"edHttpsPort"})
            EXPECT_FALSE(C(hidden)->IsVisible()) << hidden;
        EXPECT_EQ(C(L"lbPromptInfo")->GetText(), L"");
        if (!chinese) {
            EXPECT_EQ(C(L"btExe")->GetText(), L"One Key Deployment");
            EXPECT_EQ(C(L"btRestoreWeb")->GetText(), L"Undo Deployment");
            EXPECT_EQ(C(L"lbSiteAddrTip")->GetText(), L"(use','to seperate multiple domains)");
        }
        // The domain labels' places differ by language.
        const ControlRect addr = C(L"lbSiteAddr")->GetPos();
        const ControlRect tip = C(L"lbSiteAddrTip")->GetPos();
        // The fixed layout positions that the language tables must not move.
        EXPECT_EQ(addr.left, 104);
        EXPECT_EQ(addr.top, 68);
        // The domain label and its tip are narrower in Chinese, and the tip starts further left:
        // 163 instead of 170.
        EXPECT_EQ(C(L"lbSiteAddr")->GetFixedWidth(), chinese ? 70 : 85);
        EXPECT_EQ(tip.left, chinese ? 163 : 170);
        EXPECT_EQ(C(L"lbSiteAddrTip")->GetFixedWidth(), chinese ? 200 : 240);
        EXPECT_EQ(C(L"edSiteAddrs")->GetPos().left, 103);
        EXPECT_EQ(C(L"edSiteAddrs")->GetPos().top, 111);
        EXPECT_EQ(C(L"edSiteAddrs")->GetFixedWidth(), 560);
        EXPECT_EQ(C(L"lbInvalidSiteAddr")->GetPos().top, 158);
        for (const char* counter : {CGuiWnd::kApplyCert, CGuiWnd::kBuyLink, CGuiWnd::kOtherLink})
            EXPECT_EQ(w.Counters().Count(counter), 0) << counter;

        const QString lang = chinese ? "zh" : "en";
        Screenshot("main-window-" + lang + ".png");
        // Switches to the settings tab only for the second screenshot.
        w.SwitchTab(1);
        uitest::Pump(30);
        Screenshot("main-window-settings-" + lang + ".png");
        // Needed before the next language, because Open replaces window_.
        TearDown();
    }
}

TEST_F(MainWindow, ClicksReachTheirActions) {
    CGuiWnd& w = Open();
    Click(L"btTabSetting");
    // The click is handled in the event loop, so the test pumps until the tab changes instead of
    // checking at once.
    ASSERT_TRUE(PumpUntil([&] { return w.CurrentTab() == 1; }));
    EXPECT_TRUE(C(L"ctSetting")->IsVisible());
    EXPECT_FALSE(C(L"ctSign")->IsVisible());
    EXPECT_EQ(C(L"btTabSetting")->GetBkColor(), 0xFF00FF00u);
    // After the click the debug text is exactly one line, so each notification replaces the
    // earlier text rather than adding to it.
    EXPECT_EQ(C(L"txtDbg")->GetText(), L"\nNotify(msg.sType = click, ctl = btTabSetting");

    // Default resets what was typed and the hidden ports.
    C(L"edSiteAddrs")->SetText(L"a.test,b.test");
    C(L"edHttpPort")->SetText(L"8080");
    Click(L"btDefault");
    // Default clears the domains and puts the hidden ports back to 80 and 443, including the port
    // typed as 8080.
    ASSERT_TRUE(PumpUntil([&] { return C(L"edSiteAddrs")->GetText().empty(); }));
    EXPECT_EQ(C(L"edHttpPort")->GetText(), L"80");
    EXPECT_EQ(C(L"edHttpsPort")->GetText(), L"443");

    Click(L"btTabSign");
    ASSERT_TRUE(PumpUntil([&] { return w.CurrentTab() == 0; }));

    // The links open the table's pages and count as clicks.
    Click(L"btBuyCert");
    Click(L"btHelp");
    Click(L"lbLogo");
    // Waits for all three addresses, since each click opens its page on a worker thread.
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard lock(fakes_->mutex);
        return fakes_->openedUrls.size() == 3;
    }));
    {
        // Each page opens on a thread of its own: in any order.
        std::lock_guard lock(fakes_->mutex);
        // Both lists are sorted because the threads may finish in any order.
        std::vector<std::wstring> opened = fakes_->openedUrls;
        std::vector<std::wstring> expected = {w.Texts().WebSiteBuy, w.Texts().WebSiteHelp, w.Texts().WebSiteHome};
        std::sort(opened.begin(), opened.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(opened, expected);
    }

    Click(L"btFeedback");
    Click(L"btCheckUpdate");
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard lock(fakes_->mutex);
        return fakes_->feedbackWndCalls == 1 && fakes_->versionWndCalls == 1;
    }));
    // The feedback window gets the English title as its caption.
    EXPECT_EQ(fakes_->feedbackTitle, L"Vantreo");

    // Names are compared without regard to case.
    Button shouting(L"BTTABSETTING");
    // A hand-made notification with an upper-case name still switches the tab, because names are
    // compared without regard to case.
    Notification msg{kNotifyClick, &shouting};
    w.Notify(msg);
    EXPECT_EQ(w.CurrentTab(), 1);
    // Other notification types change nothing.
    Button tab(L"btTabSign");
    Notification focus{kNotifySetFocus, &tab};
    // A set-focus notification for the sign tab's button leaves the tab at 1.
    w.Notify(focus);
    EXPECT_EQ(w.CurrentTab(), 1);
}

TEST_F(MainWindow, ResultTextAppendsOrReplaces) {
    CGuiWnd& w = Open();
    // false replaces the text and true appends after a newline, which gives "first\nsecond".
    w.AppendResultText(false, L"first");
    w.AppendResultText(true, L"second");
    EXPECT_EQ(C(L"txtResultData")->GetText(), L"first\nsecond");
    // From several threads at once nothing is lost.
    std::vector<std::thread> writers;
    // Four threads each append 50 "x", so 200 must be found if no append is lost.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) w.AppendResultText(true, L"x");
        });
    for (auto& t : writers) t.join();
    const std::wstring text = C(L"txtResultData")->GetText();
    EXPECT_EQ(std::count(text.begin(), text.end(), L'x'), 200);
    // Replacing after the threaded appends clears all of them.
    w.AppendResultText(false, L"fresh");
    EXPECT_EQ(C(L"txtResultData")->GetText(), L"fresh");
}

// A page no browser opened leaves its address in the result box.
TEST_F(MainWindow, PageWithoutABrowserShowsItsAddress) {
    CGuiWnd& w = Open();
    // Set after Open, so only the click below meets a missing browser.
    fakes_->noBrowser = true;
    Click(L"btHelp");
    // The address shows up in the result box from the opening thread, so the test pumps until it
    // appears.
    EXPECT_TRUE(PumpUntil([&] {
        return C(L"txtResultData")->GetText().find(L"open this address yourself: " + w.Texts().WebSiteHelp) !=
               std::wstring::npos;
    })) << C(L"txtResultData")->GetText();
}

TEST_F(MainWindow, Keys) {
    CGuiWnd& w = Open();
    // All key presses go to the domain field's widget and from there to the window's handler.
    QWidget* edit = C(L"edSiteAddrs")->GetWidget();
    w.SwitchTab(1);
    uitest::Pump(20);
    // Tab alone keeps the tab; Ctrl+Tab switches to the other one and back.
    bool tabHandled = true;
    // Plain Tab returns 0 and clears the handled flag, and the tab stays at 1.
    EXPECT_EQ(w.MessageHandler(WM_KEYDOWN, VK_TAB, 0, tabHandled), 0);
    EXPECT_FALSE(tabHandled);
    EXPECT_EQ(w.CurrentTab(), 1);
    // Ctrl+Tab goes from tab 1 to 0 and back to 1.
    QTest::keyClick(edit, Qt::Key_Tab, Qt::ControlModifier);
    uitest::Pump(20);
    EXPECT_EQ(w.CurrentTab(), 0);
    QTest::keyClick(edit, Qt::Key_Tab, Qt::ControlModifier);
    uitest::Pump(20);
    EXPECT_EQ(w.CurrentTab(), 1);
    // Return answers 1, Escape and the others 0, and none is marked handled.
    bool handled = true;
    // Return answers 1; handled was set to true first so the clearing can be seen.
    EXPECT_EQ(w.MessageHandler(WM_KEYDOWN, VK_RETURN, 0, handled), 1);
    EXPECT_FALSE(handled);
    handled = true;
    EXPECT_EQ(w.MessageHandler(WM_KEYDOWN, VK_ESCAPE, 0, handled), 0);
    EXPECT_FALSE(handled);
    EXPECT_EQ(w.MessageHandler(WM_KEYDOWN, 'A', 0, handled), 0);
    // The key checks only apply to WM_KEYDOWN; a timer message carrying VK_RETURN answers 0.
    EXPECT_EQ(w.MessageHandler(WM_TIMER, VK_RETURN, 0, handled), 0);
    // Escape closes nothing.
    QTest::keyClick(edit, Qt::Key_Escape);
    uitest::Pump(30);
    EXPECT_TRUE(w.IsWindow());
    // A typed Tab never lands in the domain field.
    C(L"edSiteAddrs")->SetText(L"");
    // Typed after the field has been cleared, so the text can only be "a.test" if the Tab never
    // reaches it.
    QTest::keyClicks(edit, "a.test");
    QTest::keyClick(edit, Qt::Key_Tab);
    uitest::Pump(20);
    EXPECT_EQ(C(L"edSiteAddrs")->GetText(), L"a.test");
}

TEST_F(MainWindow, CloseDecisionsThroughTheWindow) {
    CGuiWnd& w = Open();
    // The test changes this step while the window owns the configurator.
    auto step = std::make_shared<std::atomic<int>>(0);
    w.SetKelto(std::make_unique<StepKelto>(step));
    // executing set means a run is under way, so the close rules apply.
    Workers().executing = true;
    const struct {
        int step;
        bool restoring;
        const std::wstring* prompt;
    } refused[] = {
        {1, false, &w.Texts().promptInformation},
        {3, false, &w.Texts().promptInformation},
        {4, false, &w.Texts().promptInformation},
        {5, false, &w.Texts().promptInformation},
        {0, true, &w.Texts().restoringPromptInfo},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.step);
        *step = r.step;
        w.SetRestoring(r.restoring);
        // Cleared first, so a prompt left over from the previous case cannot pass the check.
        C(L"lbPromptInfo")->SetText(L"");
        // Moves to tab 1 so that a refused close can be seen bringing the window back to tab 0.
        w.SwitchTab(1);
        AskToClose();
        EXPECT_TRUE(w.IsWindow());
        EXPECT_EQ(C(L"lbPromptInfo")->GetText(), *r.prompt);
        EXPECT_EQ(w.CurrentTab(), 0);
    }
    w.SetRestoring(false);
    // A refused close does not ask the workers to stop.
    EXPECT_FALSE(Workers().stop);

    // Step 2 between status requests closes at once.
    *step = 2;
    // Step 2 with the deferred answer already in, which is the Fakes default, closes at once. The
    // window reports that it is gone, stop is set and executing is cleared.
    w.Close(1);
    EXPECT_TRUE(PumpUntil([&] { return !w.IsWindow(); }));
    EXPECT_TRUE(fakes_->gone);
    EXPECT_TRUE(Workers().stop);
    EXPECT_FALSE(Workers().executing);
}

TEST_F(MainWindow, OneWaiterForTheDeferredAnswerThenTheCloseRulesAgain) {
    CGuiWnd& w = Open();
    // Step 2 while the deferred answer is still missing: a close has to wait for the answer.
    auto step = std::make_shared<std::atomic<int>>(2);
    w.SetKelto(std::make_unique<StepKelto>(step));
    Workers().executing = true;
    fakes_->deferAnswered = false;

    // Asked again and again while the answer is awaited: still one waiter.
    for (int i = 0; i < 5; ++i) AskToClose();
    // The waiter shows the saving prompt while it polls.
    ASSERT_TRUE(PumpUntil([&] { return C(L"lbPromptInfo")->GetText() == w.Texts().saveReqCertInfo; }));
    // Gives any extra waiter started by the repeated asks time to overlap with the first before
    // the peak is read.
    uitest::Pump(300);
    EXPECT_TRUE(w.IsWindow());
    EXPECT_EQ(fakes_->mostAnswerReaders, 1);

    // The answer arrives and the deployment goes on to configure the server:
    // the waiter's close meets the rules again and is refused.
    *step = 4;
    // With step now 4, the waiter's own close attempt meets a refusing step and shows the
    // processing prompt.
    fakes_->deferAnswered = true;
    ASSERT_TRUE(PumpUntil([&] { return C(L"lbPromptInfo")->GetText() == w.Texts().promptInformation; }));
    uitest::Pump(150);
    EXPECT_TRUE(w.IsWindow());

    // With the record written and the run over, the window closes.
    *step = 0;
    // Step 0 and no run executing: nothing refuses the close.
    Workers().executing = false;
    w.Close(1);
    EXPECT_TRUE(PumpUntil([&] { return !w.IsWindow(); }));
}

TEST_F(MainWindow, TheWaiterClosesTheWindowOnceTheAnswerIsIn) {
    CGuiWnd& w = Open();
    auto step = std::make_shared<std::atomic<int>>(2);
    w.SetKelto(std::make_unique<StepKelto>(step));
    Workers().executing = true;
    // The close waits, and the waiter polls until the answer comes.
    fakes_->deferAnswered = false;
    AskToClose();
    ASSERT_TRUE(PumpUntil([&] { return C(L"lbPromptInfo")->GetText() == w.Texts().saveReqCertInfo; }));
    EXPECT_TRUE(w.IsWindow());
    fakes_->deferAnswered = true;
    // No second close is asked for; the waiter closes the window once the answer is in.
    EXPECT_TRUE(PumpUntil([&] { return !w.IsWindow(); }));
}

TEST_F(MainWindow, VersionCheckSetsTheCaption) {
    // A newer published version counts as new, while an equal or older one does not. A failed
    // check leaves the caption colour as the layout set it and reports no new version.
    const struct {
        const wchar_t* published;
        bool fails;
        bool hasNew;
    } cases[] = {
        {L"1.0.0.1", false, true},
        {L"1.0.0.0", false, false},
        {L"0.9.9.9", false, false},
        {L"2.0.0.0", true, false},
    };
    for (const auto& c : cases) {
        // Copies each wide character to a char; this only reads correctly for the ASCII version
        // strings.
        SCOPED_TRACE(std::string(c.published, c.published + wcslen(c.published)));
        {
            // Set before Open, because the window checks the version as it opens.
            std::lock_guard lock(fakes_->mutex);
            fakes_->newVersion = c.published;
            fakes_->versionFails = c.fails;
        }
        CGuiWnd& w = Open();
        // The colour as the layout set it, read before the check can change it.
        const std::uint32_t layoutColor = C(L"btCheckUpdate")->GetTextColor();
        if (c.fails) {
            // A failed check changes nothing, so there is no condition to wait for, only a fixed
            // pump.
            uitest::Pump(200);
            EXPECT_EQ(C(L"btCheckUpdate")->GetTextColor(), layoutColor);
            EXPECT_FALSE(w.LastVersionCheck().hasNewVersion);
        } else {
            const std::uint32_t color = c.hasNew ? 0xFFFF0000u : 0xFF30A139u;
            ASSERT_TRUE(PumpUntil([&] { return C(L"btCheckUpdate")->GetTextColor() == color; }));
            EXPECT_EQ(C(L"btCheckUpdate")->GetText(), c.hasNew ? L"New Version" : L"Check Version");
            EXPECT_EQ(w.LastVersionCheck().hasNewVersion, c.hasNew);
            // The published version is kept even when it is older, for example 0.9.9.9.
            EXPECT_EQ(w.LastVersionCheck().newVersion, c.published);
        }
        // The version window gets the last check.
        Click(L"btCheckUpdate");
        ASSERT_TRUE(PumpUntil([&] {
            std::lock_guard lock(fakes_->mutex);
            return fakes_->versionWndCalls > 0;
        }));
        {
            std::lock_guard lock(fakes_->mutex);
            EXPECT_EQ(fakes_->versionSeen.hasNewVersion, c.hasNew);
            // Reset so the next case waits for its own call.
            fakes_->versionWndCalls = 0;
        }
        TearDown();
    }
}

TEST_F(MainWindow, ClicksMadeDuringASlowSendAreNeverLost) {
    // Each send sleeps 150 ms, so clicks keep arriving while a report is under way.
    fakes_->sendDelayMs = 150;
    CGuiWnd& w = Open();
    int clicks = 0;
    // Click on while reports are under way.
    for (int round = 0; round < 6; ++round) {
        const int started = fakes_->sendsStarted;
        for (int i = 0; i < 3; ++i, ++clicks) Click(L"btHelp");
        Click(L"btBuyCert");
        // Waits for the next send to begin, so the next round's clicks land while it sleeps. A
        // timeout is not asserted.
        PumpUntil([&] { return fakes_->sendsStarted > started; }, 2000);
    }
    // Every click sent once the reports catch up: 18 help clicks as otherLink and 6 as buyLink,
    // and the counters go back to 0.
    ASSERT_TRUE(PumpUntil(
        [&] {
            std::lock_guard lock(fakes_->mutex);
            return fakes_->sent["otherLink"] == clicks && fakes_->sent["buyLink"] == 6;
        },
        10000))
        << "sent " << fakes_->sent["otherLink"] << " of " << clicks;
    EXPECT_EQ(w.Counters().Count(CGuiWnd::kOtherLink), 0);
    EXPECT_EQ(w.Counters().Count(CGuiWnd::kBuyLink), 0);

    // An unconfirmed send keeps the count for the next pass.
    fakes_->sendConfirms = false;
    // Both clicks meet refused sends.
    Click(L"btHelp");
    Click(L"btHelp");
    const int started = fakes_->sendsStarted;
    // Waits for at least two more sends to begin, so the count has survived a refused pass.
    ASSERT_TRUE(PumpUntil([&] { return fakes_->sendsStarted > started + 1; }, 5000));
    EXPECT_EQ(w.Counters().Count(CGuiWnd::kOtherLink), 2);
    fakes_->sendConfirms = true;
    // Once sends are confirmed again, the kept count goes out and the counter returns to 0.
    EXPECT_TRUE(PumpUntil([&] { return w.Counters().Count(CGuiWnd::kOtherLink) == 0; }, 5000));
    std::lock_guard lock(fakes_->mutex);
    // 18 earlier clicks plus 2, with nothing lost and nothing sent twice.
    EXPECT_EQ(fakes_->sent["otherLink"], clicks + 2);
}

TEST_F(MainWindow, ClosingNeverWaitsForAHangingWorker) {
    // The statistics worker started at open will hang until it is released.
    fakes_->installStatBlocks = true;
    CGuiWnd& w = Open();
    ASSERT_TRUE(PumpUntil([&] { return Workers().installStatRunning.load(); }));
    // AnyWorkerRunning counts the hanging statistics worker as well.
    EXPECT_TRUE(w.AnyWorkerRunning());
    w.Close(1);
    // The window goes while the statistics still hang.
    ASSERT_TRUE(PumpUntil([&] { return !w.IsWindow(); }));
    // The statistics worker still runs after the window has gone, while the window's own workers
    // have ended.
    EXPECT_TRUE(Workers().installStatRunning);
    EXPECT_FALSE(w.WindowWorkersRunning());
    // The window object is destroyed while the worker still holds Fakes through its lambda.
    window_.reset();
    // The left worker ends later without the window.
    fakes_->releaseInstallStat = true;
    // Released, the worker ends on its own and clears its running flag.
    EXPECT_TRUE(PumpUntil([&] { return !Workers().installStatRunning.load(); }));
}
