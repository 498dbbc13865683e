// A window on a real X server, driven by real pointer and key events: the
// same notifications arrive as on the offscreen platform, and keyboard focus
// follows the pointer's clicks.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "support/XvfbServer.h"
#include "uilib/SkinLanguage.h"
#include "uilib/UiTestSupport.h"
#include "uilib/XdotoolSupport.h"

using namespace UiLib;
using uitest::PumpUntil;
using uitest::ClickOn;
using uitest::Xdotool;

TEST(XvfbWindow, PointerAndKeysGiveTheOffscreenNotifications) {
    XvfbServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    uitest::StartToolkitOnDisplay(server.Display());
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    uitest::TestWindow window(L"FeedBackWnd.xml", kSkinEnglish);
    window.Create(nullptr, L"FeedBackWnd");
    window.CenterWindow();
    window.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetNativeWindow()));
    ASSERT_TRUE(PumpUntil([&] { return window.Noted(L"windowinit "); }));

    // A click on a named button.
    ASSERT_TRUE(ClickOn(window, L"btnSubmit"));
    EXPECT_TRUE(PumpUntil([&] { return window.Noted(L"click btnSubmit"); }));

    // A click on an option selects it and clears the other of its group.
    auto* advice = window.FindControl<Option>(L"opAdvice");
    auto* error = window.FindControl<Option>(L"opError");
    ASSERT_TRUE(ClickOn(window, L"opAdvice"));
    EXPECT_TRUE(PumpUntil([&] { return window.Noted(L"click opAdvice"); }));
    EXPECT_TRUE(advice->IsSelected());
    EXPECT_FALSE(error->IsSelected());

    // A click into the edit gives it the focus; typed keys land in it.
    ASSERT_TRUE(ClickOn(window, L"edtEmail"));
    ASSERT_TRUE(PumpUntil([&] { return window.Noted(L"setfocus edtEmail"); }));
    ASSERT_TRUE(Xdotool({"type", "--delay", "15", "admin@example.test"}));
    EXPECT_TRUE(PumpUntil([&] { return window.FindControl(L"edtEmail")->GetText() == L"admin@example.test"; }));

    // Tab reaches the window's key handling, is kept out of the edit and
    // moves the focus on.
    ASSERT_TRUE(Xdotool({"key", "Tab"}));
    EXPECT_TRUE(PumpUntil([&] { return window.Noted(L"killfocus edtEmail"); }));
    EXPECT_EQ(window.FindControl(L"edtEmail")->GetText(), L"admin@example.test");
    auto tabs = [&] {
        const auto keys = window.Keys();
        return std::count(keys.begin(), keys.end(), VK_TAB);
    };
    EXPECT_EQ(tabs(), 1);
    EXPECT_EQ(window.ctrlTabs, 0);
    // With Ctrl held the window sees the Ctrl key state along with the Tab,
    // once, although no control takes that key.
    ASSERT_TRUE(Xdotool({"key", "ctrl+Tab"}));
    EXPECT_TRUE(PumpUntil([&] { return window.ctrlTabs >= 1; }));
    uitest::Pump(200);
    EXPECT_EQ(window.ctrlTabs, 1);
    EXPECT_EQ(tabs(), 2);

    // Dragging the caption band moves the window.
    const QPoint before = window.GetNativeWindow()->pos();
    const QPoint grip = window.GetNativeWindow()->mapToGlobal(QPoint(200, 25));
    ASSERT_TRUE(Xdotool({"mousemove", "--sync", QString::number(grip.x()), QString::number(grip.y()), "mousedown", "1",
                         "mousemove", "--sync", QString::number(grip.x() + 60), QString::number(grip.y() + 40),
                         "mouseup", "1"}));
    EXPECT_TRUE(PumpUntil([&] { return window.GetNativeWindow()->pos() == before + QPoint(60, 40); }))
        << "at " << window.GetNativeWindow()->pos().x() << "," << window.GetNativeWindow()->pos().y();

    window.Close(2);
    EXPECT_TRUE(PumpUntil([&] { return !window.IsWindow(); }));
    EXPECT_EQ(window.finalCalls, 1);

    // The other two windows, in the other language, answer the pointer alike.
    const struct {
        const wchar_t* layout;
        const wchar_t* button;
    } others[] = {{L"KestraneGui.xml", L"btTabSetting"}, {L"KestraneGui.xml", L"opApache"},
                  {L"VersionWnd.xml", L"btExeUpdate"}, {L"VersionWnd.xml", L"btClose"}};
    for (const auto& other : others) {
        uitest::TestWindow w(other.layout, kSkinChinese);
        w.Create(nullptr, L"other");
        w.CenterWindow();
        w.ShowWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.GetNativeWindow()));
        ASSERT_TRUE(ClickOn(w, other.button));
        EXPECT_TRUE(PumpUntil([&] { return w.Noted(std::wstring(L"click ") + other.button); }))
            << std::string(other.button, other.button + wcslen(other.button));
        w.Close();
        EXPECT_TRUE(PumpUntil([&] { return !w.IsWindow(); }));
    }
}
