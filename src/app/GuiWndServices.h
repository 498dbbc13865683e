#pragma once
// What the main window calls outside itself: the version check, the usage
// statistics, the deferred-answer test, the browser and the modal windows.
// The program uses DefaultGuiWndServices; tests put fakes in.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/ActionCounters.h"
#include "app/UpdateComm.h"

class CGuiWnd;
class KeltoBase;

struct GuiWndServices {
    // The newest published version and its description, read with the
    // language's description element name. Throws on any failure.
    std::function<void(const std::wstring& descriptionName, std::wstring& newVersion, std::wstring& description)>
        getVersionInfo;
    // "a.b.c.d" of the running program.
    std::function<std::wstring()> currentVersion;
    // The install statistics (true also when nothing was due).
    std::function<bool()> sendInstallStat;
    // Reports one action's count; true when the endpoint confirmed it.
    ActionCounters::Sender sendAction;
    // Pause after each counter and after each report pass.
    std::chrono::milliseconds reportPause{1000};
    // False while a status request for a deferred issue is in flight.
    std::function<bool()> isDeferAnswered;
    // Opens a page in the browser (on a worker thread: it may take seconds);
    // false when no browser took it.
    std::function<bool(const std::wstring& url)> openUrl;
    // Run the version and feedback windows modally, owned by the main window.
    std::function<void(CGuiWnd& owner, const VersionCheckResult& lastCheck)> showVersionWnd;
    std::function<void(CGuiWnd& owner, const std::wstring& title)> showFeedBackWnd;
    // The deployment: the configurator of a web-server type (throws its
    // text), the domain check, where the record lives, and the renewal
    // service (restart answers whether it runs afterwards).
    std::function<std::unique_ptr<KeltoBase>(int webServerType)> createKelto;
    std::function<bool(KeltoBase& kelto, const std::wstring& siteAddr)> isValidSiteAddr;
    std::function<std::wstring()> recordPath;
    std::function<bool()> restartRenewalService;
    std::function<void()> stopRenewalService;
    // After the window is gone.
    std::function<void()> windowGone;
};

GuiWndServices DefaultGuiWndServices();
