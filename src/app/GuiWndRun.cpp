// The main window's deployment run: the execute thread runs the steps, the
// progress thread shows the configurator's step every 200 ms, and the end of
// the run turns the outcome into a line in the administrator's language.
#include <sstream>

#include "app/GuiWnd.h"
#include "app/SiteListMerge.h"
#include "app/WorkerState.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "deploy/DeploymentRecord.h"
#include "platform/CodePage.h"

using namespace UiLib;

namespace {

constexpr std::uint32_t kBlack = 0;
constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::chrono::milliseconds kProgressPoll{200};

int LeadingNumber(const std::wstring& text) {
    std::wistringstream in(text);
    int value = 0;
    in >> value;  // a failed read leaves 0
    return value;
}

}  // namespace

void CGuiWnd::EnableButtons(std::initializer_list<Control*> controls, bool enable) {
    for (Control* c : controls) c->SetEnabled(enable);
}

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
    if (!Workers().executing.compare_exchange_strong(idle, true)) {
        LogWarn("CGuiWnd::OnExe, a deployment is running; the click is ignored");
        return;
    }
    m_deferShown = false;
    EnableButtons({m_btExe, m_btExeCopy}, false);
    // A progress thread of the last run still in its pause serves this run too.
    if (!m_progressThread.Start([this](const WorkerSignal& signal) { UpdateThread(signal); }) &&
        !m_progressThread.Running())
        LogError("CGuiWnd::OnExe, cannot start the progress thread");
    if (!m_executeThread.Start([this](const WorkerSignal&) { ExecuteThread(); })) {
        LogError("CGuiWnd::OnExe, cannot start the execute thread");
        Workers().executing = false;
        EnableButtons({m_btExe, m_btExeCopy}, true);
    }
}

void CGuiWnd::ExecuteThread() {
    LogTrace("%s", "CGuiWnd::ExecuteThread");
    RunningFlag running(Workers().executeRunning);
    std::wstring text;
    try {
        AppendResultText(false, L"");
        m_lbSiteAddr->SetTextColor(kBlack);
        m_lbInvalidSiteAddr->SetText(L"");
        EnableButtons({m_btOpen, m_btExe, m_btRestoreWeb, m_btExeCopy, m_edSiteAddrs, m_btDefault}, false);
        ReadUserInput();
        ShowUserInput();
        NewKestraneForSelection();
        // The gateway of the settings this run read: a changed Settings.xml
        // reaches the next deployment while the window stays open.
        InitSslService(m_httpPort, m_httpsPort, RunGatewayAddr());
        GetSitesInfo();
        SwitchTab(0);
        BindCertToSite();
        SaveConfig();
        StartServiceW();
        EnableButtons({m_btOpen, m_btExe, m_btRestoreWeb, m_btExeCopy}, true);
        text = L"succeed";
    } catch (const std::exception& e) {
        text = GetExceptionText(e);
    }
    if (text == L"succeed") m_counters->Add(kApplyCert);
    m_lbPromptInfo->SetText(L"");
    ShowInputError(text);
    {
        std::lock_guard lock(m_lock);
        UpdateTaskStep();
        DeleteKestrane();
    }
    DisplayProcessResult(text);
    EnableButtons({m_btExe, m_btExeCopy, m_edSiteAddrs, m_btDefault}, true);
    m_lastShownStep = 0;
    Workers().executing = false;
}

void CGuiWnd::UpdateThread(const WorkerSignal& signal) {
    LogTrace("%s", "CGuiWnd::UpdateThread");
    RunningFlag running(Workers().progressRunning);
    while (Workers().executing) {
        UpdateTaskStep();
        if (Workers().stop || signal.WaitForStop(kProgressPoll)) break;
    }
}

void CGuiWnd::ReadUserInput() {
    if (m_opIIS->IsSelected())
        m_webServerType = 0;
    else if (m_opApache->IsSelected())
        m_webServerType = 1;
    else if (m_opTomcat->IsSelected())
        m_webServerType = 2;
    else if (m_opNginx->IsSelected())
        m_webServerType = 3;
    else {
        m_webServerType = -1;
        AppendResultText(true, m_texts.selectWebType);
        SwitchTab(0);
        ThrowExText(L"failed");
    }
    m_httpPort = LeadingNumber(m_edHttpPort->GetText());
    m_httpsPort = LeadingNumber(m_edHttpsPort->GetText());
    m_typedSites = SplitTypedSites(m_edSiteAddrs->GetText());
    const unsigned acp = platform::GetACP();
    m_certType = (acp == 936 || acp == 950) ? 2 : 1;
}

void CGuiWnd::ShowUserInput() {
    AppendResultText(true, L"< " + m_texts.settingInfo + L"\n\n" + m_texts.httpPort + std::to_wstring(m_httpPort) +
                               L" " + m_texts.httpsPort + std::to_wstring(m_httpsPort));
}

void CGuiWnd::NewKestraneForSelection() { NewKestrane(m_webServerType); }

void CGuiWnd::NewKestrane(int webServerType) {
    LogTrace("%s", "CGuiWnd::NewKestrane");
    if (webServerType >= 0 && webServerType <= 3) {
        if (!m_services.createKelto) ThrowExText(L"undefined");
        SetKelto(m_services.createKelto(webServerType));
    }
    LogTrace("%s leave", "CGuiWnd::NewKestrane");
}

std::wstring CGuiWnd::RunGatewayAddr() const {
    return m_kelto ? m_kelto->RunSettings().gatewayUrl : m_gatewayAddr;
}

void CGuiWnd::InitSslService(int httpPort, int httpsPort, const std::wstring& gatewayAddr) {
    LogTrace("%s", "CGuiWnd::InitSslService");
    if (!m_kelto) ThrowExText(L"undefined");
    m_kelto->Initialize(gatewayAddr, httpPort, httpsPort);
    m_webServiceRoot = m_kelto->GetWebServiceRoot();
}

void CGuiWnd::GetSitesInfo() {
    LogTrace("%s", "CGuiWnd::GetSitesInfo");
    SiteAddrList detected;
    m_kelto->GetSitesInfo(detected);

    auto isValid = [this](const std::wstring& site) {
        return m_services.isValidSiteAddr && m_services.isValidSiteAddr(*m_kelto, site);
    };
    m_invalidDomains.clear();
    for (const std::wstring& site : m_typedSites) {
        if (isValid(site)) continue;
        LogWarnW(L"CNetManager::IsValidSiteAddr return false, siteAddr: %s", site);
        m_invalidDomains += site + L", ";
    }
    if (!m_invalidDomains.empty()) {
        m_invalidDomains.resize(m_invalidDomains.size() - 2);
        ThrowExText(L"invalid domain.");
    }

    SiteListMerge merged = MergeSiteList(detected, m_typedSites, isValid);
    for (const std::wstring& site : merged.dropped) LogInfoW(L"siteAddr is %s, no valide!", site);
    m_siteList = std::move(merged.sites);
    std::wstring valid;
    for (const std::wstring& site : m_siteList) {
        LogTraceW(L"%s", site);
        valid += site + L", ";
    }
    if (m_siteList.empty()) ThrowExText(L"no valid domain or no valid input domain.");
    valid.resize(valid.size() - 2);
    AppendResultText(true, L"\n< " + m_texts.siteList + L"\n");
    AppendResultText(true, valid);
}

void CGuiWnd::BindCertToSite() {
    LogTrace("");
    LogTrace("%s", "CGuiWnd::BindCertToSite");
    AppendResultText(true, L"\n< " + m_texts.configCert + L"\n");
    AppendResultText(true, m_texts.applyCertIng);
    m_kelto->BindCertToSite(m_siteList, m_certType);
    m_certExpire = m_kelto->GetCertExpireTime();
}

void CGuiWnd::SaveConfig() {
    LogTrace("%s", "CGuiWnd::SaveConfig");
    if (!m_services.recordPath) ThrowExText(L"undefined");
    DeploymentRecord record;
    // The type the run deployed, not whatever option is selected now.
    record.webServerType = m_webServerType;
    record.httpPort = m_httpPort;
    record.httpsPort = m_httpsPort;
    record.sites = m_siteList;
    record.certExpireTime = m_certExpire;
    record.certType = m_certType;
    SaveDeploymentRecord(m_services.recordPath(), record);
    LogInfo("complete: save user input");
}

void CGuiWnd::StartServiceW() {
    LogTrace("%s", "CGuiWnd::StartServiceW");
    m_serviceRunning = m_services.restartRenewalService && m_services.restartRenewalService();
    if (m_serviceRunning)
        LogInfo("complete: start norvane ssl service");
    else
        LogError("CGuiWnd::StartServiceW, the renewal service does not run");
}

void CGuiWnd::DeleteKestrane() {
    LogTrace("%s", "CGuiWnd::DeleteKestrane");
    SetKelto(nullptr);
}

void CGuiWnd::UpdateTaskStep() {
    std::lock_guard lock(m_lock);
    try {
        if (!m_kelto) return;
        int step = 0;
        m_kelto->GetTaskStep(step);
        Workers().lastStep = step;
        if (step == 2 && !m_closeWaiting) m_lbPromptInfo->SetText(L"");
        if (step == m_lastShownStep) return;
        m_lastShownStep = step;

        const std::wstring heading = L"< " + m_texts.configCert;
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
        default: break;
        }
        bool headingFound = false;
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

void CGuiWnd::DisplayProcessResult(const std::wstring& text) {
    AppendResultText(true, L"\n< " + m_texts.result + L"\n");
    if (text == L"succeed") {
        LogTrace("");
        LogInfo("succeed ^_^");
        LogTrace("");
        AppendResultText(true, m_texts.succeed);
        AppendResultText(true, m_serviceRunning ? m_texts.autoUpdateEnabled : m_serviceNotStarted);
        return;
    }
    struct Row {
        const wchar_t* failure;
        const std::wstring GuiWndTexts::*line;
    };
    static const Row kRows[] = {
        {L"communication failed", &GuiWndTexts::commFailed},
        {L"input site addr confilict.", &GuiWndTexts::inputSiteConflict},
        {L"web service is not running.", &GuiWndTexts::webServiceNotRunning},
        {L"port is not listening.", &GuiWndTexts::webServiceNotRunning},
        {L"no valid domain or no valid input domain.", &GuiWndTexts::noValidDomain},
        {L"high frequency challenge request error", &GuiWndTexts::highFrequency},
        {L"Too many domain names", &GuiWndTexts::tooManySites},
        {L"Invalid siteaddr in cert", &GuiWndTexts::invalidSiteAddrInCert},
        {L"Not support wildcard domain name", &GuiWndTexts::notSupportWildcardDomain},
    };
    const std::wstring* line = &m_texts.failedReport;
    for (const Row& row : kRows)
        if (text == row.failure) {
            line = &(m_texts.*row.line);
            break;
        }
    AppendResultText(true, *line);
    LogErrorW(L"CGuiWnd::DisplayProcessResult, %s", text);
}

void CGuiWnd::ShowInputError(const std::wstring& text) {
    if (text == L"no valid domain or no valid input domain.") {
        if (m_curTab == 0) SwitchTab(1);
        m_lbSiteAddr->SetTextColor(kRed);
    } else if (text == L"invalid domain.") {
        if (m_curTab == 0) SwitchTab(1);
        m_lbInvalidSiteAddr->SetText(m_texts.invalidDomain + L": " + m_invalidDomains);
    } else {
        SwitchTab(0);
    }
}
