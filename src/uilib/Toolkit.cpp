/*
 * Starts the Qt application only after checking that the requested platform has a display named.
 * It then offers process-wide GUI helpers on the single QCoreApplication: posting work to the GUI
 * thread, running and quitting its event loop, message boxes in the kit's MB_/ID vocabulary,
 * closing or raising modal windows and reading modifier keys. The helpers reach the application
 * through QCoreApplication::instance(). Most of them do nothing, or give a failure value, while
 * there is no application.
 */
#include "uilib/Toolkit.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QThread>
#include <cstdlib>
#include <string>

#include "common/RunLog.h"
#include "uilib/GuiThread.h"
#include "uilib/QtText.h"
#include "uilib/WindowImplBase.h"
#include "uilib/WindowWidget.h"

namespace UiLib {
namespace {

// The platform the process will ask for: the first of QT_QPA_PLATFORM's list.
std::string RequestedPlatform() {
    const char* value = std::getenv("QT_QPA_PLATFORM");
    std::string name = value ? value : "";
    // Only the first entry of a list such as "wayland;xcb" counts; when there is no separator,
    // find_first_of gives npos and the whole string is kept. An unset or empty variable falls back
    // to xcb.
    name = name.substr(0, name.find_first_of(";:"));
    return name.empty() ? "xcb" : name;
}

// Only these two platforms need a display variable; other platform plugins go straight to
// QApplication.
bool NeedsDisplay(const std::string& platform) { return platform == "xcb" || platform == "wayland"; }

// The display library ends the process when it cannot connect; this turns
// that end into a logged, orderly exit instead of an abort with a core dump.
void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // During startup, messages other than fatal ones are dropped.
    if (type != QtFatalMsg) return;
    LogError("UiLib::Toolkit::Start, the display cannot be used: %s", message.toStdString());
    // _Exit ends the process at once, without atexit handlers or static destructors, so the fatal
    // message leads to neither an abort nor a core dump.
    std::_Exit(Toolkit::kNoDisplayExitCode);
}

}  // namespace

struct Toolkit::Impl {
    std::unique_ptr<QApplication> app;
};

Toolkit::Toolkit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Toolkit::~Toolkit() = default;

std::unique_ptr<Toolkit> Toolkit::Start(int& argc, char** argv) {
    const std::string platform = RequestedPlatform();
    if (NeedsDisplay(platform)) {
        // xcb reads DISPLAY and wayland reads WAYLAND_DISPLAY. An empty value counts as unset, so
        // Start returns null instead of letting QApplication fail.
        const char* display = std::getenv(platform == "xcb" ? "DISPLAY" : "WAYLAND_DISPLAY");
        if (!display || !*display) {
            LogError("UiLib::Toolkit::Start, no display: %s is not set", platform == "xcb" ? "DISPLAY" : "WAYLAND_DISPLAY");
            return nullptr;
        }
    }
    auto impl = std::make_unique<Impl>();
    // The handler covers only QApplication's construction. The previous handler is put back right
    // after, so later fatal messages behave as Qt's own.
    QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
    impl->app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    // Closing the last window does not end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    return std::unique_ptr<Toolkit>(new Toolkit(std::move(impl)));
}

bool IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The work is queued on the application object, so it runs on the GUI thread from its event
    // loop, even when posted from the GUI thread itself. Without an application it is dropped.
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

int MessageLoop() { return QCoreApplication::instance() ? QApplication::exec() : -1; }

void QuitMessageLoop(int code) {
    // The exit is posted rather than called, so it runs on the GUI thread whichever thread asks.
    PostToGui([code] { QCoreApplication::exit(code); });
}

UINT MessageBox(WindowImplBase* owner, std::wstring_view text, std::wstring_view caption, UINT type) {
    if (!QCoreApplication::instance()) return IDCANCEL;
    UINT answer = IDCANCEL;
    auto ask = [&] {
        QMessageBox box(owner ? owner->GetNativeWindow() : nullptr);
        box.setTextFormat(Qt::PlainText);
        box.setText(ToQString(text));
        box.setWindowTitle(ToQString(caption));
        // The bits above the low nibble choose the icon and the low nibble chooses the buttons.
        // For example, MB_YESNO | MB_ICONQUESTION (0x24) gives a Question icon with Yes and No.
        // Unknown values give no icon or only OK.
        switch (type & 0xF0) {
        case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
        case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
        case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
        case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
        default: break;
        }
        switch (type & 0xF) {
        case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
        case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        default: box.setStandardButtons(QMessageBox::Ok); break;
        }
        switch (box.exec()) {
        case QMessageBox::Ok: answer = IDOK; break;
        case QMessageBox::Yes: answer = IDYES; break;
        case QMessageBox::No: answer = IDNO; break;
        // Any other result, such as Cancel, gives IDCANCEL.
        default: answer = IDCANCEL; break;
        }
    };
    if (IsGuiThread()) ask();
    else QMetaObject::invokeMethod(QCoreApplication::instance(), ask, Qt::BlockingQueuedConnection);
    return answer;
}

void CloseModalWindows() {
    PostToGui([] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // Only visible modal top-level widgets are touched. Dialogs are rejected, so they
            // finish with their rejected result; other widgets get close(), whose close event may
            // refuse.
            if (!window->isVisible() || !window->isModal()) continue;
            if (auto* dialog = qobject_cast<QDialog*>(window)) dialog->reject();
            else window->close();
        }
    });
}

void BringModalWindowToFront() {
    // The kit's own windows use BringToFront, which also restores minimised or unmapped windows
    // and pulls them back onto a screen. Other modal widgets are only raised and activated.
    if (auto* window = dynamic_cast<WindowWidget*>(QApplication::activeModalWidget())) window->BringToFront();
    else if (QWidget* other = QApplication::activeModalWidget()) {
        other->raise();
        other->activateWindow();
    }
}

short GetKeyState(WPARAM key) {
    // The keys held as of the input being handled, not the keyboard now, so a
    // quick Ctrl+Tab handled late still reads as one.
    const Qt::KeyboardModifiers held = QGuiApplication::keyboardModifiers();
    bool down = false;
    if (key == VK_CONTROL) down = held & Qt::ControlModifier;
    else if (key == VK_SHIFT) down = held & Qt::ShiftModifier;
    else if (key == VK_MENU) down = held & Qt::AltModifier;
    // As in the Win32 convention, the high bit (0x8000, which is -32768 as a short) marks a held
    // key. Keys other than these three always read as up.
    return down ? static_cast<short>(-32768) : 0;
}

}  // namespace UiLib
