#pragma once
// The application's main window: the web-server choice, the result box and
// the action buttons on the main panel, the typed domains on the settings
// panel, the links of the bottom bar. It owns the state of a deployment and of
// an undo, runs the version check, the install statistics and the click
// reports on workers, and decides whether it may close while work is under
// way.
//
// Workers reach the window only through a link that the window cuts when it
// closes, and own everything else they use, so a worker still busy at the
// close (a silent server) never touches a window that is gone.
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ActionCounters.h"
#include "app/GuiWndServices.h"
#include "app/GuiWndTexts.h"
#include "app/UpdateComm.h"
#include "app/WorkerThread.h"
#include "common/ProgramTexts.h"
#include "common/SystemTime.h"
#include "deploy/KeltoBase.h"
#include "deploy/WebServerType.h"
#include "uilib/WindowImplBase.h"

struct DeploymentRecord;
struct DeploymentRunHooks;

class CGuiWnd : public UiLib::WindowImplBase {
public:
    // The click counters, in the order a report pass visits them.
    static constexpr const char* kApplyCert = "applyCert";
    static constexpr const char* kBuyLink = "buyLink";
    static constexpr const char* kOtherLink = "otherLink";

    // Bounded waits for the workers at the close, in the order they are
    // stopped; a worker still busy afterwards is left to end on its own.
    static constexpr std::chrono::milliseconds kProgressWait{300};
    static constexpr std::chrono::milliseconds kExecuteWait{500};
    static constexpr std::chrono::milliseconds kRestoreWait{300};
    static constexpr std::chrono::milliseconds kVersionCheckWait{0};
    static constexpr std::chrono::milliseconds kInstallStatWait{50};
    static constexpr std::chrono::milliseconds kActionReportWait{100};
    // How often the deferred-answer waiter looks again.
    static constexpr std::chrono::milliseconds kCloseWaiterPoll{100};

    // Loads the language texts (throws after an error line when the table
    // cannot be read).
    CGuiWnd(std::wstring layoutName, bool chinese, GuiWndServices services);
    ~CGuiWnd() override;

    std::wstring GetWindowClassName() const override { return L"TolvernWndUI"; }
    void OnFinalMessage() override;
    void InitWindow() override;
    std::wstring GetSkinFolder() override { return std::wstring(); }
    std::wstring GetSkinFile() override { return m_layoutName; }
    int GetResourceType() const override { return UiLib::kSkinZipResource; }
    int GetResourceID() const override;
    UiLib::LRESULT OnClose(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam, bool& handled) override;
    UiLib::LRESULT OnChar(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam, bool& handled) override;
    UiLib::LRESULT MessageHandler(UiLib::UINT msg, UiLib::WPARAM wParam, UiLib::LPARAM lParam,
                                  bool& handled) override;
    UiLib::LRESULT ResponseDefaultKeyEvent(UiLib::WPARAM key) override;
    void Notify(UiLib::Notification& msg) override;

    void InitControls();
    // 0 the main panel, 1 the settings panel; other numbers do nothing.
    void SwitchTab(int tab);
    int CurrentTab() const { return m_curTab; }
    // With append, the result box gets "\n" and the text; else the text
    // replaces its content. Any thread.
    void AppendResultText(bool append, const std::wstring& text);
    // Whether the window may close now; refusing shows why on the main panel.
    bool CanClose();
    void ShowVersionWnd();
    void ShowFeedBackWnd();

    // The running configurator's step, 0 without one (under the window lock).
    int ReadTaskStep();
    // Hands a configurator to the window (null drops the current one), under
    // the window lock.
    void SetKelto(std::unique_ptr<KeltoBase> kelto);
    void SetRestoring(bool restoring) { m_restoring = restoring; }

    const GuiWndTexts& Texts() const { return m_texts; }
    ActionCounters& Counters() { return *m_counters; }
    VersionCheckResult LastVersionCheck() const;
    // True while a worker that uses the window itself (progress, execute,
    // restore) is still running after the close; the window must then outlive
    // the process.
    bool WindowWorkersRunning() const;
    // True while any worker still runs.
    bool AnyWorkerRunning() const;

    // "One Key Deployment": starts the progress and the execute thread; a
    // click while a deployment or an undo runs is ignored.
    void OnExe();
    // "Undo Deployment": reads the record and restores the web server on the
    // restore thread.
    void OnRestoreWeb();
    // "Open Site": every deployed site over HTTPS in the browser.
    void OpenHttpsSite();

private:
    // What workers hold of the window: it answers only while the window is there.
    struct Link {
        std::mutex mutex;
        CGuiWnd* window = nullptr;
        template <typename F>
        void With(F&& f) {
            std::lock_guard lock(mutex);
            if (window) f(*window);
        }
    };

    bool FindControls();
    void StartWorkers();
    void StopWorkers();
    void StartCloseWaiter();
    bool DeferAnsweredNow();
    void OpenPage(const std::wstring& url, const char* counter);
    void SetVersionCheck(const VersionCheckResult& result);
    // Runs a modal dialog; what names the caller in log lines.
    void RunDialog(const char* what, const std::function<void()>& show);

    // The deployment run's steps (GuiWndRun.cpp); each fails by throwing its text.
    void ExecuteThread();
    void UpdateThread(const WorkerSignal& signal);
    void ReadUserInput();
    void ShowUserInput();
    // The hooks through which the shared run shows its steps in this window;
    // a gateway given replaces the configurator's own.
    DeploymentRunHooks RunHooks(std::wstring gatewayAddr = {});
    void NewKestrane(int webServerType);
    void InitSslService(int httpPort, int httpsPort, const std::wstring& gatewayAddr);
    // The gateway of the settings the run's configurator was made with.
    std::wstring RunGatewayAddr() const;
    void SaveConfig(DeploymentRecord record);
    void StartServiceW();
    void DeleteKestrane();
    void UpdateTaskStep();
    void DisplayProcessResult(RunOutcome outcome, const std::wstring& text);
    void ShowInputError(RunOutcome outcome);
    void EnableButtons(std::initializer_list<UiLib::Control*> controls, bool enable);
    // The undo (GuiWndRestore.cpp).
    void RestoreThread(int webServerType, int httpPort, int httpsPort);
    // After an undo: the record and the renewal service follow what is served again.
    void MatchRenewalToRestored(int webServerType, int httpPort, int httpsPort);
    static void OpenHttpsSiteThread(std::vector<std::wstring> urls,
                                    std::function<void(const std::wstring&)> openUrl);

    // Click handlers of the notification table.
    void OnBtClose();
    void OnBtMin();
    void OnBtDefault();
    struct ClickRoute {
        const wchar_t* name;
        void (CGuiWnd::*handler)();
    };
    static const ClickRoute kClickRoutes[];
    void OnTabSign() { SwitchTab(0); }
    void OnTabSetting() { SwitchTab(1); }
    void OnBuyCert() { OpenPage(m_texts.WebSiteBuy, kBuyLink); }
    void OnHelp() { OpenPage(m_texts.WebSiteHelp, kOtherLink); }
    void OnLogo() { OpenPage(m_texts.WebSiteHome, kOtherLink); }

    std::wstring m_layoutName;
    bool m_chinese;
    GuiWndServices m_services;
    bool m_dialogOpen = false;  // GUI thread: a modal dialog of this window runs
    GuiWndTexts m_texts;
    std::shared_ptr<Link> m_link = std::make_shared<Link>();
    std::shared_ptr<ActionCounters> m_counters;

    // The window lock: guards the configurator while other threads read its step.
    std::recursive_mutex m_lock;
    std::unique_ptr<KeltoBase> m_kelto;

    // The state of a deployment (filled by the run).
    std::wstring m_gatewayAddr;
    std::wstring m_webServiceRoot;
    SiteAddrList m_siteList;
    SiteAddrList m_typedSites;
    std::wstring m_invalidDomains;
    int m_httpPort = 80;
    int m_httpsPort = 443;
    int m_certType = 1;
    SYSTEMTIME m_certExpire{};
    // The type chosen when the run started; the record gets this one even if
    // the option was changed meanwhile.
    std::optional<WebServerType> m_webServerType;
    // Whether the renewal service was seen running after the last restart.
    bool m_serviceRunning = false;
    // Shown instead of autoUpdateEnabled when the service does not run.
    std::wstring m_serviceNotStarted;

    mutable std::mutex m_versionMutex;
    VersionCheckResult m_versionCheck;

    std::atomic<bool> m_deferShown{false};
    std::atomic<bool> m_closeWaiting{false};
    std::atomic<bool> m_restoring{false};
    std::atomic<int> m_curTab{0};
    std::atomic<int> m_lastShownStep{0};

    WorkerThread m_progressThread;
    WorkerThread m_executeThread;
    WorkerThread m_restoreThread;
    WorkerThread m_versionThread;
    WorkerThread m_installStatThread;
    WorkerThread m_actionReportThread;
    WorkerThread m_closeWaiter;

    UiLib::Text* m_txtDbg = nullptr;
    UiLib::Button* m_btMin = nullptr;
    UiLib::Button* m_btClose = nullptr;
    UiLib::Button* m_btTabSign = nullptr;
    UiLib::Button* m_btTabSetting = nullptr;
    UiLib::Button* m_lbLogo = nullptr;
    UiLib::Container* m_ctSign = nullptr;
    UiLib::Label* m_lbSelFile = nullptr;
    UiLib::Option* m_opIIS = nullptr;
    UiLib::Option* m_opApache = nullptr;
    UiLib::Option* m_opTomcat = nullptr;
    UiLib::Option* m_opNginx = nullptr;
    UiLib::Label* m_lbResult = nullptr;
    UiLib::Label* m_lbPromptInfo = nullptr;
    UiLib::Text* m_txtResultData = nullptr;
    UiLib::Button* m_btExe = nullptr;
    UiLib::Button* m_btOpen = nullptr;
    UiLib::Button* m_btRestoreWeb = nullptr;
    UiLib::Container* m_ctSetting = nullptr;
    UiLib::Label* m_lbCert = nullptr;
    UiLib::Edit* m_edServerAddr = nullptr;
    UiLib::Label* m_lbHttpPort = nullptr;
    UiLib::Edit* m_edHttpPort = nullptr;
    UiLib::Label* m_lbHttpsPort = nullptr;
    UiLib::Edit* m_edHttpsPort = nullptr;
    UiLib::Label* m_lbSiteAddr = nullptr;
    UiLib::Edit* m_edSiteAddrs = nullptr;
    UiLib::Label* m_lbSiteAddrTip = nullptr;
    UiLib::Label* m_lbInvalidSiteAddr = nullptr;
    UiLib::Button* m_btExeCopy = nullptr;
    UiLib::Button* m_btDefault = nullptr;
    UiLib::Button* m_btCheckUpdate = nullptr;
    UiLib::Button* m_btFeedback = nullptr;
    UiLib::Button* m_btHelp = nullptr;
    UiLib::Button* m_btBuyCert = nullptr;
};
