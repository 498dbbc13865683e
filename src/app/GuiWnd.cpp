/*
 * Implements the main window: it finds its controls by name, lays out the two panels, routes
 * clicks through a name table, and starts the version check, install statistics and click-report
 * workers. Workers copy what they need and reach the window only through the shared Link, whose
 * pointer the destructor clears under the link mutex, so a late call from a worker finds no window
 * and does nothing. The recursive window lock guards the configurator whose step other threads
 * read. A close first asks CanClose; an accepted close flags every worker to stop, then waits a
 * bounded time for each.
 */
#include "app/GuiWnd.h"

#include <cwctype>
#include <exception>
#include <thread>

#include "app/CloseRule.h"
#include "app/NoBrowserText.h"
#include "app/WorkerState.h"
#include "common/ExceptionEx.h"
#include "common/Format.h"
#include "common/RunLog.h"
#include "common/Settings.h"
#include "uilib/SkinLanguage.h"
#include "uilib/Toolkit.h"

using namespace UiLib;

namespace {

constexpr std::uint32_t kTabMarked = 0xFF00FF00;
constexpr std::uint32_t kTabUnmarked = 0x0000FF00;
constexpr std::uint32_t kNewVersionColor = 0xFFFF0000;
constexpr std::uint32_t kNoNewVersionColor = 0xFF30A139;

// Sizes are compared first, then each pair of characters after towlower; for example L"BTCLOSE"
// matches L"btClose".
bool SameNameNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

struct LabelPlace {
    int left, top, width, height;
};

// Takes the control out of the layout flow and pins it at left and top with a fixed width and
// height.
void Place(Control* control, const LabelPlace& p) {
    control->SetFloat(true);
    control->SetFixedXY(p.left, p.top);
    control->SetFixedWidth(p.width);
    control->SetFixedHeight(p.height);
}

}  // namespace

// Notify takes the first entry whose name matches the sender without regard to case; btExe and
// btExeCopy both lead to OnExe.
const CGuiWnd::ClickRoute CGuiWnd::kClickRoutes[] = {
    {L"btClose", &CGuiWnd::OnBtClose},
    {L"btMin", &CGuiWnd::OnBtMin},
    {L"btTabSign", &CGuiWnd::OnTabSign},
    {L"btTabSetting", &CGuiWnd::OnTabSetting},
    {L"btExe", &CGuiWnd::OnExe},
    {L"btExeCopy", &CGuiWnd::OnExe},
    {L"btOpen", &CGuiWnd::OpenHttpsSite},
    {L"btDefault", &CGuiWnd::OnBtDefault},
    {L"btRestoreWeb", &CGuiWnd::OnRestoreWeb},
    {L"btBuyCert", &CGuiWnd::OnBuyCert},
    {L"btFeedback", &CGuiWnd::ShowFeedBackWnd},
    {L"btHelp", &CGuiWnd::OnHelp},
    {L"lbLogo", &CGuiWnd::OnLogo},
    {L"btCheckUpdate", &CGuiWnd::ShowVersionWnd},
};

CGuiWnd::CGuiWnd(std::wstring layoutName, bool chinese, GuiWndServices services)
    : m_layoutName(std::move(layoutName)),
      m_chinese(chinese),
      m_services(std::move(services)),
      m_texts(LoadGuiWndTexts(chinese ? kLanguageChinese : kLanguageEnglish)),
      m_counters(std::make_shared<ActionCounters>(std::vector<std::string>{kApplyCert, kBuyLink, kOtherLink})),
      m_gatewayAddr(Settings::GatewayUrl()),
      m_certType(chinese ? 2 : 1),
      m_serviceNotStarted(chinese ? L"证书自动续期服务未能启动，请在证书到期前重新部署。"
                                  : L"the certificate automatic renewal service could not be started; deploy again "
                                    L"before the certificate expires.") {
    m_link->window = this;
    // A page no browser opened is not lost: its address goes to the result
    // box for the user to open by hand.
    if (m_services.openUrl) {
        // The wrapper holds the Link, not the window, because it runs on a detached thread that
        // may outlive the window; once the link is cut, With skips the result-box append.
        m_services.openUrl = [open = std::move(m_services.openUrl), link = m_link,
                              chinese](const std::wstring& url) {
            if (open(url)) return true;
            const std::wstring text = NoBrowserText(chinese, url);
            link->With([&](CGuiWnd& w) { w.AppendResultText(true, text); });
            return false;
        };
    }
}

CGuiWnd::~CGuiWnd() {
    // The step reader goes first, so nothing asks for a step while the window is being torn down.
    SetCurrentStepReader(nullptr);
    {
        // Cutting the link under its mutex waits for any With call in progress, so no worker still
        // holds the window afterwards.
        std::lock_guard lock(m_link->mutex);
        m_link->window = nullptr;
    }
    // The configurator is dropped under the window lock so a concurrent ReadTaskStep never sees it
    // half destroyed.
    std::lock_guard lock(m_lock);
    m_kelto.reset();
}

int CGuiWnd::GetResourceID() const { return m_chinese ? kSkinChinese : kSkinEnglish; }

void CGuiWnd::OnFinalMessage() {
    if (m_services.windowGone) m_services.windowGone();
}

void CGuiWnd::InitWindow() {
    // InitControls dereferences every control pointer, so it runs only after all of them were
    // found.
    if (!FindControls()) ThrowEx(L"CGuiWnd::InitWindow, the layout %s lacks a control", m_layoutName);
    InitControls();
    SetCurrentStepReader([this] { return ReadTaskStep(); });
    StartWorkers();
}

bool CGuiWnd::FindControls() {
    bool all = true;
    // The search goes on after a missing control, so a single run logs every missing name.
    auto find = [&]<typename T>(T*& member, const wchar_t* name) {
        member = FindControl<T>(name);
        if (!member) {
            LogError("CGuiWnd::FindControls, no control %s", name);
            all = false;
        }
    };
    find(m_txtDbg, L"txtDbg");
    find(m_btMin, L"btMin");
    find(m_btClose, L"btClose");
    find(m_btTabSign, L"btTabSign");
    find(m_btTabSetting, L"btTabSetting");
    find(m_lbLogo, L"lbLogo");
    find(m_ctSign, L"ctSign");
    find(m_lbSelFile, L"lbSelFile");
    find(m_opIIS, L"opIIS");
    find(m_opApache, L"opApache");
    find(m_opTomcat, L"opTomcat");
    find(m_opNginx, L"opNginx");
    find(m_lbResult, L"lbResult");
    find(m_lbPromptInfo, L"lbPromptInfo");
    find(m_txtResultData, L"txtResultData");
    find(m_btExe, L"btExe");
    find(m_btOpen, L"btOpen");
    find(m_btRestoreWeb, L"btRestoreWeb");
    find(m_ctSetting, L"ctSetting");
    find(m_lbCert, L"lbCert");
    find(m_edServerAddr, L"edServerAddr");
    find(m_lbHttpPort, L"lbHttpPort");
    find(m_edHttpPort, L"edHttpPort");
    find(m_lbHttpsPort, L"lbHttpsPort");
    find(m_edHttpsPort, L"edHttpsPort");
    find(m_lbSiteAddr, L"lbSiteAddr");
    find(m_edSiteAddrs, L"edSiteAddrs");
    find(m_lbSiteAddrTip, L"lbSiteAddrTip");
    find(m_lbInvalidSiteAddr, L"lbInvalidSiteAddr");
    find(m_btExeCopy, L"btExeCopy");
    find(m_btDefault, L"btDefault");
    find(m_btCheckUpdate, L"btCheckUpdate");
    find(m_btFeedback, L"btFeedback");
    find(m_btHelp, L"btHelp");
    find(m_btBuyCert, L"btBuyCert");
    return all;
}

void CGuiWnd::InitControls() {
    m_txtDbg->SetText(L"initialized");
    // The four options share one group name.
    for (Option* option : {m_opIIS, m_opApache, m_opTomcat, m_opNginx}) option->SetGroup(L"GroupWebServiceType");
    SwitchTab(0);
    m_opIIS->Selected(true);
    m_btOpen->SetEnabled(false);
    m_btRestoreWeb->SetEnabled(false);
    m_edServerAddr->SetText(m_gatewayAddr);
    m_edHttpPort->SetText(L"80");
    m_edHttpsPort->SetText(L"443");
    m_edSiteAddrs->SetText(L"");
    // A deployment always uses the built-in gateway address and ports 80/443.
    for (Control* c : std::initializer_list<Control*>{m_lbCert, m_edServerAddr, m_lbHttpPort, m_edHttpPort,
                                                      m_lbHttpsPort, m_edHttpsPort})
        c->SetVisible(false);
    // The English labels are wider, so the tip label starts further right and is longer.
    if (m_chinese) {
        Place(m_lbSiteAddr, {104, 68, 70, 30});
        Place(m_lbSiteAddrTip, {163, 68, 200, 30});
    } else {
        Place(m_lbSiteAddr, {104, 68, 85, 30});
        Place(m_lbSiteAddrTip, {170, 68, 240, 30});
    }
    Place(m_edSiteAddrs, {103, 111, 560, 30});
    Place(m_lbInvalidSiteAddr, {103, 158, 560, 30});
}

void CGuiWnd::SwitchTab(int tab) {
    // Any other number returns before any control or m_curTab changes.
    if (tab != 0 && tab != 1) return;
    m_ctSetting->SetVisible(tab == 1);
    m_ctSign->SetVisible(tab == 0);
    m_btTabSign->SetBkColor(tab == 0 ? kTabMarked : kTabUnmarked);
    m_btTabSetting->SetBkColor(tab == 1 ? kTabMarked : kTabUnmarked);
    m_curTab = tab;
}

void CGuiWnd::AppendResultText(bool append, const std::wstring& text) {
    if (!append) {
        m_txtResultData->SetText(text);
        return;
    }
    // Appending keeps the old content: "a" plus text "b" becomes "a\nb".
    m_txtResultData->ModifyText([&](const std::wstring& old) { return old + L"\n" + text; });
}

void CGuiWnd::Notify(Notification& msg) {
    const std::wstring sender = msg.sender ? msg.sender->GetName() : std::wstring();
    // The debug text changes on every notification, not only on clicks.
    if (m_txtDbg) m_txtDbg->SetText(FormatW(L"\nNotify(msg.sType = %s, ctl = %s", msg.type, sender));
    if (msg.type != kNotifyClick) return;
    for (const ClickRoute& route : kClickRoutes) {
        if (SameNameNoCase(sender, route.name)) {
            (this->*route.handler)();
            return;
        }
    }
}

LRESULT CGuiWnd::MessageHandler(UINT msg, WPARAM wParam, LPARAM, bool& handled) {
    // The message is left unhandled, so the base window still processes these keys.
    handled = false;
    // Only these four keys reach ResponseDefaultKeyEvent; every other message returns 0.
    if (msg == WM_KEYDOWN && (wParam == 4 || wParam == VK_TAB || wParam == VK_RETURN || wParam == VK_ESCAPE))
        return ResponseDefaultKeyEvent(wParam);
    return 0;
}

LRESULT CGuiWnd::ResponseDefaultKeyEvent(WPARAM key) {
    // Return yields 1; every other key yields 0.
    if (key == VK_RETURN) return 1;
    // A negative state for Control counts as held, so Ctrl+Tab toggles between panels 0 and 1.
    if (key == VK_TAB && UiLib::GetKeyState(VK_CONTROL) < 0) {
        SwitchTab(m_curTab == 0 ? 1 : 0);
        return 0;
    }
    return 0;
}

LRESULT CGuiWnd::OnChar(UINT, WPARAM wParam, LPARAM, bool& handled) {
    // Marks Tab as handled and leaves every other character to the base window.
    handled = wParam == VK_TAB;
    return 0;
}

void CGuiWnd::OnBtClose() { Close(1); }

void CGuiWnd::OnBtMin() { SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0); }

void CGuiWnd::OnBtDefault() {
    LogTrace("");
    m_edHttpPort->SetText(L"80");
    m_edHttpsPort->SetText(L"443");
    m_edSiteAddrs->SetText(L"");
}

void CGuiWnd::OpenPage(const std::wstring& url, const char* counter) {
    // The opener may take seconds to tell whether a browser came up.
    if (m_services.openUrl) std::thread(m_services.openUrl, url).detach();
    m_counters->Add(counter);
}

void CGuiWnd::ShowVersionWnd() {
    // With no service, an empty function is passed, so RunDialog only logs a warning.
    RunDialog("CGuiWnd::ShowVersionWnd", m_services.showVersionWnd ? [this] {
        m_services.showVersionWnd(*this, LastVersionCheck());
    } : std::function<void()>());
}

void CGuiWnd::ShowFeedBackWnd() {
    RunDialog("CGuiWnd::ShowFeedBackWnd", m_services.showFeedBackWnd ? [this] {
        m_services.showFeedBackWnd(*this, m_texts.title);
    } : std::function<void()>());
}

void CGuiWnd::RunDialog(const char* what, const std::function<void()>& show) {
    if (!show) {
        LogWarn("%s, this build has no such window", what);
        return;
    }
    // One dialog at a time: a second request brings the open one back to the
    // user instead of stacking another over it.
    if (m_dialogOpen) {
        LogInfo("%s, a dialog is open already; brought to the front", what);
        BringModalWindowToFront();
        return;
    }
    // Cleared however the dialog ends: its buttons, Escape, the window
    // manager, its native window destroyed, or a failure.
    struct OpenFlag {
        bool& open;
        explicit OpenFlag(bool& flag) : open(flag) { open = true; }
        ~OpenFlag() { open = false; }
        OpenFlag(const OpenFlag&) = delete;
        OpenFlag& operator=(const OpenFlag&) = delete;
    } flag(m_dialogOpen);
    try {
        show();
    } catch (const std::exception& e) {
        // A failure of the dialog is logged here and does not propagate into the click handler.
        LogErrorW(L"%s, %s", std::string(what), GetExceptionText(e));
    }
}

VersionCheckResult CGuiWnd::LastVersionCheck() const {
    // The version worker writes this value through SetVersionCheck, so callers get a copy taken
    // under the mutex.
    std::lock_guard lock(m_versionMutex);
    return m_versionCheck;
}

void CGuiWnd::SetVersionCheck(const VersionCheckResult& result) {
    {
        std::lock_guard lock(m_versionMutex);
        // The mutex is released before the button is touched; only the stored result needs it.
        m_versionCheck = result;
    }
    m_btCheckUpdate->SetText(result.hasNewVersion ? m_texts.StateHaveNew : m_texts.StateCheck);
    m_btCheckUpdate->SetTextColor(result.hasNewVersion ? kNewVersionColor : kNoNewVersionColor);
}

int CGuiWnd::ReadTaskStep() {
    std::lock_guard lock(m_lock);
    int step = 0;
    // Without a configurator the step stays 0.
    if (m_kelto) m_kelto->GetTaskStep(step);
    return step;
}

void CGuiWnd::SetKelto(std::unique_ptr<KeltoBase> kelto) {
    std::lock_guard lock(m_lock);
    m_kelto = std::move(kelto);
}

bool CGuiWnd::DeferAnsweredNow() {
    std::lock_guard lock(m_lock);
    int step = 0;
    if (m_kelto) m_kelto->GetTaskStep(step);
    // No wait is needed unless a configurator exists, its step is 2 and an isDeferAnswered service
    // is given; only then does that service decide.
    if (!m_kelto || step != 2 || !m_services.isDeferAnswered) return true;
    return m_services.isDeferAnswered();
}

bool CGuiWnd::CanClose() {
    int step = 0;
    bool answered = true;
    {
        // Both reads come from one hold of the window lock so they see the same configurator;
        // ReadTaskStep and DeferAnsweredNow lock it again, which the recursive mutex allows.
        std::lock_guard lock(m_lock);
        step = ReadTaskStep();
        answered = DeferAnsweredNow();
    }
    switch (DecideClose(step, m_restoring, answered, Workers().executing)) {
    case CloseVerdict::Allow: return true;
    case CloseVerdict::RefuseProcessing:
        SwitchTab(0);
        m_lbPromptInfo->SetText(m_texts.promptInformation);
        return false;
    case CloseVerdict::RefuseRestoring:
        SwitchTab(0);
        m_lbPromptInfo->SetText(m_texts.restoringPromptInfo);
        return false;
    case CloseVerdict::WaitForDeferredAnswer:
        LogInfo("DeferReq not recv, waiting...");
        // A refusal of this kind starts the waiter, which closes the window itself once the answer
        // has arrived.
        m_closeWaiting = true;
        StartCloseWaiter();
        return false;
    }
    return false;
}

// One waiter at a time: a close asked for again while it waits only waits on.
void CGuiWnd::StartCloseWaiter() {
    if (m_closeWaiter.Running()) return;
    // The worker gets the link, the text and the interval by value and never holds the window
    // directly.
    auto link = m_link;
    const std::wstring waiting = m_texts.saveReqCertInfo;
    const auto poll = kCloseWaiterPoll;
    m_closeWaiter.Start([link, waiting, poll](const WorkerSignal& signal) {
        for (;;) {
            bool answered = true;
            link->With([&](CGuiWnd& w) { answered = w.DeferAnsweredNow(); });
            if (answered) break;
            link->With([&](CGuiWnd& w) { w.m_lbPromptInfo->SetText(waiting); });
            // The loop ends early on the worker's own stop signal or when the shared stop flag is
            // set by an accepted close.
            if (signal.WaitForStop(poll) || Workers().stop) return;
        }
        LogInfo("DeferReq Recv,close");
        link->With([](CGuiWnd& w) { w.Close(1); });
    });
}

LRESULT CGuiWnd::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
    if (!CanClose()) {
        handled = true;
        return 0;
    }
    // The shared flags are set before StopWorkers, so loops that read Workers().stop end while
    // their threads are being waited for.
    Workers().stop = true;
    Workers().executing = false;
    StopWorkers();
    // Leaving the message unhandled lets the window close go ahead.
    handled = false;
    return 0;
}

void CGuiWnd::StartWorkers() {
    auto link = m_link;
    auto getVersionInfo = m_services.getVersionInfo;
    auto currentVersion = m_services.currentVersion;
    const std::wstring descriptionName = m_texts.XmlDespName;
    // Each worker starts only when its services were supplied; a start that fails is logged, never
    // thrown.
    if (getVersionInfo && currentVersion &&
        !m_versionThread.Start([=](const WorkerSignal&) {
            RunningFlag running(Workers().versionCheckRunning);
            try {
                VersionCheckResult result;
                try {
                    getVersionInfo(descriptionName, result.newVersion, result.description);
                } catch (const std::exception&) {
                    // Any failure of the lookup becomes one fixed text, which the outer catch then
                    // drops.
                    ThrowExText(L"UpdateComm::GetVerInfo failed");
                }
                result.currentVersion = currentVersion();
                result.hasNewVersion = IsNewerVersion(result.newVersion, result.currentVersion);
                // Through the link the caption changes only while the window still exists.
                link->With([&](CGuiWnd& w) { w.SetVersionCheck(result); });
            } catch (const std::exception&) {
                // The check is a courtesy: its failure leaves the caption as it is.
            }
        }))
        LogError("CGuiWnd::InitWindow, cannot start the version check");

    auto sendInstallStat = m_services.sendInstallStat;
    if (sendInstallStat && !m_installStatThread.Start([sendInstallStat](const WorkerSignal&) {
            RunningFlag running(Workers().installStatRunning);
            try {
                sendInstallStat();
            } catch (const std::exception& e) {
                LogErrorW(L"CGuiWnd::InstallStatThread, %s", GetExceptionText(e));
            }
        }))
        LogError("CGuiWnd::InitWindow, cannot start the install statistics");

    auto counters = m_counters;
    auto send = m_services.sendAction;
    const auto pause = m_services.reportPause;
    if (send && !m_actionReportThread.Start([counters, send, pause](const WorkerSignal& signal) {
            RunningFlag running(Workers().actionReportRunning);
            auto stopped = [&] { return signal.StopRequested() || Workers().stop; };
            try {
                // For n actions a full pass reports each once and waits the pause n + 1 times, one
                // after each report and one at its end.
                while (!stopped()) {
                    for (const std::string& action : counters->Actions()) {
                        if (stopped()) return;
                        // Stop is checked before each report, so no report starts after a stop is
                        // asked for.
                        counters->Report(action, send);
                        if (signal.WaitForStop(pause)) return;
                    }
                    if (stopped() || signal.WaitForStop(pause)) return;
                }
            } catch (const std::exception& e) {
                LogErrorW(L"CGuiWnd::ActionReportThread, %s", GetExceptionText(e));
            }
        }))
        LogError("CGuiWnd::InitWindow, cannot start the action report");
}

void CGuiWnd::StopWorkers() {
    // Waits bounded by the class constants, in this order; the close waiter is given a zero wait.
    m_progressThread.Stop(kProgressWait);
    m_executeThread.Stop(kExecuteWait);
    m_restoreThread.Stop(kRestoreWait);
    m_versionThread.Stop(kVersionCheckWait);
    m_installStatThread.Stop(kInstallStatWait);
    m_actionReportThread.Stop(kActionReportWait);
    m_closeWaiter.Stop(std::chrono::milliseconds(0));
}

bool CGuiWnd::WindowWorkersRunning() const {
    return m_progressThread.Running() || m_executeThread.Running() || m_restoreThread.Running();
}

bool CGuiWnd::AnyWorkerRunning() const {
    // The three window workers plus the version, statistics, report and close-waiter threads.
    return WindowWorkersRunning() || m_versionThread.Running() || m_installStatThread.Running() ||
           m_actionReportThread.Running() || m_closeWaiter.Running();
}
