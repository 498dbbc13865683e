// Windows built from the real skins on the offscreen platform: notifications,
// option groups, typing, keys, closing, timers and setters from workers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "UiTestSupport.h"
#include "common/ExceptionEx.h"
#include "uilib/SkinLanguage.h"

using namespace UiLib;
using uitest::PumpUntil;
using uitest::TestWindow;

namespace {

class WindowTest : public ::testing::Test {
protected:
    // StartToolkit keeps a static pointer and returns early once the toolkit exists, so every test
    // in the program shares one toolkit.
    void SetUp() override { uitest::StartToolkit(); }

    // Creates, centres and shows a window of the given layout, then runs the loop until the window
    // has sent its init notification, so that its controls exist before the test touches them.
    std::unique_ptr<TestWindow> Open(const wchar_t* layout, int skin = kSkinEnglish) {
        auto window = std::make_unique<TestWindow>(layout, skin);
        window->Create(nullptr, L"test");
        window->CenterWindow();
        window->ShowWindow();
        // The window-init notification has no sender, so TestWindow records it with an empty name
        // after the space; if the wait times out the test fails but the window is still returned.
        EXPECT_TRUE(PumpUntil([&] { return window->Noted(L"windowinit "); }));
        return window;
    }

    // Null when the layout has no control of that name or the control has no widget; callers
    // assert before they use the result.
    static QWidget* WidgetOf(TestWindow& window, const wchar_t* name) {
        Control* control = window.FindControl(name);
        return control ? control->GetWidget() : nullptr;
    }
};

}  // namespace

TEST_F(WindowTest, ClickOnANamedButtonNotifiesItsName) {
    auto window = Open(L"KestraneGui.xml");
    for (const wchar_t* name : {L"btExe", L"btCheckUpdate", L"btTabSetting"}) {
        QWidget* button = WidgetOf(*window, name);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        // Each click is delivered as a real mouse event, and the loop runs until the matching note
        // appears.
        EXPECT_TRUE(PumpUntil([&] { return window->Noted(std::wstring(L"click ") + name); })) << name;
    }
    // A disabled button says nothing.
    window->FindControl(L"btOpen")->SetEnabled(false);
    // A missing notification cannot be waited for, so the loop runs for a fixed 50 ms and only
    // then is the absence checked.
    QTest::mouseClick(WidgetOf(*window, L"btOpen"), Qt::LeftButton);
    uitest::Pump(50);
    EXPECT_FALSE(window->Noted(L"click btOpen"));
    // The minimise button's message.
    window->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    // Minimising shows only on the native window, and only after the loop has run.
    EXPECT_TRUE(PumpUntil([&] { return window->GetNativeWindow()->isMinimized(); }));
}

TEST_F(WindowTest, OptionsOfAGroupExcludeEachOther) {
    auto window = Open(L"KestraneGui.xml");
    auto* iis = window->FindControl<Option>(L"opIIS");
    auto* nginx = window->FindControl<Option>(L"opNginx");
    ASSERT_TRUE(iis && nginx);
    // The selection is set in code first, so the click on opNginx has a selected member of the
    // group to clear.
    iis->Selected(true);
    EXPECT_TRUE(iis->IsSelected());
    QTest::mouseClick(WidgetOf(*window, L"opNginx"), Qt::LeftButton);
    // ASSERT on the click note, because the selection checks below are meaningless if the click
    // never arrived.
    ASSERT_TRUE(PumpUntil([&] { return window->Noted(L"click opNginx"); }));
    EXPECT_TRUE(nginx->IsSelected());
    EXPECT_FALSE(iis->IsSelected());
    // A second click on the selected option keeps it selected.
    QTest::mouseClick(WidgetOf(*window, L"opNginx"), Qt::LeftButton);
    uitest::Pump(30);
    EXPECT_TRUE(nginx->IsSelected());
}

TEST_F(WindowTest, TypedTextIsReadableAndTabNeverReachesTheEdit) {
    auto window = Open(L"FeedBackWnd.xml");
    QWidget* desc = WidgetOf(*window, L"edtDesc");
    QWidget* email = WidgetOf(*window, L"edtEmail");
    ASSERT_TRUE(desc && email);
    window->FindControl(L"edtDesc")->SetFocus();
    // The test waits for the focus note before typing, because the killfocus check below relies on
    // edtDesc holding the focus when Tab is pressed.
    ASSERT_TRUE(PumpUntil([&] { return window->Noted(L"setfocus edtDesc"); }));
    QTest::keyClicks(desc, "line <b>one</b>");
    QTest::keyClick(desc, Qt::Key_Tab);
    // The swallowed Tab moved the focus on, as the kit does.
    EXPECT_TRUE(PumpUntil([&] { return window->Noted(L"killfocus edtDesc"); }));
    // The markup is typed and read back unchanged, and no Tab character is appended to the text.
    EXPECT_EQ(window->FindControl(L"edtDesc")->GetText(), L"line <b>one</b>");
    const auto keys = window->Keys();
    // MessageHandler records every key-down, so exactly one VK_TAB shows that the key reached the
    // window once, although OnChar kept its character from the edit.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), VK_TAB), 1);

    std::wstring fromWorker;
    QTest::keyClicks(email, "admin@example.test");
    // The read runs on another thread and is joined before the comparison, so the typed text must
    // be readable off the GUI thread.
    std::thread([&] { fromWorker = window->FindControl(L"edtEmail")->GetText(); }).join();
    EXPECT_EQ(fromWorker, L"admin@example.test");

    // Escape, which the edit leaves to its parents, reaches the window once.
    window->FindControl(L"edtEmail")->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return window->Noted(L"setfocus edtEmail"); }));
    QTest::keyClick(email, Qt::Key_Escape);
    const auto after = window->Keys();
    EXPECT_EQ(std::count(after.begin(), after.end(), VK_ESCAPE), 1);
}

TEST_F(WindowTest, LabelsShowMarkupAsPlainText) {
    auto window = Open(L"KestraneGui.xml");
    window->FindControl(L"lbInvalidSiteAddr")->SetText(L"<b>x.test</b>, <img src=a>");
    // Hides one container and shows the other before the label is checked, because the expectation
    // below requires the label to be visible.
    window->FindControl(L"ctSign")->SetVisible(false);
    window->FindControl(L"ctSetting")->SetVisible(true);
    uitest::Pump(30);
    auto* label = dynamic_cast<QLabel*>(WidgetOf(*window, L"lbInvalidSiteAddr"));
    ASSERT_NE(label, nullptr);
    // Plain-text format is why the tags and the img element appear literally instead of being
    // rendered.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text().toStdWString(), L"<b>x.test</b>, <img src=a>");
    EXPECT_TRUE(label->isVisible());
}

TEST_F(WindowTest, SettersFromWorkersNeitherWaitNorLoseChanges) {
    auto window = Open(L"KestraneGui.xml");
    Control* result = window->FindControl(L"txtResultData");
    Control* prompt = window->FindControl(L"lbPromptInfo");
    Control* exe = window->FindControl(L"btExe");
    // The result starts empty, so its final length counts exactly the characters appended below.
    result->SetText(L"");
    constexpr int kPerWorker = 2000;
    std::atomic<int> done{0};
    std::mutex m;
    std::condition_variable finished;
    auto work = [&](wchar_t mark) {
        for (int i = 0; i < kPerWorker; ++i) {
            result->AppendText(std::wstring(1, mark));
            prompt->SetText(std::to_wstring(i));
            // The worked final values: i ends at 1999, which is odd, so the colour is 0xFFFF0000,
            // SetEnabled gets false, and the label reads 1999.
            prompt->SetTextColor(i % 2 ? 0xFFFF0000 : 0xFF000000);
            exe->SetEnabled(i % 2 == 0);
        }
        std::lock_guard lock(m);
        ++done;
        finished.notify_all();
    };
    // The GUI thread is busy (it waits here without running its loop) while
    // the workers set controls: they must finish all the same.
    std::thread a(work, L'a'), b(work, L'b');
    {
        std::unique_lock lock(m);
        // The GUI thread blocks here without running its loop for up to 20 s, so the setters must
        // neither wait for that thread nor block on it.
        EXPECT_TRUE(finished.wait_for(lock, std::chrono::seconds(20), [&] { return done == 2; }));
    }
    a.join();
    b.join();
    const std::wstring text = result->GetText();
    // Two workers times 2000 appends gives 4000 characters; with 2000 of them 'a', the rest must
    // be the other worker's 'b'.
    EXPECT_EQ(text.size(), 2u * kPerWorker);
    EXPECT_EQ(std::count(text.begin(), text.end(), L'a'), kPerWorker);
    // Once the loop runs, the widgets show the last state.
    ASSERT_TRUE(PumpUntil([&] {
        auto* label = dynamic_cast<QLabel*>(WidgetOf(*window, L"lbPromptInfo"));
        // Only once the loop runs does the label show the last value set, "1999".
        return label && label->text() == QString::number(kPerWorker - 1);
    }));
    // The last SetEnabled call, with i = 1999, passed false.
    EXPECT_FALSE(WidgetOf(*window, L"btExe")->isEnabled());
}

TEST_F(WindowTest, CloseFromAWorkerEndsTheModalLoopWithItsResult) {
    auto window = std::make_unique<TestWindow>(L"VersionWnd.xml", kSkinChinese);
    window->Create(nullptr, L"VerWnd");
    window->CenterWindow();
    // Timer id 7 fires every 10 ms, and MessageHandler counts each WM_TIMER, which the closer
    // thread polls.
    window->SetTimer(7, 10);
    // The worker closes only once the modal loop has run a tick: under load the
    // loop may start long after the worker does.
    std::thread closer([&] {
        // After 60 s the worker closes anyway, so a loop that never ticks fails on the
        // expectations instead of hanging the test.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (window->timerTicks.load() == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        window->Close(2);
    });
    // ShowModal runs the loop until Close(2) from the worker ends it, and returns that code.
    const UINT result = window->ShowModal();
    closer.join();
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(window->finalCalls, 1);
    EXPECT_GT(window->timerTicks.load(), 0);
    EXPECT_FALSE(window->IsWindow());
    // ShowWindow is never called here, so the init note shows that ShowModal alone initialises the
    // window.
    EXPECT_TRUE(window->Noted(L"windowinit "));
    // Setters after the window went are harmless.
    window->FindControl(L"lbVerState")->SetText(L"late");
    uitest::Pump(20);
}

TEST_F(WindowTest, ARefusedCloseKeepsTheWindow) {
    auto window = Open(L"FeedBackWnd.xml");
    window->refuseClose = true;
    window->Close(1);
    // A close asked for by the window system goes the same way.
    window->GetNativeWindow()->close();
    uitest::Pump(50);
    // Close(1) and the window system's close both arrive as WM_CLOSE, giving two requests, and
    // OnClose refuses both while refuseClose is set.
    EXPECT_EQ(window->closeRequests, 2);
    EXPECT_TRUE(window->IsWindow());
    EXPECT_TRUE(window->GetNativeWindow()->isVisible());
    EXPECT_EQ(window->finalCalls, 0);
    window->refuseClose = false;
    // With the refusal cleared, the same call now destroys the window and runs OnFinalMessage
    // exactly once.
    window->Close(1);
    EXPECT_TRUE(PumpUntil([&] { return !window->IsWindow(); }));
    EXPECT_EQ(window->finalCalls, 1);
}

TEST_F(WindowTest, AMissingLayoutFailsTheCreateCall) {
    TestWindow window(L"NoSuchWnd.xml", kSkinEnglish);
    // A layout missing from the skin makes Create throw ExceptionEx and leaves no window behind.
    EXPECT_THROW(window.Create(nullptr, L"x"), ExceptionEx);
    EXPECT_FALSE(window.IsWindow());
    // The test expects 135 to name no skin, so Create must throw ExceptionEx again.
    TestWindow noSkin(L"KestraneGui.xml", 135);
    EXPECT_THROW(noSkin.Create(nullptr, L"x"), ExceptionEx);
}
