// The version and feedback windows over the main window on a plain X server
// (no window manager, no compositor): opened, moved and closed again and
// again through real input, each time on the screen as the user sees it, read
// back from the root window, not from the widget's own drawing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/FeedBackWnd.h"
#include "app/GuiWnd.h"
#include "app/VerWnd.h"
#include "support/TestGatewaySite.h"
#include "support/XvfbServer.h"
#include "uilib/UiTestSupport.h"
#include "uilib/XdotoolSupport.h"

using namespace UiLib;
using uitest::ClickOn;
using uitest::PumpUntil;
using uitest::Xdotool;

namespace {

// Share of the window's pixels that differ between the screen and the
// window's own drawing by more than a little.
double ScreenMismatch(QWidget* window) {
    const QImage own = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
    const QImage screen = QGuiApplication::primaryScreen()
                              ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    if (screen.size() != own.size()) return 1.0;
    long differing = 0;
    for (int y = 0; y < own.height(); ++y)
        for (int x = 0; x < own.width(); ++x) {
            const QRgb a = own.pixel(x, y), b = screen.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24)
                ++differing;
        }
    return static_cast<double>(differing) / (own.width() * own.height());
}

}  // namespace

TEST(DialogsXvfb, OpenMoveAndCloseRepeatedlyShowOnTheScreen) {
    XvfbServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    setenv("LC_ALL", "en_US.UTF-8", 1);
    uitest::StartToolkitOnDisplay(server.Display());
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    testsupport::GatewayTempDir root;
    setenv("VANTREO_ROOT", root.Path().c_str(), 1);
    std::filesystem::create_directories(root.Path() + "/etc/vantreo");
    // Nothing answers there: the version check ends at once.
    std::ofstream(root.Path() + "/etc/vantreo/Settings.xml")
        << "<settings><updateHost>127.0.0.1:9</updateHost>"
           "<feedbackUrl>https://127.0.0.1:9/ReceiveFeedbackServer</feedbackUrl></settings>";

    CGuiWnd main(L"KestraneGui.xml", false, GuiWndServices{});
    main.Create(nullptr, main.Texts().title);
    main.CenterWindow();
    main.ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.GetNativeWindow()));

    const std::vector<std::pair<const char*, std::function<std::unique_ptr<WindowImplBase>()>>> dialogs = {
        {"version", [] { return std::make_unique<VerWnd>(L"VersionWnd.xml"); }},
        {"feedback", [&] { return std::make_unique<FeedBackWnd>(L"FeedBackWnd.xml", main.Texts().title); }},
    };
    for (const auto& [name, make] : dialogs) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            std::unique_ptr<WindowImplBase> dialog = make();
            dialog->Create(&main, dialog->GetWindowClassName());
            dialog->CenterWindow();
            dialog->ShowWindow();
            QWidget* widget = dialog->GetNativeWindow();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
            uitest::Pump(300);
            EXPECT_LT(ScreenMismatch(widget), 0.02) << "over the main window";

            // Moved by another program, partly off the main window.
            const QPoint to(40 + 60 * round, 30 + 40 * round);
            ASSERT_TRUE(Xdotool({"windowmove", QString::number(widget->winId()), QString::number(to.x()),
                                 QString::number(to.y())}));
            ASSERT_TRUE(PumpUntil([&] { return widget->mapToGlobal(QPoint(0, 0)) == to; }));
            uitest::Pump(300);
            ASSERT_TRUE(dialog->IsWindow()) << "the dialog stays after a move";
            EXPECT_TRUE(widget->isVisible());
            EXPECT_LT(ScreenMismatch(widget), 0.02) << "after the move";

            // Closed with its own button once it allows it.
            Control* close = dialog->FindControl(L"btClose");
            ASSERT_TRUE(PumpUntil([&] { return close->IsEnabled() && close->GetWidget()->isEnabled(); }, 20000));
            ASSERT_TRUE(ClickOn(*dialog, L"btClose"));
            ASSERT_TRUE(PumpUntil([&] { return !dialog->IsWindow(); }, 10000));
        }
    }
    main.Close(1);
    PumpUntil([&] { return !main.IsWindow(); });
    unsetenv("VANTREO_ROOT");
}
