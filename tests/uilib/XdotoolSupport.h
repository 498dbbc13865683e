#pragma once
// Real pointer and key events on the X server of a window test, through
// xdotool, while the message loop keeps going so the window answers.
#include <QProcess>
#include <QStringList>
#include <QWidget>

#include "uilib/UiTestSupport.h"
#include "uilib/WindowImplBase.h"

namespace uitest {

// Runs xdotool with the arguments; false when it fails or hangs.
inline bool Xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/xdotool"), arguments);
    if (!tool.waitForStarted(5000)) return false;
    if (!PumpUntil([&] { return tool.state() == QProcess::NotRunning; }, 15000)) {
        tool.kill();
        tool.waitForFinished(2000);
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// Moves the pointer to the point (global coordinates) and clicks there. No
// "--sync": it waits for a motion, and there is none when the pointer already
// stands there (a second click on the same button).
inline bool ClickAt(const QPoint& at) {
    return Xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "sleep", "0.1", "click", "1"});
}

// Clicks the middle of the named control.
inline bool ClickOn(const UiLib::WindowImplBase& window, const wchar_t* name) {
    UiLib::Control* control = window.FindControl(name);
    QWidget* widget = control ? control->GetWidget() : nullptr;
    if (!widget) return false;
    return ClickAt(widget->mapToGlobal(widget->rect().center()));
}

}  // namespace uitest
