#pragma once
// Kestrane, the renewal service: its switches, its registration with the
// machine's service supervisor, the service run with its control requests,
// and the renewal loop that keeps the deployed certificate fresh.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/DeploymentSettings.h"
#include "common/SystemTime.h"
#include "deploy/KeltoBase.h"
#include "deploy/WebServerType.h"
#include "platform/NamedLock.h"
#include "platform/ServiceControl.h"
#include "service/RenewalClock.h"
#include "service/StopEvent.h"

struct DeploymentRunHooks;

class CKestraneModule {
public:
    // Where the module finds its things; the program passes its own folder,
    // the system clock and the configurator family.
    struct Options {
        std::wstring moduleDir;  // the program's folder, ending with "/"
        RenewalClock* clock = nullptr;
        // The configurator of a web-server type, running with the settings
        // the renewal read when it began.
        std::function<std::unique_ptr<KeltoBase>(int webServerType, const DeploymentSettings& settings)> createKelto;
        std::string programPath;  // registered as the service's command
    };

    static constexpr const wchar_t* kServiceName = L"kestsvc";
    static constexpr const char* kServiceDescription = "norvane ssl certificate service";
    static constexpr const char* kAppId = "{DCDD5FD2-59AC-4E7C-B3BE-51D8BA1204A6}";
    static constexpr const char* kInstanceLock = "Global\\Kestrane";
    // Days before the expiry from which a renewal is due.
    static constexpr int kRenewWithinDays = 30;

    explicit CKestraneModule(Options options);
    ~CKestraneModule();
    CKestraneModule(const CKestraneModule&) = delete;
    CKestraneModule& operator=(const CKestraneModule&) = delete;

    // The program entry: the switches, or the start without one. Returns the
    // process's exit code.
    int WinMain(const std::vector<std::string>& args);

    enum class Switch { None, UnregServer, UnregServerPerUser, RegServer, RegServerPerUser, Service };
    // Each switch follows "/" or "-" and is compared without regard to case up
    // to the next blank or tab; the four registration switches win over
    // "Service" wherever they stand.
    static Switch ParseCommandLine(const std::string& commandLine);

    // Start without a switch: as the service when the AppID record says so,
    // in the calling process when the record exists without it.
    int Start();
    // Single instance, logic thread, wait for the stop request, orderly end.
    int Run();
    void Handler(platform::ServiceControlCode code);
    void OnStop();
    void OnPause();
    void OnContinue();
    int RegisterAppId(bool asService);
    int UnregisterServer();
    int RegisterServer();
    bool IsAlreadyRunning();

    // The renewal loop.
    static unsigned LogicThread(CKestraneModule* module);
    void ReadConfig();
    void SaveConfig();
    bool NeedRenew();
    // The hooks through which the shared deployment run renews.
    DeploymentRunHooks RunHooks();
    KeltoBase& NewKestrane(WebServerType type);
    // Keeps the renewed certificate's expiry; throws when it is unknown.
    void KeepRenewedExpiry(const SYSTEMTIME& renewed);
    void DeleteKestrane();
    // Waits until 23:59:59 local time; true when a stop ended the wait.
    bool WaitForEndOfDay();

    // <program folder>Config/Kestrane.xml
    std::wstring RecordPath() const;

    // Event-log lines: the system log, and the console outside the service.
    void LogEvent(const std::wstring& text);

private:
    void ReportStatus(platform::ServiceReport state);
    void RenewOnce();

    Options options;
    bool serviceMode = true;
    std::atomic<platform::ServiceReport> currentState{platform::ServiceReport::StartPending};
    StopEvent quitEvent;  // the message loop's quit message
    std::unique_ptr<platform::NamedLock> instanceLock;

    // Renewal state.
    std::atomic<int> running{0};
    StopEvent stopEvent;
    std::optional<WebServerType> webServerType;
    std::wstring gatewayAddr;
    SiteAddrList siteList;
    int httpPort = 80;
    int httpsPort = 443;
    SYSTEMTIME expireTime{};
    int interval = 10;
    int certType = 0;
    std::mutex keltoMutex;  // the service thread asks a running renewal to give up its waits
    std::unique_ptr<KeltoBase> kelto;
    // A renewal that brought back a certificate already due again is not
    // repeated every night: the next one waits for half its remaining days.
    SYSTEMTIME heldExpiry{};
    long long heldUntilDays = 0;
};
