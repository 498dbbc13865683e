/*
 * Builds a window's Qt widgets from a parsed layout and drives them for a WindowImplBase owner,
 * turning Qt events into the kit's messages and notifications. The constructor links each control
 * back to this core and prepares fonts. Build then creates the WindowWidget, one widget per
 * control, an event filter for keys and focus, and a native-window watch. Control changes come
 * back through ShowControl, whose layout requests merge into one queued Relayout. Handlers run
 * through Guarded, and Destroy ends timers, the watch, the widget and any modal loop before
 * OnFinalMessage.
 */
#include "uilib/WindowCore.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QScreen>
#include <QWindow>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "uilib/GuiThread.h"
#include "uilib/NativeWindowWatch.h"
#include "uilib/QtText.h"
#include "uilib/SkinArchive.h"
#include "uilib/WindowImplBase.h"
#include "uilib/WindowWidget.h"

namespace UiLib {
namespace {

// Routes the keys and focus changes of the window's widgets to the window.
class EventRouter : public QObject {
public:
    // controls maps each control's widget to its control. Only those widgets report focus changes;
    // keys come from them and from the window widget.
    EventRouter(WindowCore& core, std::unordered_map<QObject*, Control*> controls)
        : core_(core), controls_(std::move(controls)) {}

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            // A key a control leaves alone travels on to its parents, which
            // are watched too: the window hears each key once, from the
            // first widget it reaches.
            auto* widget = qobject_cast<QWidget*>(target);
            // When the same event object reaches an ancestor of the widget that already saw it,
            // the key is travelling up unhandled. Returning false lets Qt go on without sending a
            // second WM_KEYDOWN. lastTarget_ is a QPointer, so a widget deleted in between reads
            // as null.
            if (event == lastKey_ && lastTarget_ && widget && widget != lastTarget_ && widget->isAncestorOf(lastTarget_))
                return false;
            lastKey_ = event;
            lastTarget_ = widget;
            // The core's answer decides whether Qt stops the key here (true) or lets the widget
            // and its parents see it.
            return core_.KeyPress(target, static_cast<QKeyEvent*>(event));
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            if (auto it = controls_.find(target); it != controls_.end()) {
                auto reason = static_cast<QFocusEvent*>(event)->reason();
                if (event->type() == QEvent::FocusIn) core_.FocusIn(*it->second, reason);
                else core_.FocusOut(*it->second, reason);
            }
            // Focus events always continue to the widget; the filter only listens.
            return false;
        default: return false;
        }
    }

private:
    WindowCore& core_;
    std::unordered_map<QObject*, Control*> controls_;
    const QEvent* lastKey_ = nullptr;  // compared only, never read
    QPointer<QWidget> lastTarget_;
};

// Maps Qt keys to the kit's VK_ codes. Backtab becomes VK_TAB, and Shift is told apart later.
// Digits and letters keep their Qt values, which are the ASCII codes of '0'-'9' and 'A'-'Z'. Any
// other key gives 0, which means no WM_KEYDOWN is sent.
WPARAM KeyCode(int key) {
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Alt: return VK_MENU;
    default: break;
    }
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z)) return static_cast<WPARAM>(key);
    return 0;
}

// Runs a handler and logs any std::exception under the name in what, giving 0 in that case.
// Exceptions not derived from std::exception are not caught here.
template <typename Call>
LRESULT Guarded(const char* what, Call call) {
    // Nothing may leave a handler into the toolkit's event processing.
    try {
        return call();
    } catch (const std::exception& e) {
        LogError("UiLib::%s, %s", what, e.what());
    }
    return 0;
}

}  // namespace

// Controls with an empty name stay out of names_, so Find never returns them. Of two controls with
// the same name, the later one wins.
WindowCore::WindowCore(WindowImplBase& owner, LayoutModel layout, std::unique_ptr<SkinArchive> skin)
    : owner_(owner), layout_(std::move(layout)), skin_(std::move(skin)), context_(std::make_unique<QObject>()) {
    for (const auto& c : layout_.controls) {
        c->core_ = this;
        if (!c->GetName().empty()) names_[c->GetName()] = c.get();
    }
    for (const LayoutFont& f : layout_.fonts) {
        QFont font(ToQString(f.name));
        font.setPixelSize(f.size);
        font.setBold(f.bold);
        font.setItalic(f.italic);
        font.setUnderline(f.underline);
        font.setStyleStrategy(QFont::PreferAntialias);
        fonts_[f.id] = font;
        // The font flagged as default wins, and the first font serves until one is flagged. For
        // example, fonts 1, 2 (default), 3 give font 2; if two fonts are flagged, the last one
        // counts.
        if (f.isDefault || fonts_.size() == 1) defaultFont_ = font;
    }
    // With no fonts, the default font is the application's default QFont set to 12 pixels.
    if (layout_.fonts.empty()) defaultFont_.setPixelSize(12);
    // Long enough for a program that moves the window in steps to finish.
    placeTimer_.setSingleShot(true);
    // Each call to Moved restarts this single-shot timer, so KeepReachable runs once, 300 ms after
    // the last move.
    placeTimer_.setInterval(300);
    QObject::connect(&placeTimer_, &QTimer::timeout, [this] { KeepReachable(); });
}

// The watch goes first so no native handler calls in, then the controls' back-pointers so they
// stop reaching this core. The widget is detached before it is deleted through the guard, which is
// null if Qt already deleted it.
WindowCore::~WindowCore() {
    watch_.reset();
    for (const auto& c : layout_.controls) c->core_ = nullptr;
    timers_.clear();
    if (window_) {
        window_->Detach();
        delete windowGuard_.data();
    }
}

void WindowCore::Build(WindowImplBase* ownerWindow, const std::wstring& title, int x, int y, int cx, int cy) {
    QWidget* parent = ownerWindow ? ownerWindow->GetNativeWindow() : nullptr;
    window_ = new WindowWidget(*this, parent);
    windowGuard_ = window_;
    window_->setWindowTitle(ToQString(title));
    window_->setFont(defaultFont_);
    if (const QPixmap* icon = layout_.icon.empty() ? nullptr : Image(layout_.icon)) window_->setWindowIcon(*icon);
    // A cx or cy of 0 or less takes the layout's size; the window is then fixed at that size.
    const int width = cx > 0 ? cx : layout_.width;
    const int height = cy > 0 ? cy : layout_.height;
    window_->setFixedSize(width, height);
    window_->move(x, y);
    MakeWidgets(*layout_.root, window_);
    std::unordered_map<QObject*, Control*> focusable;
    for (const auto& c : layout_.controls)
        if (QWidget* w = WidgetOf(*c)) focusable[w] = c.get();
    // focusable holds every control that got a widget, containers included. The router's copy of
    // it is where FocusIn and FocusOut look up their control.
    keyFilter_ = std::make_unique<EventRouter>(*this, focusable);
    window_->installEventFilter(keyFilter_.get());
    for (auto& [object, control] : focusable) object->installEventFilter(keyFilter_.get());
    // Each control's state is pushed into its widget, then Relayout places everything at once. The
    // layout requests from ShowControl collapse into one later queued pass.
    for (const auto& c : layout_.controls) ShowControl(*c);
    Relayout();
    WatchNativeWindow();
}

void WindowCore::WatchNativeWindow() {
    NativeWindowWatch::Handlers handlers;
    handlers.destroyed = [this] { NativeWindowGone(); };
    handlers.unmapped = [this] { NativeWindowUnmapped(); };
    // A modal window lost behind the window it blocks, or anywhere else,
    // comes back when the user reaches for that window, as a click on a
    // window disabled by a dialog brings the dialog up.
    handlers.otherTouched = [this] {
        if (modalLoop_ && window_ && QApplication::activeModalWidget() == window_) BringToFront();
    };
    watch_ = std::make_unique<NativeWindowWatch>(*window_, std::move(handlers));
}

// Another program destroying the native window is treated as a Cancel close: WM_CLOSE with
// IDCANCEL goes through the owner's handlers. If the window survives, Renew gives it a new native
// window. context_ is owned by this object, so its QPointer going null shows that the object
// itself was deleted during the close.
void WindowCore::NativeWindowGone() {
    if (!IsAlive()) return;
    LogWarn("UiLib: the window %s was destroyed by another program", WideToUtf8Lenient(owner_.GetWindowClassName()));
    // The close may delete the window object.
    const QPointer<QObject> objectAlive = context_.get();
    Dispatch(WM_CLOSE, IDCANCEL, 0);
    if (objectAlive && IsAlive()) window_->Renew();
}

void WindowCore::NativeWindowUnmapped() {
    // A window manager's minimising is the user's choice, except for a modal
    // window: minimised, it would leave the window it blocks dead to input.
    if (!IsAlive() || !window_->isVisible() || !modalLoop_) return;
    LogWarn("UiLib: the window %s was taken off the screen by another program; shown again",
            WideToUtf8Lenient(owner_.GetWindowClassName()));
    BringToFront();
}

void WindowCore::Moved() {
    if (IsAlive()) placeTimer_.start();
}

// The window is left alone while at least 64x16 pixels of its caption band (less if the band is
// smaller) lie inside one screen's available area. Otherwise it is clamped into the screen under
// its frame centre, or into its own or the primary screen. Example, with the band across the whole
// window: a 400x300 frame at x=-500 on a 1920-wide area goes to x=0, and at x=1900 it goes to
// 1520.
void WindowCore::KeepReachable() {
    if (!IsAlive() || !window_->isVisible() || window_->isMinimized()) return;
    const QRect frame = window_->frameGeometry();
    // CaptionBand is in window coordinates; mapToGlobal(0,0) moves it into the screen coordinates
    // that the screens' areas use.
    const QRect band = CaptionBand().translated(window_->mapToGlobal(QPoint(0, 0)));
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    const int needWidth = std::min(band.width(), 64);
    const int needHeight = std::min(band.height(), 16);
    for (QScreen* screen : screens) {
        const QRect seen = band.intersected(screen->availableGeometry());
        if (seen.width() >= needWidth && seen.height() >= needHeight) return;
    }
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    QPoint to = frame.topLeft();
    // right()+1 is the area's end, because QRect's right is the last pixel inside it. If the frame
    // is wider than the area, max puts it at the left edge.
    to.setX(std::max(area.left(), std::min(to.x(), area.right() + 1 - frame.width())));
    to.setY(std::max(area.top(), std::min(to.y(), area.bottom() + 1 - frame.height())));
    LogInfo("UiLib: the window %s was moved off the screen; moved back to %d,%d",
            WideToUtf8Lenient(owner_.GetWindowClassName()), to.x(), to.y());
    window_->move(to);
}

void WindowCore::BringToFront() {
    if (!IsAlive() || !window_->isVisible()) return;
    if (window_->isMinimized()) {
        window_->showNormal();
    } else if (QWindow* native = window_->windowHandle(); native && !native->isExposed()) {
        // The toolkit still takes it for shown and would not map it again.
        window_->hide();
        window_->show();
    }
    // Pulls the window back from off screen before raising it, so the raised window can be
    // reached.
    KeepReachable();
    window_->raise();
    window_->activateWindow();
    if (watch_) watch_->Redraw();
}

// Recurses through the layout tree, so each widget's Qt parent is the widget of its container.
void WindowCore::MakeWidgets(Control& control, QWidget* parent) {
    QWidget* widget = MakeControlWidget(control, *this, parent);
    widgets_[&control] = widget;
    for (Control* item : control.GetItems()) MakeWidgets(*item, widget);
}

Control* WindowCore::Find(std::wstring_view name) const {
    auto it = names_.find(std::wstring(name));
    return it == names_.end() ? nullptr : it->second;
}

QWidget* WindowCore::WidgetOf(const Control& control) const {
    auto it = widgets_.find(&control);
    // widgets_ holds QPointers, so a widget Qt has deleted gives null here.
    return it == widgets_.end() ? nullptr : it->second.data();
}

void WindowCore::ShowControl(Control& control) {
    if (destroyed_) return;
    QWidget* widget = WidgetOf(control);
    if (!widget) return;
    ShowRecordInWidget(control, control.GetState(), widget, *this);
    // Any state change may alter size, visibility or insets, so each one asks for a layout.
    RequestLayout();
}

void WindowCore::FocusControl(Control& control) {
    if (QWidget* widget = destroyed_ ? nullptr : WidgetOf(control)) widget->setFocus(Qt::OtherFocusReason);
}

void WindowCore::SelectOption(Option& option) {
    // Group changes are serialised across threads. Selecting an option clears every other selected
    // option with the same non-empty group; an option without a group is changed alone.
    std::lock_guard lock(groupMutex_);
    option.Change([](ControlState& s) { s.selected = true; });
    const std::wstring group = option.GetGroup();
    if (group.empty()) return;
    for (const auto& c : layout_.controls) {
        if (c.get() == &option || c->GetKind() != ControlKind::Option) continue;
        auto* other = static_cast<Option*>(c.get());
        if (other->GetGroup() == group && other->IsSelected()) other->Change([](ControlState& s) { s.selected = false; });
    }
}

void WindowCore::ScrollToTop(Control& control) {
    // Uses the control's own core, which is null once its window is gone; in that case nothing
    // happens.
    if (control.core_) ScrollWidgetToTop(control.core_->WidgetOf(control));
}

void WindowCore::Post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

void WindowCore::RequestLayout() {
    // Many changes in one turn of the event loop lead to a single Relayout. The flag stays set
    // until the queued call runs and is cleared before Relayout, so changes made during that pass
    // queue another one.
    if (layoutPending_) return;
    layoutPending_ = true;
    Post([this] {
        layoutPending_ = false;
        Relayout();
    });
}

void WindowCore::Relayout() {
    if (destroyed_ || !window_) return;
    Arrange(*layout_.root, QRect(0, 0, window_->width(), window_->height()), true);
}

// Places a control and its items, the kit's way: floating controls at their
// position inside the parent; in a vertical or horizontal layout the items with
// a fixed size get it and the others share what is left; in other containers
// every item covers the container.
void WindowCore::Arrange(Control& control, const QRect& rect, bool shown) {
    const ControlState s = control.GetState();
    QWidget* widget = WidgetOf(control);
    if (!widget) return;
    widget->setGeometry(rect);
    // shown is false for a hidden flow item or a tab page that is not selected. The widget then
    // hides with its whole subtree, since Qt children never show inside a hidden parent.
    widget->setVisible(shown && s.visible);
    if (!control.IsContainer()) return;

    // inner is in the control's own coordinates, because a child's geometry is relative to its
    // parent widget.
    const QRect inner(s.inset.left, s.inset.top, rect.width() - s.inset.left - s.inset.right,
                      rect.height() - s.inset.top - s.inset.bottom);
    std::vector<std::pair<Control*, ControlState>> flow;
    for (Control* item : control.GetItems()) {
        ControlState is = item->GetState();
        if (is.floating) {
            // Floating items use pos in parent coordinates and ignore inset and padding; a fixed
            // size takes precedence over pos's extent. For example, pos 10,10,110,40 with
            // fixedWidth 50 gives a 50x30 rect at 10,10.
            const int w = is.fixedWidth > 0 ? is.fixedWidth : is.pos.right - is.pos.left;
            const int h = is.fixedHeight > 0 ? is.fixedHeight : is.pos.bottom - is.pos.top;
            Arrange(*item, QRect(is.pos.left, is.pos.top, w, h), true);
        } else {
            flow.emplace_back(item, std::move(is));
        }
    }
    const bool vertical = control.GetKind() == ControlKind::VerticalLayout;
    const bool horizontal = control.GetKind() == ControlKind::HorizontalLayout;
    if (!vertical && !horizontal) {
        // In a tab layout only the item at selectedItem is shown. The index counts non-floating
        // items only, because floating items never enter flow.
        const int selected = control.GetKind() == ControlKind::TabLayout ? s.selectedItem : -1;
        for (std::size_t i = 0; i < flow.size(); ++i) {
            const auto& [item, is] = flow[i];
            QRect r = inner.adjusted(is.padding.left, is.padding.top, -is.padding.right, -is.padding.bottom);
            if (is.fixedWidth > 0) r.setWidth(is.fixedWidth);
            if (is.fixedHeight > 0) r.setHeight(is.fixedHeight);
            Arrange(*item, r, selected < 0 || static_cast<int>(i) == selected);
        }
        return;
    }
    // Hidden items take no room and no childPadding. fixed sums the padding along the axis and the
    // fixed sizes; the rest is split evenly among the items without a fixed size, rounded down and
    // never below 0. Example: a vertical layout 300 high with items of fixed 50, flexible,
    // flexible and childPadding 5 gives room 300-50-10 = 240 and share 120.
    int fixed = 0, flexible = 0, count = 0;
    for (const auto& [item, is] : flow) {
        if (!is.visible) continue;
        ++count;
        const int size = vertical ? is.fixedHeight : is.fixedWidth;
        fixed += vertical ? is.padding.top + is.padding.bottom : is.padding.left + is.padding.right;
        if (size > 0) fixed += size;
        else ++flexible;
    }
    const int room = (vertical ? inner.height() : inner.width()) - fixed - s.childPadding * std::max(0, count - 1);
    const int share = flexible > 0 ? std::max(0, room) / flexible : 0;
    int at = vertical ? inner.top() : inner.left();
    for (const auto& [item, is] : flow) {
        if (!is.visible) {
            // A hidden item is still arranged, with an empty rect, so its widget is hidden.
            Arrange(*item, QRect(), false);
            continue;
        }
        if (vertical) {
            const int h = is.fixedHeight > 0 ? is.fixedHeight : share;
            const int w = is.fixedWidth > 0 ? is.fixedWidth : inner.width() - is.padding.left - is.padding.right;
            at += is.padding.top;
            Arrange(*item, QRect(inner.left() + is.padding.left, at, w, h), true);
            // at moves past the item, its trailing padding and the gap, so the next item starts
            // after them.
            at += h + is.padding.bottom + s.childPadding;
        } else {
            const int w = is.fixedWidth > 0 ? is.fixedWidth : share;
            const int h = is.fixedHeight > 0 ? is.fixedHeight : inner.height() - is.padding.top - is.padding.bottom;
            at += is.padding.left;
            Arrange(*item, QRect(at, inner.top() + is.padding.top, w, h), true);
            at += w + is.padding.right + s.childPadding;
        }
    }
}

// Each file is read from the skin only once. A failed load is cached too, as a null pixmap, so the
// warning is logged once and later calls return null at once.
const QPixmap* WindowCore::Image(const std::wstring& file) {
    if (auto it = images_.find(file); it != images_.end()) return it->second.isNull() ? nullptr : &it->second;
    QPixmap pixmap;
    std::string bytes;
    if (skin_ && skin_->Read(file, bytes))
        pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()));
    if (pixmap.isNull()) LogWarn("UiLib: the skin has no usable image %s", WideToUtf8Lenient(file));
    auto& stored = images_[file] = pixmap;
    return stored.isNull() ? nullptr : &stored;
}

QFont WindowCore::Font(int id) const {
    auto it = fonts_.find(id);
    // Unknown ids give the default font.
    return it == fonts_.end() ? defaultFont_ : it->second;
}

void WindowCore::Clicked(Control& control) {
    if (control.GetKind() == ControlKind::Option) {
        auto& option = static_cast<Option&>(control);
        // An option without a group toggles on each click; an option in a group only becomes
        // selected, as a radio button would. Either way the selection changes before the click
        // notification is sent.
        if (option.GetGroup().empty()) option.Selected(!option.IsSelected());
        else option.Selected(true);
    }
    SendNotify(&control, kNotifyClick);
}

void WindowCore::UserText(Control& control, const QString& text) {
    // Text the user typed goes straight into the state under the control's mutex, without
    // ShowControl, so it is not written back into the widget.
    std::lock_guard lock(control.mutex_);
    control.state_.text = ToWide(text);
}

void WindowCore::FocusIn(Control& control, Qt::FocusReason reason) {
    // Focus coming back with the window or after a popup is no change of focus
    // between controls.
    if (&control == focus_) return;
    (void)reason;
    // The old control is cleared and sent killfocus before the new one gets setfocus, so the owner
    // never sees two focused controls.
    if (focus_) {
        Control* old = focus_;
        focus_ = nullptr;
        old->focused_ = false;
        SendNotify(old, kNotifyKillFocus);
    }
    focus_ = &control;
    control.focused_ = true;
    SendNotify(&control, kNotifySetFocus);
}

void WindowCore::FocusOut(Control& control, Qt::FocusReason reason) {
    // Losing focus to another window or to a popup keeps the control as focus_, so coming back
    // sends no notifications.
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return;
    if (focus_ != &control) return;
    focus_ = nullptr;
    control.focused_ = false;
    SendNotify(&control, kNotifyKillFocus);
}

// A key is first offered to MessageHandler as WM_KEYDOWN. If that leaves it unhandled, Tab,
// Return, Escape or the first printable character of the key's text goes to OnChar as WM_CHAR.
// Returning true keeps the key from the widget. Example: pressing a gives WM_KEYDOWN 0x41, then
// WM_CHAR 0x61.
bool WindowCore::KeyPress(QObject*, QKeyEvent* event) {
    if (destroyed_) return false;
    const WPARAM key = KeyCode(event->key());
    if (key != 0) {
        bool handled = false;
        const LRESULT r = Guarded("MessageHandler", [&] { return owner_.MessageHandler(WM_KEYDOWN, key, 0, handled); });
        (void)r;
        // destroyed_ is checked again because the handler may have closed the window.
        if (handled || destroyed_) return true;
    }
    WPARAM ch = 0;
    if (key == VK_TAB || key == VK_RETURN || key == VK_ESCAPE) ch = key;
    else if (!event->text().isEmpty() && event->text().at(0).isPrint()) ch = event->text().at(0).unicode();
    if (ch == 0) return false;
    bool handled = false;
    Guarded("OnChar", [&] { return owner_.OnChar(WM_CHAR, ch, 0, handled); });
    if (!handled) return false;
    // When OnChar takes Tab, the window moves focus itself: forward, or backward for Backtab or
    // Shift+Tab. Ctrl+Tab is left to the owner.
    if (ch == VK_TAB && window_ && !(event->modifiers() & Qt::ControlModifier))
        window_->MoveFocus(event->key() != Qt::Key_Backtab && !(event->modifiers() & Qt::ShiftModifier));
    return true;
}

void WindowCore::FirstShown() {
    if (initSent_) return;
    initSent_ = true;
    // windowinit is sent once and queued, so the owner sees it after the first show has finished.
    Post([this] { SendNotify(layout_.root, kNotifyWindowInit); });
}

QRect WindowCore::CaptionBand() const {
    if (!window_) return {};
    const ControlRect& c = layout_.caption;
    // A caption edge of 0 or less counts from the window's right or bottom. With a 400-wide
    // window, right -10 means 390 and right 0 means 400; QRect's inclusive corner then takes one
    // off.
    const int right = c.right > 0 ? c.right : window_->width() + c.right;
    const int bottom = c.bottom > 0 ? c.bottom : window_->height() + c.bottom;
    return QRect(QPoint(c.left, c.top), QPoint(right - 1, bottom - 1));
}

void WindowCore::SendNotify(Control* sender, const wchar_t* type) {
    if (destroyed_) return;
    Notification msg;
    msg.type = type;
    msg.sender = sender;
    Guarded("Notify", [&] {
        owner_.Notify(msg);
        return LRESULT{0};
    });
}

LRESULT WindowCore::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (destroyed_) return 0;
    bool handled = false;
    const LRESULT r = Guarded("MessageHandler", [&] { return owner_.MessageHandler(msg, wParam, lParam, handled); });
    // A message the owner handles, or one that destroyed the window, ends here with the handler's
    // result.
    if (handled || destroyed_) return r;
    switch (msg) {
    case WM_CLOSE: {
        const LRESULT c = Guarded("OnClose", [&] { return owner_.OnClose(msg, wParam, lParam, handled); });
        // An unhandled close destroys the window with wParam as the result, which also ends a
        // modal loop with that code.
        if (!handled) Destroy(static_cast<UINT>(wParam));
        return c;
    }
    case WM_CHAR: return Guarded("OnChar", [&] { return owner_.OnChar(msg, wParam, lParam, handled); });
    case WM_SYSCOMMAND:
        // SC_MINIMIZE minimises the widget; other system commands are ignored.
        if (wParam == SC_MINIMIZE && window_) window_->showMinimized();
        return 0;
    default: return r;
    }
}

int WindowCore::RunModal() {
    if (!IsAlive()) return -1;
    // Application modality blocks input to every other window until the loop exits. Destroy ends
    // the loop with its result, which RunModal returns.
    window_->setWindowModality(Qt::ApplicationModal);
    window_->show();
    window_->activateWindow();
    QEventLoop loop;
    modalLoop_ = &loop;
    return loop.exec();
}

void WindowCore::SetTimer(UINT id, UINT elapse) {
    if (destroyed_) return;
    auto& timer = timers_[id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        // The connection's context is context_, so the lambda is dropped when the core goes. Each
        // id has one timer, and setting it again restarts it with the new interval.
        QObject::connect(timer.get(), &QTimer::timeout, context_.get(), [this, id] { Dispatch(WM_TIMER, id, 0); });
    }
    timer->start(static_cast<int>(elapse));
}

// Erasing the timer deletes it, which stops it; an unknown id does nothing.
void WindowCore::KillTimer(UINT id) { timers_.erase(id); }

void WindowCore::Destroy(UINT result) {
    // destroyed_ is set first, so every handler and notification reached during teardown returns
    // at once.
    destroyed_ = true;
    watch_.reset();
    placeTimer_.stop();
    timers_.clear();
    focus_ = nullptr;
    QEventLoop* loop = modalLoop_;
    modalLoop_ = nullptr;
    if (window_) {
        window_->Detach();
        window_->hide();
        // deleteLater is used because Destroy may run inside an event of this very widget.
        window_->deleteLater();
        window_ = nullptr;
    }
    // The object may delete itself here: nothing of it is touched afterwards.
    WindowImplBase& owner = owner_;
    Guarded("OnFinalMessage", [&] {
        owner.OnFinalMessage();
        return LRESULT{0};
    });
    // loop was saved before OnFinalMessage could delete this object, so the modal loop can still
    // be ended.
    if (loop) loop->exit(static_cast<int>(result));
}

}  // namespace UiLib
