/*
 * Builds the services the program runs with, each member a lambda that forwards to the version
 * check, the usage statistics, the browser, the modal windows, the configurator factory, the
 * record location or the renewal service. Nothing is called while the struct is built: each lambda
 * does its work, including any reading of settings or addresses, only when the window invokes it.
 * reportPause keeps its default.
 */
#include "app/GuiWndServices.h"

#include "app/AppConstants.h"
#include "app/FeedBackWnd.h"
#include "app/GuiWnd.h"
#include "app/RenewalService.h"
#include "app/RunningProgram.h"
#include "app/UsageStatClient.h"
#include "app/VerWnd.h"
#include "cert/CertCenterComm.h"
#include "common/DeploymentSettings.h"
#include "common/RunLog.h"
#include "common/Settings.h"
#include "common/Utf8Conv.h"
#include "deploy/DeploymentRecord.h"
#include "deploy/KeltoFactory.h"
#include "platform/OpenUrl.h"
#include "uilib/Toolkit.h"

GuiWndServices DefaultGuiWndServices() {
    GuiWndServices s;
    s.getVersionInfo = [](const std::wstring& descriptionName, std::wstring& newVersion, std::wstring& description) {
        UpdateComm::GetVerInfo(UpdateInfoUrl(), kUpdateInfoEntryName, descriptionName, newVersion, description);
    };
    s.currentVersion = [] { return ReadRunningProgramInfo().version; };
    // Each call builds a new UsageStatClient with the feedback address read at that moment, so a
    // changed address reaches the next report.
    s.sendInstallStat = [] { return UsageStatClient(Settings::FeedbackUrl()).SendUserStat(); };
    s.sendAction = [](int count, const std::string& action) {
        return UsageStatClient(Settings::FeedbackUrl()).SendUserAction(count, action);
    };
    s.isDeferAnswered = [] { return CertCenterComm::IsDeferReqRecved(); };
    // The reason text filled in by the platform call goes into the error line, and false tells the
    // caller that no browser took the page.
    s.openUrl = [](const std::wstring& url) {
        std::string why;
        if (platform::OpenUrlInBrowser(WideToUtf8(url), &why)) return true;
        LogError("CGuiWnd, no web browser opened %s: %s", WideToUtf8(url), why);
        return false;
    };
    // Version details are passed only when the last check found a newer version; otherwise the
    // window shows whatever it has on its own. ShowModal returns once the window closes, so the
    // window on the stack lives exactly that long.
    s.showVersionWnd = [](CGuiWnd& owner, const VersionCheckResult& last) {
        VerWnd window(L"VersionWnd.xml");
        if (last.hasNewVersion)
            window.SetVersionInfo(last.hasNewVersion, last.newVersion, last.currentVersion, last.description);
        window.Create(&owner, L"VerWnd", 0, 0, 0, 0, 0, 0);
        window.CenterWindow();
        window.ShowModal();
    };
    s.showFeedBackWnd = [](CGuiWnd& owner, const std::wstring& title) {
        FeedBackWnd window(L"FeedBackWnd.xml", title);
        window.Create(&owner, L"FeedBackWnd", 0, 0, 0, 0, 0, 0);
        window.CenterWindow();
        window.ShowModal();
    };
    // Read when each deployment or undo begins, so it runs with one version of
    // Settings.xml and the next one sees a change.
    s.createKelto = [](int type) { return CreateKelto(type, DeploymentSettings::Read()); };
    // The run's configurator answers from its plan, so the names checked here
    // are not looked up again while it deploys them.
    s.isValidSiteAddr = [](KeltoBase& kelto, const std::wstring& site) { return kelto.IsValidSiteAddr(site); };
    // The record path is built from the service's data directory on every call, not kept.
    s.recordPath = [] { return DeploymentRecordPath(ServiceDataDir()); };
    s.restartRenewalService = [] { return RestartRenewalService(); };
    s.stopRenewalService = [] { StopRenewalService(); };
    s.windowGone = [] { UiLib::QuitMessageLoop(0); };
    return s;
}
