// The main window's deployment run: the execute thread runs the steps, the
// progress thread shows the configurator's step every 200 ms, and the end of
// the run turns the outcome into a line in the administrator's language.
#include <sstream>

#include "app/GuiWnd.h"
#include "deploy/SiteListMerge.h"
#include "app/WorkerState.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "deploy/DeploymentRecord.h"
#include "deploy/DeploymentRun.h"
#include "platform/CodePage.h"

using namespace UiLib;

namespace {

constexpr std::uint32_t kBlack = 0;
constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::chrono::milliseconds kProgressPoll{200};

// Reads the decimal integer at the start of the text, after any leading white space, and stops at
// the first character that cannot continue it. "443abc" gives 443, " 80" gives 80, and "" or "abc"
// give 0. Under C++11, digits beyond the int range fail the read and store the int's limit.
int LeadingNumber(const std::wstring& text) {
    std::wistringstream in(text);
    int value = 0;
    in >> value;  // a failed read leaves 0
    return value;
}

}  // namespace

// Every control must be non-null; each one gets the same state.
void CGuiWnd::EnableButtons(std::initializer_list<Control*> controls, bool enable) {
    for (Control* c : controls) c->SetEnabled(enable);
}

// Starts a deployment on the execute thread, with the progress thread showing its steps.
// Workers().executing is the gate: it is set here and cleared only at the end of ExecuteThread, or
// at once if the execute thread cannot start.
void CGuiWnd::OnExe() {
    LogTrace("");
    LogTrace("%s", "CGuiWnd::OnExe");
    // One run at a time, and never beside an undo: the undo works on the
    // configurator a new run would replace.
    if (m_restoring || m_restoreThread.Running()) {
        LogWarn("CGuiWnd::OnExe, an undo is running; the click is ignored");
        return;
    }
    bool idle = false;
    // The compare and the set are one atomic step, so two clicks arriving together cannot both
    // start a run.
    if (!Workers().executing.compare_exchange_strong(idle, true)) {
        LogWarn("CGuiWnd::OnExe, a deployment is running; the click is ignored");
        return;
    }
    // Each run starts without the deferred line, so a step 2 seen in the last run does not carry
    // over into this run's block.
    m_deferShown = false;
    EnableButtons({m_btExe, m_btExeCopy}, false);
    // A progress thread of the last run still in its pause serves this run too.
    if (!m_progressThread.Start([this](const WorkerSignal& signal) { UpdateThread(signal); }) &&
        !m_progressThread.Running())
        LogError("CGuiWnd::OnExe, cannot start the progress thread");
    // When the execute thread cannot start, the flag is cleared and the progress thread started
    // above sees executing false and ends its loop.
    if (!m_executeThread.Start([this](const WorkerSignal&) { ExecuteThread(); })) {
        LogError("CGuiWnd::OnExe, cannot start the execute thread");
        Workers().executing = false;
        EnableButtons({m_btExe, m_btExeCopy}, true);
    }
}

// Any exception from input reading, the run, saving or the service restart becomes the run's text,
// and success sets TEXT_SUCCEED. The steps after the try then run on every path.
void CGuiWnd::ExecuteThread() {
    LogTrace("%s", "CGuiWnd::ExecuteThread");
    RunningFlag running(Workers().executeRunning);
    // A run that fails leaves the undo of the last success in force (the
    // undo reads its server from the record, not from this run).
    const bool undoOffered = m_btRestoreWeb->IsEnabled();
    std::wstring text;
    try {
        AppendResultText(false, L"");
        m_lbSiteAddr->SetTextColor(kBlack);
        m_lbInvalidSiteAddr->SetText(L"");
        EnableButtons({m_btOpen, m_btExe, m_btRestoreWeb, m_btExeCopy, m_edSiteAddrs, m_btDefault}, false);
        ReadUserInput();
        ShowUserInput();
        // The gateway of the settings this run read: a changed Settings.xml
        // reaches the next deployment while the window stays open.
        DeploymentRun run(L"CGuiWnd", RunHooks());
        const DeploymentRequest request{*m_webServerType, m_httpPort, m_httpsPort, m_certType, SiteChoice::Merged,
                                        m_typedSites};
        m_invalidDomains.clear();
        DeploymentRecord record;
        // The invalid domains are copied only on failure and before the rethrow, so ShowInputError
        // can list them; after a success they stay cleared from above.
        try {
            record = run.Execute(request);
        } catch (const std::exception&) {
            m_invalidDomains = run.InvalidDomains();
            throw;
        }
        // The record is saved before the service restarts; if saving throws, no restart happens
        // and the run counts as failed.
        SaveConfig(record);
        StartServiceW();
        // Open and undo become available only on this success path.
        EnableButtons({m_btOpen, m_btExe, m_btRestoreWeb, m_btExeCopy}, true);
        text = TEXT_SUCCEED;
    } catch (const std::exception& e) {
        text = GetExceptionText(e);
    }
    const RunOutcome outcome = OutcomeOf(text);
    if (outcome == RunOutcome::Succeed) m_counters->Add(kApplyCert);
    m_lbPromptInfo->SetText(L"");
    ShowInputError(outcome);
    {
        std::lock_guard lock(m_lock);
        // A last read of the step before the configurator is dropped lets the window show the step
        // the run reached.
        UpdateTaskStep();
        DeleteKestrane();
    }
    DisplayProcessResult(outcome, text);
    EnableButtons({m_btExe, m_btExeCopy, m_edSiteAddrs, m_btDefault}, true);
    if (outcome != RunOutcome::Succeed && undoOffered) EnableButtons({m_btRestoreWeb}, true);
    // Reset so that the next run's first step is drawn even when it has the same number as this
    // run's last step.
    m_lastShownStep = 0;
    // Cleared last, so OnExe, OnRestoreWeb and the progress loop see the run as over only after
    // its output is complete.
    Workers().executing = false;
}

// Polls the step every 200 ms while a run is executing. WaitForStop ends the wait early when the
// thread is told to stop, and the loop also leaves on Workers().stop.
void CGuiWnd::UpdateThread(const WorkerSignal& signal) {
    LogTrace("%s", "CGuiWnd::UpdateThread");
    RunningFlag running(Workers().progressRunning);
    while (Workers().executing) {
        UpdateTaskStep();
        if (Workers().stop || signal.WaitForStop(kProgressPoll)) break;
    }
}

// The first selected option wins, in the order IIS, Apache, Tomcat, Nginx. With none selected, the
// type is cleared, tab 0 shows the prompt, and TEXT_FAILED is thrown, which ExecuteThread takes as
// the run's text.
void CGuiWnd::ReadUserInput() {
    if (m_opIIS->IsSelected())
        m_webServerType = kWebServerIIS;
    else if (m_opApache->IsSelected())
        m_webServerType = kWebServerApache;
    else if (m_opTomcat->IsSelected())
        m_webServerType = kWebServerTomcat;
    else if (m_opNginx->IsSelected())
        m_webServerType = kWebServerNginx;
    else {
        m_webServerType.reset();
        AppendResultText(true, m_texts.selectWebType);
        SwitchTab(0);
        ThrowExText(TEXT_FAILED);
    }
    // The ports are not range-checked here: an empty or non-numeric field gives 0.
    m_httpPort = LeadingNumber(m_edHttpPort->GetText());
    m_httpsPort = LeadingNumber(m_edHttpsPort->GetText());
    m_typedSites = SplitTypedSites(m_edSiteAddrs->GetText());
    const unsigned acp = platform::GetACP();
    // The certificate type depends only on the system ANSI code page (936 or 950 gives 2, any
    // other gives 1), not on the window's language.
    m_certType = (acp == 936 || acp == 950) ? 2 : 1;
}

void CGuiWnd::ShowUserInput() {
    AppendResultText(true, L"< " + m_texts.settingInfo + L"\n\n" + m_texts.httpPort + std::to_wstring(m_httpPort) +
                               L" " + m_texts.httpsPort + std::to_wstring(m_httpsPort));
}

// Builds the callbacks DeploymentRun calls. The gateway hook is set only for a non-empty address;
// otherwise it is left unset.
DeploymentRunHooks CGuiWnd::RunHooks(std::wstring gatewayAddr) {
    DeploymentRunHooks hooks;
    // The new configurator is stored through SetKelto and read back under the lock. The returned
    // reference stays valid until SetKelto replaces it, as DeleteKestrane does.
    hooks.create = [this](WebServerType type) -> KeltoBase& {
        if (!m_services.createKelto) ThrowExText(TEXT_UNDEFINED);
        SetKelto(m_services.createKelto(type));
        std::lock_guard lock(m_lock);
        if (!m_kelto) ThrowExText(TEXT_UNDEFINED);
        return *m_kelto;
    };
    if (!gatewayAddr.empty()) hooks.gateway = [gatewayAddr](KeltoBase&) { return gatewayAddr; };
    hooks.initialized = [this](KeltoBase& kelto) { m_webServiceRoot = kelto.GetWebServiceRoot(); };
    // Without a check service every site counts as invalid.
    hooks.isValidSite = [this](KeltoBase& kelto, const std::wstring& site) {
        return m_services.isValidSiteAddr && m_services.isValidSiteAddr(kelto, site);
    };
    // The sites are kept for OpenHttpsSite and joined for display, with the last ", " cut off:
    // {"a.com", "b.com"} shows "a.com, b.com".
    hooks.sitesChosen = [this](const SiteAddrList& sites) {
        m_siteList = sites;
        std::wstring valid;
        for (const std::wstring& site : sites) valid += site + L", ";
        valid.resize(valid.size() - 2);
        AppendResultText(true, L"\n< " + m_texts.siteList + L"\n");
        AppendResultText(true, valid);
    };
    hooks.binding = [this](const SiteAddrList&) {
        SwitchTab(0);
        LogTrace("");
        AppendResultText(true, L"\n< " + m_texts.configCert + L"\n");
        AppendResultText(true, m_texts.applyCertIng);
    };
    hooks.bound = [this](const SYSTEMTIME& expiry) { m_certExpire = expiry; };
    return hooks;
}

// Creates the configurator through the create hook of a DeploymentRun that ends with this
// statement; only m_kelto keeps the result. A number with no type leaves m_kelto as it was.
void CGuiWnd::NewKestrane(int webServerType) {
    if (const std::optional<WebServerType> type = WebServerTypeFromNumber(webServerType)) {
        DeploymentRun(L"CGuiWnd", RunHooks()).Create(*type);
        return;
    }
    // No configurator for the number: the next step reports it.
    LogTrace("%s", "CGuiWnd::NewKestrane");
    LogTrace("%s leave", "CGuiWnd::NewKestrane");
}

// Once a configurator exists, its settings' gateway is used; before that, the window's own
// address.
std::wstring CGuiWnd::RunGatewayAddr() const {
    return m_kelto ? m_kelto->RunSettings().gatewayUrl : m_gatewayAddr;
}

void CGuiWnd::InitSslService(int httpPort, int httpsPort, const std::wstring& gatewayAddr) {
    if (!m_kelto) {
        LogTrace("%s", "CGuiWnd::InitSslService");
        ThrowExText(TEXT_UNDEFINED);
    }
    DeploymentRun(L"CGuiWnd", RunHooks(gatewayAddr)).Initialize(*m_kelto, httpPort, httpsPort);
}

// Throws when no record path service is set.
void CGuiWnd::SaveConfig(DeploymentRecord record) {
    LogTrace("%s", "CGuiWnd::SaveConfig");
    if (!m_services.recordPath) ThrowExText(TEXT_UNDEFINED);
    // The type the run deployed, not whatever option is selected now.
    SaveDeploymentRecord(m_services.recordPath(), record);
    LogInfo("complete: save user input");
}

// m_serviceRunning is what DisplayProcessResult later reports. It is false when no restart service
// is set, when the restart answers false, or when the restart throws.
void CGuiWnd::StartServiceW() {
    LogTrace("%s", "CGuiWnd::StartServiceW");
    // The deployment is done and recorded whatever happens here: a service
    // that does not come back is reported as such, the undo stays offered.
    try {
        m_serviceRunning = m_services.restartRenewalService && m_services.restartRenewalService();
    } catch (const std::exception& e) {
        m_serviceRunning = false;
        LogErrorW(L"CGuiWnd::StartServiceW, %s", GetExceptionText(e));
    }
    if (m_serviceRunning)
        LogInfo("complete: start norvane ssl service");
    else
        LogError("CGuiWnd::StartServiceW, the renewal service does not run");
}

// After this, UpdateTaskStep returns at once because there is no configurator.
void CGuiWnd::DeleteKestrane() {
    LogTrace("%s", "CGuiWnd::DeleteKestrane");
    SetKelto(nullptr);
}

// Called from the progress thread and from ExecuteThread. It reads the step under the lock and
// rewrites the result text from the configCert heading onward, but only when the step changed,
// because the rewrite drops anything written after the heading.
void CGuiWnd::UpdateTaskStep() {
    std::lock_guard lock(m_lock);
    try {
        if (!m_kelto) return;
        int step = 0;
        m_kelto->GetTaskStep(step);
        Workers().lastStep = step;
        if (step == 2 && !m_closeWaiting) m_lbPromptInfo->SetText(L"");
        // An unchanged step returns here, so result lines appended after the last redraw survive.
        if (step == m_lastShownStep) return;
        m_lastShownStep = step;

        const std::wstring heading = L"< " + m_texts.configCert;
        // Once step 2 has put the deferred line on screen, steps 3 to 5 keep it. For example, step
        // 4 after a deferral shows applyCertIng, applyCertDefer, applyCertComplete and
        // configCertIng under the heading.
        const std::wstring pending = m_deferShown ? m_texts.applyCertIng + L"\n" + m_texts.applyCertDefer + L"\n"
                                                  : m_texts.applyCertIng + L"\n";
        std::wstring block;
        switch (step) {
        case 1: block = m_texts.applyCertIng; break;
        case 2: block = m_texts.applyCertIng + L"\n" + m_texts.applyCertDefer; break;
        case 3: block = pending + m_texts.applyCertComplete; break;
        case 4: block = pending + m_texts.applyCertComplete + L"\n" + m_texts.configCertIng; break;
        case 5:
            block = pending + m_texts.applyCertComplete + L"\n" + m_texts.configCertIng + L"\n" +
                    m_texts.configCertComplete;
            break;
        // Any other step number leaves only the heading.
        default: break;
        }
        bool headingFound = false;
        // When the heading is not in the text yet (the run failed before binding), the text is
        // returned unchanged and the deferred flag stays false.
        m_txtResultData->ModifyText([&](const std::wstring& old) {
            const std::size_t at = old.find(heading);
            if (at == std::wstring::npos) return old;
            headingFound = true;
            std::wstring text = old.substr(0, at) + heading + L"\n";
            if (!block.empty()) text += L"\n" + block;
            return text;
        });
        if (headingFound && step == 2) m_deferShown = true;
    } catch (const std::exception& e) {
        LogErrorW(L"UpdateTaskStep, exception: %s", GetExceptionText(e));
    }
}

// On success, the line shown depends on whether the renewal service runs. On failure, the outcome
// picks a text line and failedReport is the fallback; InvalidDomain has no case here, and
// ShowInputError shows its list instead.
void CGuiWnd::DisplayProcessResult(RunOutcome outcome, const std::wstring& text) {
    AppendResultText(true, L"\n< " + m_texts.result + L"\n");
    if (outcome == RunOutcome::Succeed) {
        LogTrace("");
        LogInfo("succeed ^_^");
        LogTrace("");
        AppendResultText(true, m_texts.succeed);
        if (m_serviceRunning) {
            AppendResultText(true, m_texts.autoUpdateEnabled);
            return;
        }
        // The certificate is served, but nothing will renew it: a failure
        // the administrator has to act on, told in the log as in the window.
        AppendResultText(true, m_serviceNotStarted);
        LogErrorW(L"CGuiWnd::DisplayProcessResult, the window shows: %s", m_serviceNotStarted);
        return;
    }
    const std::wstring* line = &m_texts.failedReport;
    switch (outcome) {
        case RunOutcome::CommunicationFailed: line = &m_texts.commFailed; break;
        case RunOutcome::InputSiteConflict: line = &m_texts.inputSiteConflict; break;
        case RunOutcome::WebServiceNotRunning:
        // Both causes show the same line.
        case RunOutcome::PortNotListening: line = &m_texts.webServiceNotRunning; break;
        case RunOutcome::NoValidDomain: line = &m_texts.noValidDomain; break;
        case RunOutcome::HighFrequency: line = &m_texts.highFrequency; break;
        case RunOutcome::TooManyDomains: line = &m_texts.tooManySites; break;
        case RunOutcome::InvalidSiteAddrInCert: line = &m_texts.invalidSiteAddrInCert; break;
        case RunOutcome::NoWildcard: line = &m_texts.notSupportWildcardDomain; break;
        default: break;
    }
    AppendResultText(true, *line);
    // A cause that has no line of its own is shown as it is: where the run
    // log cannot be written (a full disk), the window is the one place left.
    if (outcome == RunOutcome::Other && !text.empty() && text != TEXT_UNDEFINED) AppendResultText(true, text);
    // The full cause is always logged, even when a mapped line replaced it in the window.
    LogErrorW(L"CGuiWnd::DisplayProcessResult, %s", text);
    LogErrorW(L"CGuiWnd::DisplayProcessResult, the window shows: %s", *line);
}

// Input errors move to the sites tab (1) only from tab 0; every other outcome, success included,
// returns to tab 0.
void CGuiWnd::ShowInputError(RunOutcome outcome) {
    if (outcome == RunOutcome::NoValidDomain) {
        if (m_curTab == 0) SwitchTab(1);
        m_lbSiteAddr->SetTextColor(kRed);
    } else if (outcome == RunOutcome::InvalidDomain) {
        if (m_curTab == 0) SwitchTab(1);
        m_lbInvalidSiteAddr->SetText(m_texts.invalidDomain + L": " + m_invalidDomains);
    } else {
        SwitchTab(0);
    }
}
