#include "uilib/NativeWindowWatch.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <cstring>

namespace UiLib {

namespace {

xcb_connection_t* Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The major opcode of the X input extension, whose events carry the clicks
// (0 without it).
std::uint8_t InputExtensionOpcode(xcb_connection_t* connection) {
    static const char kName[] = "XInputExtension";
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr);
    const std::uint8_t opcode = reply && reply->present ? reply->major_opcode : 0;
    std::free(reply);
    return opcode;
}

// The window of an input extension button press, 0 for any other event.
// Layout of its device events: event type at byte 8, event window at 24.
std::uint32_t InputButtonPressWindow(const xcb_generic_event_t* event, std::uint8_t opcode) {
    constexpr std::uint16_t kButtonPress = 4;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (opcode == 0 || generic->extension != opcode || generic->event_type != kButtonPress) return 0;
    std::uint32_t window = 0;
    std::memcpy(&window, reinterpret_cast<const char*>(event) + 24, sizeof window);
    return window;
}

}  // namespace

NativeWindowWatch::NativeWindowWatch(QWidget& window, Handlers handlers)
    : window_(&window), handlers_(std::move(handlers)), connection_(Connection()) {
    if (connection_) inputOpcode_ = InputExtensionOpcode(connection_);
    if (QCoreApplication* app = QCoreApplication::instance()) app->installNativeEventFilter(this);
}

void NativeWindowWatch::Redraw() {
    // The server sends the window an exposure of all of it, and the toolkit
    // paints it all again.
    const WId own = window_ && window_->testAttribute(Qt::WA_WState_Created) ? window_->internalWinId() : 0;
    if (!connection_ || own == 0 || gone_) return;
    xcb_clear_area(connection_, 1, static_cast<xcb_window_t>(own), 0, 0, 0, 0);
    xcb_flush(connection_);
}

NativeWindowWatch::~NativeWindowWatch() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

void NativeWindowWatch::Later(const std::function<void()>& handler, int delayMs, bool forGoneWindow) {
    // The call owns its copy of the handler: a handler that closes the window
    // may end this watch while it runs. Nothing runs for a window that is gone.
    if (handler && QCoreApplication::instance())
        QTimer::singleShot(delayMs, QCoreApplication::instance(), [this, alive = QPointer<QObject>(&context_), handler, forGoneWindow] {
            if (alive && (forGoneWindow || !gone_)) handler();
        });
}

bool NativeWindowWatch::IsOtherWindowOfProgram(WId id) const {
    QWidget* widget = QWidget::find(id);
    return widget && widget->window() != window_.data();
}

bool NativeWindowWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!window_ || eventType != "xcb_generic_event_t") return false;
    // Only a window that has a native one already; asking for the id would
    // make one.
    const WId own = window_->testAttribute(Qt::WA_WState_Created) ? window_->internalWinId() : 0;
    if (own == 0) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7f) {
    case XCB_DESTROY_NOTIFY: {
        const auto* e = static_cast<const xcb_destroy_notify_event_t*>(message);
        if (e->window == own) {
            gone_ = true;
            Later(handlers_.destroyed, 0, true);
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        // The toolkit hides a window before it unmaps it: a window it still
        // shows was taken off by someone else.
        const auto* e = static_cast<const xcb_unmap_notify_event_t*>(message);
        // A destroyed window is unmapped first: wait for its destruction to
        // be heard before taking it for a window to show again.
        if (e->window == own && window_->isVisible()) Later(handlers_.unmapped, 100);
        break;
    }
    case XCB_MAP_NOTIFY: {
        // The toolkit does not always paint a window it maps from inside a
        // modal loop until an exposure comes; without a window manager
        // nothing else would send one, and the window stays blank.
        const auto* e = static_cast<const xcb_map_notify_event_t*>(message);
        if (e->window == own) QTimer::singleShot(50, &context_, [this] { Redraw(); });
        break;
    }
    case XCB_GE_GENERIC: {
        const std::uint32_t target = InputButtonPressWindow(event, inputOpcode_);
        if (target != 0 && target != own && IsOtherWindowOfProgram(target)) Later(handlers_.otherTouched);
        break;
    }
    case XCB_BUTTON_PRESS: {
        const auto* e = static_cast<const xcb_button_press_event_t*>(message);
        if (e->event != own && IsOtherWindowOfProgram(e->event)) Later(handlers_.otherTouched);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* e = static_cast<const xcb_configure_notify_event_t*>(message);
        if (e->window != own && IsOtherWindowOfProgram(e->window)) Later(handlers_.otherTouched);
        break;
    }
    default: break;
    }
    return false;
}

}  // namespace UiLib
