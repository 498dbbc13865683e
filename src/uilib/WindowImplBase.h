#pragma once
// The base of every window: a frameless, fixed-size window built from a
// layout in the skin, dragged by its caption band. A derived window names its
// class and layout, and handles notifications and messages on the GUI thread.
//
// Create, ShowWindow, CenterWindow, ShowModal and SendMessage belong to the GUI
// thread; Close, PostMessage, SetTimer, KillTimer and every control setter may
// be called from any thread and never wait.
#include <memory>
#include <string>
#include <string_view>

#include "uilib/Control.h"
#include "uilib/UiDefs.h"

class QWidget;

namespace UiLib {

class WindowCore;

class WindowImplBase : public INotifier {
public:
    WindowImplBase();
    ~WindowImplBase() override;
    WindowImplBase(const WindowImplBase&) = delete;
    WindowImplBase& operator=(const WindowImplBase&) = delete;

    virtual std::wstring GetWindowClassName() const = 0;
    // After the window is gone; the last call the kit makes on the object.
    virtual void OnFinalMessage();
    // After the controls are built, before the window is shown.
    virtual void InitWindow();
    virtual std::wstring GetSkinFolder() { return std::wstring(); }
    virtual std::wstring GetSkinFile() = 0;
    virtual int GetResourceType() const { return kSkinZipResource; }
    virtual int GetResourceID() const { return 0; }
    // A close request that the message filter left alone; setting handled
    // keeps the window open.
    virtual LRESULT OnClose(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    // A typed character (wParam); setting handled drops it. A dropped Tab
    // still moves the focus to the next control.
    virtual LRESULT OnChar(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    // Every message first; setting handled ends its handling.
    virtual LRESULT MessageHandler(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    virtual LRESULT ResponseDefaultKeyEvent(WPARAM key);
    void Notify(Notification& msg) override;

    // Builds the window from its layout. owner: the window this one stays in
    // front of, or null. name: the window title. A zero size takes the
    // layout's. Throws ExceptionEx when the skin or layout cannot be read
    // (after an error line and a message box).
    void Create(WindowImplBase* owner, std::wstring_view name, UINT style = 0, UINT exStyle = 0, int x = 0, int y = 0,
                int cx = 0, int cy = 0);
    bool IsWindow() const;
    void CenterWindow();
    void ShowWindow(bool show = true, bool takeFocus = true);
    // Shows the window, keeps the other windows from input and runs a message
    // loop until the window closes; gives the result of Close. -1 when the
    // window was not created.
    UINT ShowModal();
    void Close(UINT result = IDOK);
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    void PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    // WM_TIMER with the id every elapse milliseconds, until KillTimer.
    void SetTimer(UINT id, UINT elapse);
    void KillTimer(UINT id);

    // Null when no control has that name (or before Create).
    Control* FindControl(std::wstring_view name) const;
    template <typename T>
    T* FindControl(std::wstring_view name) const {
        return dynamic_cast<T*>(FindControl(name));
    }

    // The window's widget (GUI thread), for screenshots and tests; null
    // before Create and after the window closed.
    QWidget* GetNativeWindow() const;

private:
    friend class WindowCore;
    std::unique_ptr<WindowCore> core_;
};

}  // namespace UiLib
