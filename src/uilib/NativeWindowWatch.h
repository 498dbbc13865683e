#pragma once
// What the X server says about a window that other programs (a window
// manager, xdotool, a session tool) act on behind the toolkit's back: its
// native window destroyed or unmapped by someone else, and input reaching or
// restacking another window of this program. The toolkit itself never ends a
// modal loop for these, so a window whose native window is gone would keep
// its owner blocked with nothing on the screen.
#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

struct xcb_connection_t;

namespace UiLib {

class NativeWindowWatch : public QAbstractNativeEventFilter {
public:
    struct Handlers {
        std::function<void()> destroyed;     // the native window is gone
        std::function<void()> unmapped;      // taken off the screen while the toolkit shows it
        std::function<void()> otherTouched;  // a click on, or restacking of, another window of the program
    };
    // Handlers run later on the GUI thread, never inside the event filter, and
    // only while this watch exists. Watches nothing on platforms without X.
    NativeWindowWatch(QWidget& window, Handlers handlers);
    ~NativeWindowWatch() override;
    NativeWindowWatch(const NativeWindowWatch&) = delete;
    NativeWindowWatch& operator=(const NativeWindowWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // Has the whole window painted again on the screen.
    void Redraw();

private:
    void Later(const std::function<void()>& handler, int delayMs = 0, bool forGoneWindow = false);
    bool IsOtherWindowOfProgram(WId id) const;

    QPointer<QWidget> window_;
    Handlers handlers_;
    xcb_connection_t* connection_ = nullptr;  // null without X
    std::uint8_t inputOpcode_ = 0;
    bool gone_ = false;  // the native window was destroyed
    QObject context_;  // handlers posted before the watch ended do not run
};

}  // namespace UiLib
