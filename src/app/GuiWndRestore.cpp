// The main window's undo (from the deployment record and the configurator's
// backup, on the restore thread) and the opening of the deployed sites.
#include <thread>

#include "app/GuiWnd.h"
#include "app/WorkerState.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "deploy/DeploymentRecord.h"

using namespace UiLib;

void CGuiWnd::OnRestoreWeb() {
    LogTrace("");
    LogTrace("%s", "CGuiWnd::OnRestoreWeb");
    if (Workers().executing || m_restoring || m_restoreThread.Running()) {
        LogWarn("CGuiWnd::OnRestoreWeb, a deployment or an undo is running; the click is ignored");
        return;
    }
    try {
        if (!m_services.recordPath) ThrowExText(L"undefined");
        DeploymentRecord record;
        record.httpPort = 0;
        record.httpsPort = 0;
        ReadRecordServer(m_services.recordPath(), record);
        EnableButtons({m_btRestoreWeb, m_btOpen}, false);
        // Set before the thread starts, so a click on the deployment button
        // in between is refused and the close rules see the undo at once.
        m_restoring = true;
        const int type = record.webServerType, httpPort = record.httpPort, httpsPort = record.httpsPort;
        if (!m_restoreThread.Start(
                [this, type, httpPort, httpsPort](const WorkerSignal&) { RestoreThread(type, httpPort, httpsPort); })) {
            m_restoring = false;
            LogError("Create restore thread failed, please try again.");
        }
    } catch (const std::exception& e) {
        LogErrorW(L"%s", GetExceptionText(e));
    }
    LogTrace("%s leave", "CGuiWnd::OnRestoreWeb");
}

void CGuiWnd::RestoreThread(int webServerType, int httpPort, int httpsPort) {
    LogTrace("%s", "CGuiWnd::RestoreThread");
    RunningFlag running(Workers().restoreRunning);
    m_restoring = true;
    // Finding the server may wait for another deployment's lock, so it runs
    // here rather than on the window's thread.
    KeltoBase* kelto = nullptr;
    try {
        NewKestrane(webServerType);
        InitSslService(httpPort, httpsPort, RunGatewayAddr());
        std::lock_guard lock(m_lock);
        kelto = m_kelto.get();
    } catch (const std::exception& e) {
        const std::wstring text = GetExceptionText(e);
        if (text == L"port is not listening.") {
            AppendResultText(true, m_texts.webServiceNotRunning);
            AppendResultText(true, m_texts.revokeConfigFailed);
            LogErrorW(L"CGuiWnd::RestoreThread, the window shows: %s %s", m_texts.webServiceNotRunning,
                      m_texts.revokeConfigFailed);
        } else {
            LogErrorW(L"%s", text);
        }
        EnableButtons({m_btRestoreWeb, m_btOpen}, true);
        m_lbPromptInfo->SetText(L"");
        m_restoring = false;
        return;
    }
    try {
        if (!kelto) ThrowExText(L"undefined");
        if (kelto->RestoreWeb() == UndoOutcome::NothingToUndo) {
            // The server runs on what it ran on: the renewal record and the
            // service go on as they were.
            AppendResultText(true, m_texts.revokeNothingToUndo);
            LogInfoW(L"CGuiWnd::RestoreThread, the window shows: %s", m_texts.revokeNothingToUndo);
        } else {
            AppendResultText(true, m_texts.revokeConfigComplete);
            MatchRenewalToRestored(webServerType, httpPort, httpsPort);
        }
    } catch (const std::exception& e) {
        LogErrorW(L"%s", GetExceptionText(e));
    }
    m_lbPromptInfo->SetText(L"");
    m_restoring = false;
}

void CGuiWnd::MatchRenewalToRestored(int webServerType, int httpPort, int httpsPort) {
    // The backup may hold an earlier deployment of ours on this same server:
    // what it serves again keeps being renewed, under the record it had.
    DeploymentRecord before;
    if (KeltoBase::RecordAtBackup(before) && before.webServerType == webServerType && before.httpPort == httpPort &&
        before.httpsPort == httpsPort) {
        try {
            SaveDeploymentRecord(m_services.recordPath(), before);
            LogInfoW(L"CGuiWnd::RestoreThread, the record names the restored certificate again (expires %d-%d-%d)",
                     before.certExpireTime.wYear, before.certExpireTime.wMonth, before.certExpireTime.wDay);
            // The service reads the record when it starts.
            if (m_services.restartRenewalService && !m_services.restartRenewalService())
                LogErrorW(L"CGuiWnd::RestoreThread, the renewal service does not run after its restart");
            return;
        } catch (const std::exception& e) {
            LogErrorW(L"CGuiWnd::RestoreThread, the record could not be set back: %s", GetExceptionText(e));
        }
    }
    // What was undone must not come back: the record no longer names a
    // certificate to renew, and the renewal service stops.
    try {
        SaveRecordExpiry(m_services.recordPath(), SYSTEMTIME{});
    } catch (const std::exception& e) {
        LogErrorW(L"CGuiWnd::RestoreThread, the record keeps its expiry: %s", GetExceptionText(e));
    }
    if (m_services.stopRenewalService) m_services.stopRenewalService();
}

void CGuiWnd::OpenHttpsSite() {
    LogTrace("");
    EnableButtons({m_btOpen, m_btExe, m_btRestoreWeb, m_btExeCopy}, false);
    std::vector<std::wstring> urls;
    for (const std::wstring& site : m_siteList)
        urls.push_back(L"https://" + site + L":" + std::to_wstring(m_httpsPort) + L"/");
    // The opener owns its list; nothing waits for it.
    std::thread(&CGuiWnd::OpenHttpsSiteThread, std::move(urls), m_services.openUrl).detach();
    // The buttons come back after a second, without holding up the window.
    auto link = m_link;
    std::thread([link] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        link->With([](CGuiWnd& w) { w.EnableButtons({w.m_btOpen, w.m_btExe, w.m_btRestoreWeb, w.m_btExeCopy}, true); });
    }).detach();
}

void CGuiWnd::OpenHttpsSiteThread(std::vector<std::wstring> urls, std::function<void(const std::wstring&)> openUrl) {
    bool first = true;
    for (const std::wstring& url : urls) {
        if (url.empty()) continue;
        if (openUrl) openUrl(url);
        LogInfoW(L"OpenHttpsSite: %s", url);
        std::this_thread::sleep_for(std::chrono::milliseconds(first ? 3000 : 500));
        first = false;
    }
}
