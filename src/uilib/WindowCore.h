#pragma once
// What a window is made of once created: its widgets, the controls of its
// layout, the skin's images, timers, focus and the close handling. GUI thread
// unless said otherwise.
#include <QFont>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "uilib/ControlWidgets.h"
#include "uilib/LayoutReader.h"
#include "uilib/UiDefs.h"

class QEventLoop;
class QKeyEvent;

namespace UiLib {

class NativeWindowWatch;
class SkinArchive;
class WindowImplBase;
class WindowWidget;

class WindowCore : public WidgetHost {
public:
    WindowCore(WindowImplBase& owner, LayoutModel layout, std::unique_ptr<SkinArchive> skin);
    ~WindowCore() override;

    WindowImplBase& Owner() const { return owner_; }
    void Build(WindowImplBase* ownerWindow, const std::wstring& title, int x, int y, int cx, int cy);
    WindowWidget* Widget() const { return window_; }
    bool IsAlive() const { return !destroyed_ && window_; }

    Control* Find(std::wstring_view name) const;
    QWidget* WidgetOf(const Control& control) const;
    void ShowControl(Control& control);
    void FocusControl(Control& control);
    // Any thread.
    void SelectOption(Option& option);
    static void ScrollToTop(Control& control);

    // Runs work on the GUI thread while the window object lives (any thread).
    void Post(std::function<void()> work);
    LRESULT Dispatch(UINT msg, WPARAM wParam, LPARAM lParam);
    void SendNotify(Control* sender, const wchar_t* type);
    int RunModal();
    void SetTimer(UINT id, UINT elapse);
    void KillTimer(UINT id);

    // From the widgets.
    const QPixmap* Image(const std::wstring& file) override;
    QFont Font(int id) const override;
    void Clicked(Control& control) override;
    void UserText(Control& control, const QString& text) override;
    void FocusIn(Control& control, Qt::FocusReason reason);
    void FocusOut(Control& control, Qt::FocusReason reason);
    bool KeyPress(QObject* target, QKeyEvent* event);
    void FirstShown();
    QRect CaptionBand() const;
    // After every move; the placement is checked once the moves settle.
    void Moved();
    // Puts the window where the user sees it and gives it the input: shown,
    // not minimised, above the program's other windows, its caption band on
    // a screen.
    void BringToFront();

private:
    void MakeWidgets(Control& control, QWidget* parent);
    void RequestLayout();
    void Relayout();
    void Arrange(Control& control, const QRect& rect, bool shown);
    void Destroy(UINT result);
    void WatchNativeWindow();
    // The native window was destroyed by someone else: the window's close
    // handling runs as for a close by the window manager; a window that
    // refuses to close gets a new native window.
    void NativeWindowGone();
    void NativeWindowUnmapped();
    // Moves the window back onto a screen when too little of its caption band
    // is left on one to drag it by.
    void KeepReachable();

    WindowImplBase& owner_;
    LayoutModel layout_;
    std::unique_ptr<SkinArchive> skin_;
    std::unordered_map<std::wstring, Control*> names_;
    std::unordered_map<const Control*, QPointer<QWidget>> widgets_;
    std::map<std::wstring, QPixmap> images_;
    std::map<int, QFont> fonts_;
    QFont defaultFont_;
    std::map<UINT, std::unique_ptr<QTimer>> timers_;
    std::unique_ptr<QObject> context_;  // target of posted work; dies with the window object
    WindowWidget* window_ = nullptr;    // owned through QPointer below
    QPointer<QWidget> windowGuard_;
    std::unique_ptr<QObject> keyFilter_;
    std::unique_ptr<NativeWindowWatch> watch_;
    QTimer placeTimer_;
    std::mutex groupMutex_;
    Control* focus_ = nullptr;
    QEventLoop* modalLoop_ = nullptr;
    bool layoutPending_ = false;
    bool destroyed_ = false;
    bool initSent_ = false;
};

}  // namespace UiLib
