/*
 * Implements the version window: when it opens, a check thread reads the running version and,
 * unless SetVersionInfo already passed a newer one, asks the update server, then fills the labels,
 * the description and the update button. A click on the update button starts a second thread that
 * runs the self-update with the window's UpdateActions, shows progress and, once the new copy
 * starts, closes the window and ends the process. Both threads reach the window only through
 * WithWindow on the shared Link, under its mutex. The destructor clears the link's pointer under
 * that same mutex, so each later WithWindow call returns false and the thread skips its change.
 * Closing the window asks both threads to stop, with a 100 ms wait each.
 */
#include "app/VerWnd.h"

#include <unistd.h>

#include <mutex>

#include "app/AppConstants.h"
#include "app/RunningProgram.h"
#include "app/UpdateComm.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "uilib/SkinLanguage.h"

using namespace UiLib;

// Lives as long as any thread holds its shared pointer. The mutex guards the pointer and also the
// window fields the threads share (flag, version strings, description, actions). The pointer is
// set by the constructor and cleared by the destructor.
struct VerWnd::Link {
    std::mutex mutex;
    VerWnd* window = nullptr;  // cut when the window object goes
};

namespace {

// Colours of the update button: grey while it is disabled, green when it can be clicked.
constexpr std::uint32_t kGreyBackground = 0xFFF8F8F8;
constexpr std::uint32_t kGreyText = 0x00000000;
constexpr std::uint32_t kGreenBackground = 0xFF00C01D;
constexpr std::uint32_t kGreenText = 0x00FFFFFF;

// The order must match the Text enum, because m_texts is indexed by its values; for example
// m_texts[StateHaveNew] is the third key's text.
const std::vector<std::wstring_view> kTextKeys = {L"XmlDespName",    L"StateChecking",   L"StateHaveNew",
                                                  L"StateIsNew",     L"StateNotConnect", L"StateUpdateing",
                                                  L"StateUpdateFail", L"DespNone",       L"BtnExeUpdateName"};

// Runs change on the window while it exists; false once it is gone. Control
// setters never wait, so holding the link while they run costs nothing.
template <typename Change>
bool WithWindow(VerWnd::Link& link, Change change) {
    // The lock is held for the whole change, so the destructor waits until a running change ends.
    // A change must not call WithWindow on the same link again, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(link.mutex);
    if (!link.window) return false;
    change(*link.window);
    return true;
}

// RestoreUpdateButton and the success path of CheckVersion paint the button green and enable it
// again.
void Grey(Control& button) {
    button.SetBkColor(kGreyBackground);
    button.SetTextColor(kGreyText);
    button.SetEnabled(false);
}

}  // namespace

// window is set only after GetSkinLan succeeded; when loading the texts throws, the object never
// exists and the link never points at it.
VerWnd::VerWnd(std::wstring layoutName) : m_layoutName(std::move(layoutName)), m_link(std::make_shared<Link>()) {
    GetSkinLan();
    m_link->window = this;
}

VerWnd::~VerWnd() {
    // From here on the threads find no window; they are left to finish.
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->window = nullptr;
}

// After logging, the exception is thrown on, so a language table that cannot be read makes the
// constructor fail.
void VerWnd::GetSkinLan() {
    try {
        m_texts = LoadLanguageTexts(GetLanguageResourceID(), kTextKeys);
    } catch (const std::exception& e) {
        LogErrorW(L"VerWnd::GetSkinLan, %s", GetExceptionText(e));
        throw;
    }
}

int VerWnd::GetResourceID() const { return GetSkinResourceID(); }

// Takes the link lock because the check thread copies these fields inside WithWindow. Called
// before the window opens, the values decide whether CheckVersion asks the server again.
void VerWnd::SetVersionInfo(bool hasNewVersion, const std::wstring& newVersion, const std::wstring& currentVersion,
                            const std::wstring& description) {
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_hasNewVersion = hasNewVersion;
    m_newVersion = newVersion;
    m_currentVersion = currentVersion;
    m_description = description;
}

// Under the link lock, because DoUpdate copies m_actions inside WithWindow.
void VerWnd::SetUpdateActions(UpdateActions actions) {
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_actions = std::move(actions);
}

void VerWnd::OnFinalMessage() { WindowImplBase::OnFinalMessage(); }

// Looks up every control that the threads and Notify dereference. A missing name, or an edtDesp or
// progUpdate of another type, throws, so InitWindow fails before the check thread starts. The
// layout texts of the two version labels are kept as captions; CheckVersion appends the version
// strings to them.
void VerWnd::FindControls() {
    auto find = [this](const wchar_t* name) {
        Control* control = FindControl(name);
        if (!control) ThrowEx(L"VerWnd::FindControls, no control %s", std::wstring(name));
        return control;
    };
    m_lbVerState = find(L"lbVerState");
    m_lbNewVer = find(L"lbNewVer");
    m_lbCurVer = find(L"lbCurVer");
    m_edtDesp = dynamic_cast<RichEdit*>(find(L"edtDesp"));
    m_progUpdate = dynamic_cast<Progress*>(find(L"progUpdate"));
    m_btExeUpdate = find(L"btExeUpdate");
    m_btClose = find(L"btClose");
    if (!m_edtDesp || !m_progUpdate) ThrowEx(L"VerWnd::FindControls, wrong control type");
    m_newVerCaption = m_lbNewVer->GetText();
    m_curVerCaption = m_lbCurVer->GetText();
}

void VerWnd::InitWindow() {
    FindControls();
    m_edtDesp->SetReadOnly(true);
    // The lambda captures only the shared link, never this, so the thread may outlive the window.
    if (!m_checkThread.Start([link = m_link](const WorkerSignal&) { CheckVersion(link); }))
        LogError("VerWnd::InitWindow, the check thread cannot start");
}

// Used after a failed check: the button turns green and clickable again, and Notify then acts on
// whatever m_hasNewVersion holds.
void VerWnd::RestoreUpdateButton() {
    m_btExeUpdate->SetBkColor(kGreenBackground);
    m_btExeUpdate->SetText(m_texts[BtnExeUpdateName]);
    m_btExeUpdate->SetEnabled(true);
}

// Disables Close so the window cannot be closed while the update runs, greys the update button and
// shows a first progress value of 20.
void VerWnd::ShowUpdating() {
    m_btClose->SetEnabled(false);
    Grey(*m_btExeUpdate);
    m_lbVerState->SetText(m_texts[StateUpdateing]);
    m_progUpdate->SetValue(20);
}

// Visits the window three times and releases the lock in between, so the network call never holds
// the link. The first visit copies the preset state and, without a preset newer version, shows the
// checking state. The second stores the result, and the last enables Close again. When the window
// is gone, each visit is skipped; only a failed first visit ends the thread.
void VerWnd::CheckVersion(const std::shared_ptr<Link>& link) {
    bool hasNew = false;
    std::wstring newVersion, currentVersion, description, descriptionName;
    if (!WithWindow(*link, [&](VerWnd& w) {
            w.m_btClose->SetEnabled(false);
            hasNew = w.m_hasNewVersion;
            newVersion = w.m_newVersion;
            currentVersion = w.m_currentVersion;
            description = w.m_description;
            descriptionName = w.m_texts[XmlDespName];
            if (!hasNew) {
                w.m_lbVerState->SetText(w.m_texts[StateChecking]);
                w.m_lbNewVer->SetVisible(false);
                Grey(*w.m_btExeUpdate);
            }
        }))
        return;

    bool failed = false;
    try {
        // With a preset newer version, the strings from SetVersionInfo are used as they are:
        // nothing is read or fetched.
        if (!hasNew) currentVersion = ReadRunningProgramInfo().version;
        WithWindow(*link, [&](VerWnd& w) { w.m_lbCurVer->SetText(w.m_curVerCaption + currentVersion); });
        if (!hasNew) {
            // descriptionName, the first language text, is passed to GetVerInfo, which fills
            // newVersion and description. An exception here lands in the catch and shows the
            // not-connected state.
            UpdateComm::GetVerInfo(UpdateInfoUrl(), kUpdateInfoEntryName, descriptionName, newVersion, description);
            // hasNew becomes true only when IsNewerVersion judges the published version newer than
            // the running one; an equal version shows the up-to-date state.
            hasNew = IsNewerVersion(newVersion, currentVersion);
        }
        // Writes the result back, so a later click in Notify and DoUpdate both see it.
        WithWindow(*link, [&](VerWnd& w) {
            w.m_hasNewVersion = hasNew;
            w.m_newVersion = newVersion;
            w.m_currentVersion = currentVersion;
            w.m_description = description;
            Control& button = *w.m_btExeUpdate;
            button.SetBkColor(kGreenBackground);
            // With a newer version the button's text is left as it is; only its text colour is
            // set.
            if (hasNew) {
                w.m_lbVerState->SetText(w.m_texts[StateHaveNew]);
                w.m_edtDesp->SetText(description);
                button.SetTextColor(kGreenText);
            } else {
                w.m_lbVerState->SetText(w.m_texts[StateIsNew]);
                w.m_edtDesp->SetText(w.m_texts[DespNone]);
                button.SetText(w.m_texts[BtnExeUpdateName]);
            }
            button.SetEnabled(true);
            w.m_lbNewVer->SetText(w.m_newVerCaption + newVersion);
            w.m_lbNewVer->SetVisible(true);
            // The progress bar shows only when an update can run.
            w.m_progUpdate->SetVisible(hasNew);
        });
    } catch (const std::exception& e) {
        failed = true;
        LogErrorW(L"VerWnd::CheckVersion, %s", GetExceptionText(e));
    }
    // Runs after success and after failure alike, and enables Close again, which the first visit
    // had disabled.
    WithWindow(*link, [&](VerWnd& w) {
        w.m_btClose->SetEnabled(true);
        w.m_edtDesp->HomeUp();
        if (failed) {
            w.m_lbVerState->SetText(w.m_texts[StateNotConnect]);
            w.m_lbNewVer->SetVisible(false);
            w.RestoreUpdateButton();
        }
        w.m_lbVerState->SetFocus();
    });
}

void VerWnd::StartUpdate() {
    // One update per window: a second click while it runs starts nothing.
    if (m_updateStarted || m_updateThread.Running()) return;
    // Set before the thread starts and never reset, so even a thread that cannot start blocks any
    // further attempt in this window.
    m_updateStarted = true;
    ShowUpdating();
    if (!m_updateThread.Start([link = m_link](const WorkerSignal& signal) { DoUpdate(link, signal); })) {
        LogError("VerWnd::StartUpdate, the update thread cannot start");
        m_lbVerState->SetText(m_texts[StateUpdateFail]);
    }
}

// Copies the flag and the actions under the lock. Without a newer version it only closes the
// window with IDOK. Otherwise it runs RunSelfUpdate with hooks that push progress through the
// link, stop the application's workers and ask the worker's stop flag whether to cancel.
void VerWnd::DoUpdate(const std::shared_ptr<Link>& link, const WorkerSignal& signal) {
    try {
        bool hasNew = false;
        UpdateActions actions;
        if (!WithWindow(*link, [&](VerWnd& w) {
                hasNew = w.m_hasNewVersion;
                actions = w.m_actions;
                if (hasNew) w.ShowUpdating();
                else w.Close(IDOK);
            }) ||
            !hasNew)
            return;

        SelfUpdateHooks hooks;
        // Each progress value takes the link lock on its own; once the window is gone the value is
        // dropped.
        hooks.progress = [&](int value) { WithWindow(*link, [&](VerWnd& w) { w.m_progUpdate->SetValue(value); }); };
        hooks.stopWorkers = actions.stopWorkers;
        // Becomes true when m_updateThread.Stop runs, which the window calls on WM_CLOSE or
        // WM_QUIT; RunSelfUpdate can then end with Cancelled.
        hooks.cancelled = [&] { return signal.StopRequested(); };
        switch (RunSelfUpdate(actions.request(), hooks)) {
        case SelfUpdateOutcome::Started:
            // After the new copy has started, the window closes and the process ends: through
            // endProcess when it is given, otherwise through _exit(0), which skips destructors and
            // atexit handlers.
            WithWindow(*link, [](VerWnd& w) { w.Close(IDOK); });
            if (actions.endProcess) actions.endProcess();
            else _exit(0);
            return;
        case SelfUpdateOutcome::Cancelled:
            return;
        // Both failures show the same text on the state label.
        case SelfUpdateOutcome::DownloadFailed:
        case SelfUpdateOutcome::Refused:
            WithWindow(*link, [](VerWnd& w) { w.m_lbVerState->SetText(w.m_texts[StateUpdateFail]); });
            return;
        }
    } catch (const std::exception& e) {
        // Logged here because WorkerThread drops any exception that leaves the work without a
        // word.
        LogErrorW(L"VerWnd::DoUpdate, %s", GetExceptionText(e));
    }
}

// On a click on the update button, m_hasNewVersion decides: with a newer version the update
// starts, otherwise the window closes with IDOK. After an up-to-date check the button therefore
// acts as a plain OK.
void VerWnd::Notify(Notification& msg) {
    if (msg.type == kNotifyWindowInit) {
        if (m_edtDesp) m_edtDesp->SetFocus();
    } else if (msg.type == kNotifyClick && msg.sender) {
        if (msg.sender == m_btClose) {
            Close(IDCANCEL);
        } else if (msg.sender == m_btExeUpdate) {
            if (m_hasNewVersion) StartUpdate();
            else Close(IDOK);
        }
    }
}

LRESULT VerWnd::OnChar(UINT, WPARAM wParam, LPARAM, bool& handled) {
    // Only Tab is marked handled; every other character is passed on.
    handled = wParam == VK_TAB;
    return 0;
}

LRESULT VerWnd::ResponseDefaultKeyEvent(WPARAM key) {
    // Escape closes the window only while Close is enabled, so it cannot end the window during a
    // check or an update that disabled Close.
    if (key == VK_ESCAPE && m_btClose && m_btClose->IsEnabled()) {
        Close(IDCANCEL);
        return 1;
    }
    return 0;
}

LRESULT VerWnd::MessageHandler(UINT msg, WPARAM wParam, LPARAM, bool& handled) {
    handled = false;
    // Tab, Return and Escape key-downs count as handled only when ResponseDefaultKeyEvent returns
    // nonzero, which happens only for Escape with Close enabled.
    if (msg == WM_KEYDOWN && (wParam == VK_TAB || wParam == VK_RETURN || wParam == VK_ESCAPE)) {
        handled = ResponseDefaultKeyEvent(wParam) != 0;
    } else if (msg == WM_CLOSE || msg == WM_QUIT) {
        // A thread still busy after a short wait is left to finish by itself:
        // it may hold the transfer lock or be writing the update folder.
        m_checkThread.Stop(std::chrono::milliseconds(100));
        m_updateThread.Stop(std::chrono::milliseconds(100));
    }
    return 0;
}
