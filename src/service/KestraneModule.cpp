// The service shell: switches, registration, the service run and its control
// requests. The renewal work is in RenewalLoop.cpp.
#include "service/KestraneModule.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/StateFolder.h"
#include "platform/AppIdRegistry.h"
#include "platform/ServiceManager.h"

namespace {

// This value in the AppID record marks registration as a service. RegisterAppId writes it holding
// the service name, and Start reads it to choose between the service run and a run in the calling
// process.
constexpr const char* kLocalService = "LocalService";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The token after a "/" or "-" equals `name` ignoring case, up to a blank or the end.
bool TokenIs(const std::string& line, std::size_t at, const char* name) {
    // Characters are compared one by one after tolower on their unsigned values, so "/REGSERVER"
    // matches "RegServer".
    std::size_t i = at;
    for (const char* n = name; *n; ++n, ++i) {
        if (i >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(*n)))
            return false;
    }
    // The token must end here, so "/RegServerPerUser" does not match "RegServer": the character
    // after "RegServer" is 'P', not a blank or the end.
    return i == line.size() || IsBlank(line[i]);
}

bool HasSwitch(const std::string& line, const char* name) {
    // A "/" or "-" at any position starts a candidate token, not only one at the start of an
    // argument.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == '/' || line[i] == '-') && TokenIs(line, i + 1, name)) return true;
    }
    return false;
}

}  // namespace

// The log identity is "kestsvc", with the process id on each line, under the daemon facility; the
// destructor closes it.
CKestraneModule::CKestraneModule(Options opts) : options(std::move(opts)) {
    openlog("kestsvc", LOG_PID, LOG_DAEMON);
}

CKestraneModule::~CKestraneModule() { closelog(); }

std::wstring CKestraneModule::RecordPath() const { return options.moduleDir + L"Config/Kestrane.xml"; }

void CKestraneModule::LogEvent(const std::wstring& text) {
    // The text is cut to its first 255 wide characters before conversion to UTF-8.
    std::string line = WideToUtf8(text.substr(0, 255));
    if (!serviceMode) std::printf("%s\n", line.c_str());
    // The "%s" format keeps any percent sign in the text from being read as a conversion.
    syslog(LOG_INFO, "%s", line.c_str());
}

// The first check that matches wins. For example, "/RegServer /Service" gives RegServer, and
// "/UnregServer /RegServer" gives UnregServer.
CKestraneModule::Switch CKestraneModule::ParseCommandLine(const std::string& line) {
    if (HasSwitch(line, "UnregServer")) return Switch::UnregServer;
    if (HasSwitch(line, "UnregServerPerUser")) return Switch::UnregServerPerUser;
    if (HasSwitch(line, "RegServer")) return Switch::RegServer;
    if (HasSwitch(line, "RegServerPerUser")) return Switch::RegServerPerUser;
    if (HasSwitch(line, "Service")) return Switch::Service;
    return Switch::None;
}

int CKestraneModule::WinMain(const std::vector<std::string>& args) {
    std::string line;
    // The arguments after the program name are joined with single spaces. For example, {"kestsvc",
    // "-Service"} gives "-Service".
    for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
    switch (ParseCommandLine(line)) {
        // There is no per-user registration of services here: the per-user
        // switches do what the machine-wide ones do.
        case Switch::UnregServer:
        case Switch::UnregServerPerUser: return UnregisterServer();
        case Switch::RegServer:
        case Switch::RegServerPerUser: return RegisterServer();
        // "/Service" only registers the service and writes the record; it does not run it.
        case Switch::Service: return RegisterAppId(true);
        case Switch::None: break;
    }
    return Start();
}

int CKestraneModule::Start() {
    int error = 0;
    // KeyExists may set error. When it reports none, ENOENT stands for the missing record.
    if (!platform::AppIdRegistry::KeyExists(kAppId, &error)) {
        serviceMode = false;
        LogEvent(L"Kestrane is not registered; run it with /Service or /RegServer first");
        return error ? error : ENOENT;
    }
    if (platform::AppIdRegistry::ReadValue(kAppId, kLocalService)) {
        // Only the supervisor may start the service; by hand it does nothing.
        if (!platform::IsStartedBySupervisor()) {
            serviceMode = false;
            LogEvent(L"Kestrane is registered as a service and was not started by the service supervisor");
            return ENOTCONN;
        }
        // StartPending is reported before the listener exists. Run reads this state before it
        // reports Running.
        ReportStatus(platform::ServiceReport::StartPending);
        auto listener = platform::ServiceControlListener::Start([this](platform::ServiceControlCode c) { Handler(c); });
        if (!listener) {
            LogEvent(L"Handler not installed");
            return 1;
        }
        int result = Run();
        // The listener, whose handler captures this module, is destroyed before Start returns.
        listener.reset();
        LogEvent(L"Service stopped");
        return result;
    }
    // With serviceMode false, LogEvent also prints to the console and ReportStatus stops reporting
    // to the supervisor.
    serviceMode = false;
    // Without the listener a stop request could not reach the blocked signals.
    auto listener = platform::ServiceControlListener::Start([this](platform::ServiceControlCode c) { Handler(c); });
    if (!listener) {
        LogEvent(L"Handler not installed");
        return 1;
    }
    return Run();
}

// True means Run must not go on: either another holder has the lock (EWOULDBLOCK) or it could not
// be taken at all. A lock that was taken stays held in instanceLock for the module's life.
bool CKestraneModule::IsAlreadyRunning() {
    int error = 0;
    std::string why;
    instanceLock = platform::NamedLock::TryAcquire(kInstanceLock, &error, &why);
    if (instanceLock) return false;
    // A failure other than contention also counts as running, so Run ends with 0 instead of
    // working without the lock.
    if (error != EWOULDBLOCK) {
        LogErrorW(L"Kestrane, cannot take its instance lock: %s", platform::NamedLockFailure(error, why));
        return true;
    }
    LogInfoW(L"Kestrane is already running!\r");
    return true;
}

int CKestraneModule::Run() {
    // A second instance ends with 0, the normal code.
    if (IsAlreadyRunning()) return 0;
    // The window tightens its own folder; this one is the service's.
    TightenProgramState(options.moduleDir);
    LogEvent(L"\nRun");
    LogTraceW(L"\nenter process: Kestrane\n");

    // This is set before the thread starts, because LogicThread's loop runs only while running is
    // 1.
    running.exchange(1);
    std::thread logic;
    try {
        logic = std::thread([this] { LogicThread(this); });
    } catch (const std::system_error& e) {
        LogErrorW(L"CreateThread is failed.Error code = %d\n", e.code().value());
        LogTraceW(L"exit process: Kestrane");
        return 1;
    }

    // This is read before ReportStatus overwrites currentState.
    const bool wasStarting = currentState.load() == platform::ServiceReport::StartPending;
    ReportStatus(platform::ServiceReport::Running);
    if (wasStarting) LogEvent(L"Service started/resumed");

    // The message loop: nothing but the quit request reaches it.
    while (!quitEvent.WaitFor(std::chrono::hours(24))) {
    }

    // Running is cleared first and stopEvent is set next, so a woken wait finds the loop condition
    // false. NewKestrane stores kelto and then checks running under the same mutex, so a
    // configurator made meanwhile receives RequestStop either here or there.
    running.exchange(0);
    stopEvent.Set();
    {
        // A renewal under way finishes its work but gives up a gateway poll.
        std::lock_guard<std::mutex> lock(keltoMutex);
        if (kelto) kelto->RequestStop();
    }
    StopEvent logicEnded;
    // While the logic thread is being joined, the wait hint is renewed every 5 seconds. The
    // watcher captures logicEnded by reference, so it is joined before logicEnded leaves scope.
    std::thread watcher([&] {
        while (!logicEnded.WaitFor(std::chrono::seconds(5))) platform::ReportServiceWaitHint(30000);
    });
    logic.join();
    logicEnded.Set();
    watcher.join();

    LogTraceW(L"exit process: Kestrane");
    // A requested stop is the normal end: supervisors read any other code as a failure.
    return 0;
}

void CKestraneModule::ReportStatus(platform::ServiceReport state) {
    // The state is kept even outside service mode, because Interrogate and the pause and continue
    // guards read it; only service mode reports it to the supervisor.
    currentState.exchange(state);
    if (serviceMode) platform::ReportServiceStatus(state);
}

void CKestraneModule::Handler(platform::ServiceControlCode code) {
    switch (code) {
        case platform::ServiceControlCode::Stop:
        case platform::ServiceControlCode::Shutdown: OnStop(); break;
        case platform::ServiceControlCode::Pause: OnPause(); break;
        case platform::ServiceControlCode::Continue: OnContinue(); break;
        // Interrogate reports the current state again, unchanged.
        case platform::ServiceControlCode::Interrogate: ReportStatus(currentState.load()); break;
    }
}

void CKestraneModule::OnStop() {
    LogTraceW(L"CKestraneModule::OnStop");
    // StopPending is recorded before the quit is set, so a pause or continue that arrives later
    // leaves it in place.
    ReportStatus(platform::ServiceReport::StopPending);
    quitEvent.Set();
}

void CKestraneModule::OnPause() {
    LogTraceW(L"CKestraneModule::OnPause");
    if (currentState.load() == platform::ServiceReport::StopPending) return;
    ReportStatus(platform::ServiceReport::Paused);
}

void CKestraneModule::OnContinue() {
    LogTraceW(L"CKestraneModule::OnContinue");
    if (currentState.load() == platform::ServiceReport::StopPending) return;
    ReportStatus(platform::ServiceReport::Running);
}

namespace {

// The message goes to stderr and to the system log at error level as "text (code)".
void RegistrationFailure(const char* text, int error) {
    std::fprintf(stderr, "kestsvc: %s (%d)\n", text, error);
    syslog(LOG_ERR, "%s (%d)", text, error);
}

// Removes the service if it exists; a missing one is no failure.
int Uninstall(platform::ServiceManager& manager) {
    const std::string name = WideToUtf8(CKestraneModule::kServiceName);
    // Delete may still return ENOENT if the service went away after the Exists check; that also
    // counts as success.
    if (!manager.Exists(name)) return 0;
    int rc = manager.Delete(name);
    if (rc != 0 && rc != ENOENT) {
        RegistrationFailure("Could not delete service", rc);
        return rc;
    }
    return 0;
}

}  // namespace

// Any existing service is removed and the LocalService value is cleared first. With asService
// false, the record is left without the value, so a start without a switch runs in the calling
// process. With asService true, the value is written and a service is defined whose only command
// is programPath and whose working folder is moduleDir.
int CKestraneModule::RegisterAppId(bool asService) {
    auto manager = platform::OpenServiceManager();
    if (!manager) {
        RegistrationFailure("Could not open Service Manager", ENOSYS);
        return ENOSYS;
    }
    const std::string name = WideToUtf8(kServiceName);
    // Uninstall reports its own failure; here its result is not used.
    Uninstall(*manager);
    int rc = platform::AppIdRegistry::CreateKey(kAppId);
    // A CreateKey failure is reported but does not stop the work. Without asService, its code is
    // what is returned.
    if (rc != 0) RegistrationFailure("Could not create the AppID record", rc);
    platform::AppIdRegistry::DeleteValue(kAppId, kLocalService);
    if (!asService) return rc;

    platform::AppIdRegistry::SetValue(kAppId, kLocalService, name);
    platform::ServiceDefinition definition;
    definition.name = name;
    definition.command = {options.programPath};
    definition.workDir = WideToUtf8(options.moduleDir);
    definition.description = kServiceDescription;
    definition.notifiesReady = true;
    // Only an absolute program path is registered. A path such as "kestsvc" gives EINVAL.
    if (options.programPath.empty() || options.programPath.front() != '/') {
        RegistrationFailure("Could not start service", EINVAL);
        return EINVAL;
    }
    rc = manager->Register(definition);
    if (rc != 0) {
        RegistrationFailure("Could not start service", rc);
        return rc;
    }
    // Register reported success, yet the service must also be found; otherwise the result is
    // ENOENT.
    if (!manager->Exists(name)) {
        RegistrationFailure("Could not open service", ENOENT);
        return ENOENT;
    }
    LogInfoW(L"service %s registered with %s", kServiceName, std::string(manager->BackendName()));
    return 0;
}

int CKestraneModule::RegisterServer() { return RegisterAppId(false); }

// This removes the service and the LocalService value but keeps the AppID key, so a later start
// without a switch runs in the calling process.
int CKestraneModule::UnregisterServer() {
    auto manager = platform::OpenServiceManager();
    if (!manager) {
        RegistrationFailure("Could not open Service Manager", ENOSYS);
        return ENOSYS;
    }
    int rc = Uninstall(*manager);
    int valueRc = platform::AppIdRegistry::DeleteValue(kAppId, kLocalService);
    // Uninstall's error comes first. A DeleteValue error counts only when Uninstall succeeded, and
    // its ENOENT never counts.
    if (valueRc != 0 && valueRc != ENOENT && rc == 0) rc = valueRc;
    return rc;
}
