/*
 * Gives a derived window its lifecycle calls. Create opens the skin that GetResourceType names and
 * reads from it the layout file that GetSkinFile names. It hands both to a WindowCore, which
 * builds the widgets, and InitWindow runs only after that. Every other call forwards to core_, and
 * while core_ is unset it does nothing or gives 0, null or -1. Close and PostMessage, and SetTimer
 * and KillTimer when called off the GUI thread, go through WindowCore::Post, whose work runs only
 * while the window object lives; SendMessage dispatches at once.
 */
#include "uilib/WindowImplBase.h"

#include <QGuiApplication>
#include <QScreen>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/SelfPath.h"
#include "uilib/GuiThread.h"
#include "uilib/LayoutReader.h"
#include "uilib/SkinArchive.h"
#include "uilib/Toolkit.h"
#include "uilib/WindowCore.h"
#include "uilib/WindowWidget.h"

namespace UiLib {
namespace {

// Chooses where the skin comes from by GetResourceType: a zip among the resources with
// GetResourceID, or a folder named by GetSkinFolder next to the executable. Any other type throws,
// and Create's catch reports it.
std::unique_ptr<SkinArchive> OpenSkin(WindowImplBase& window) {
    switch (window.GetResourceType()) {
    case kSkinZipResource: return SkinArchive::FromResource(window.GetResourceID());
    case kSkinFiles: {
        std::string folder = platform::SelfExecutablePath();
        // Keeps the executable path up to and including its last '/', so /a/bin/tool with folder
        // skin gives /a/bin/skin. With no '/' rfind gives npos, npos + 1 wraps to 0, and only the
        // folder name is left.
        folder = folder.substr(0, folder.rfind('/') + 1) + WideToUtf8(window.GetSkinFolder());
        return SkinArchive::FromFolder(folder);
    }
    default: ThrowEx(L"unknown skin resource type %d", window.GetResourceType());
    }
}

// Platforms without a screen have nobody to answer a message box.
bool HasUser() {
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

}  // namespace

WindowImplBase::WindowImplBase() = default;
WindowImplBase::~WindowImplBase() = default;

void WindowImplBase::OnFinalMessage() {}
void WindowImplBase::InitWindow() {}
LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}
LRESULT WindowImplBase::OnChar(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}
LRESULT WindowImplBase::MessageHandler(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}
LRESULT WindowImplBase::ResponseDefaultKeyEvent(WPARAM) { return 0; }
void WindowImplBase::Notify(Notification&) {}

void WindowImplBase::Create(WindowImplBase* owner, std::wstring_view name, UINT, UINT, int x, int y, int cx, int cy) {
    try {
        // A second Create is turned away through the same error path as an unreadable skin: an
        // error line, a message box and a rethrow.
        if (core_) ThrowEx(L"the window exists already");
        std::unique_ptr<SkinArchive> skin = OpenSkin(*this);
        LayoutModel layout = LayoutReader::Read(skin->ReadText(GetSkinFile()));
        // The core takes both the layout and the skin; the skin stays held by the core for the
        // images the widgets ask for later through Image.
        core_ = std::make_unique<WindowCore>(*this, std::move(layout), std::move(skin));
        core_->Build(owner, std::wstring(name), x, y, cx, cy);
        // Runs only after Build has succeeded. An exception thrown from InitWindow also lands in
        // the catch and tears the window down.
        InitWindow();
    } catch (const std::exception& e) {
        // Dropping the core before rethrowing makes IsWindow false and turns every forwarding call
        // into a no-op, so the caller never sees a half-built window.
        core_.reset();
        LogError("UiLib::WindowImplBase::Create, %s: %s", GetWindowClassName(), e.what());
        // On the offscreen or minimal platforms only the error line is written, because a message
        // box there would wait for a click nobody can make.
        if (HasUser())
            MessageBox(owner, L"The window \"" + GetSkinFile() + L"\" could not be built: " + Utf8ToWideLenient(e.what()),
                       GetWindowClassName(), MB_OK | MB_ICONERROR);
        // Rethrows the original exception, so the caller still learns why Create failed.
        throw;
    }
}

bool WindowImplBase::IsWindow() const { return core_ && core_->IsAlive(); }

void WindowImplBase::CenterWindow() {
    if (!IsWindow()) return;
    QWidget* window = core_->Widget();
    QRect area;
    // Centres over the owner while the owner is visible, else over the available area of the
    // window's own screen or the primary screen. Example: an area of 0,0 1920x1040 has its centre
    // at (959,519), so a 400x300 window goes to (759,369). When no area is found it stays invalid
    // and the window does not move.
    if (QWidget* owner = window->parentWidget(); owner && owner->isVisible()) area = owner->frameGeometry();
    else if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) area = screen->availableGeometry();
    if (area.isValid()) window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

void WindowImplBase::ShowWindow(bool show, bool takeFocus) {
    if (!IsWindow()) return;
    QWidget* window = core_->Widget();
    if (!show) {
        window->hide();
        return;
    }
    // Asks the platform not to activate the window when it is shown. With takeFocus the window is
    // instead raised and activated after show.
    if (!takeFocus) window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->show();
    if (takeFocus) {
        window->raise();
        window->activateWindow();
    }
}

// The cast of -1 gives the largest UINT value, which is the not-created result the header
// promises.
UINT WindowImplBase::ShowModal() { return core_ ? static_cast<UINT>(core_->RunModal()) : static_cast<UINT>(-1); }

void WindowImplBase::Close(UINT result) {
    // Goes through WM_CLOSE, so the message filter and OnClose can still refuse the close. The
    // result travels as wParam, and the call is posted even on the GUI thread, so the close
    // handling never runs inside the caller.
    if (core_) core_->Post([core = core_.get(), result] { core->Dispatch(WM_CLOSE, result, 0); });
}

LRESULT WindowImplBase::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Synchronous: the message is handled before this returns. Gives 0 when the window was never
    // created.
    return core_ ? core_->Dispatch(msg, wParam, lParam) : 0;
}

void WindowImplBase::PostMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (core_) core_->Post([core = core_.get(), msg, wParam, lParam] { core->Dispatch(msg, wParam, lParam); });
}

void WindowImplBase::SetTimer(UINT id, UINT elapse) {
    if (!core_) return;
    // On the GUI thread the timer changes at once. From any other thread the change is posted and
    // takes effect later on the GUI thread.
    if (IsGuiThread()) core_->SetTimer(id, elapse);
    else core_->Post([core = core_.get(), id, elapse] { core->SetTimer(id, elapse); });
}

void WindowImplBase::KillTimer(UINT id) {
    if (!core_) return;
    if (IsGuiThread()) core_->KillTimer(id);
    else core_->Post([core = core_.get(), id] { core->KillTimer(id); });
}

Control* WindowImplBase::FindControl(std::wstring_view name) const { return core_ ? core_->Find(name) : nullptr; }

// Null as soon as the core reports the window dead, even while core_ itself still exists.
QWidget* WindowImplBase::GetNativeWindow() const { return core_ && core_->IsAlive() ? core_->Widget() : nullptr; }

}  // namespace UiLib
