#pragma once
// Registered background services, run by the machine's existing supervisor:
// systemd where it runs the machine, runit everywhere else. The backend is
// chosen when the manager is opened. Error results are errno values (ENOENT:
// no such service; EINVAL: a name or command that cannot be registered).
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ServiceDefinition {
    std::string name;                  // letters, digits and "_.-@", not starting with "."
    std::vector<std::string> command;  // absolute program path and its arguments
    std::string workDir;               // empty: the supervisor's default
    std::string description;
    bool notifiesReady = false;        // reports through the notify protocol when it is ready
};

enum class ServiceState { Stopped, StartPending, Running, StopPending };

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    pid_t pid = 0;                     // main process while one runs
    unsigned waitHintMs = 0;           // how long a pending change may still take; 0: unknown
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    virtual const char* BackendName() const = 0;
    virtual bool Exists(const std::string& name) = 0;
    // Creates or replaces the registration; the service starts with the
    // machine from now on but is not started now.
    virtual int Register(const ServiceDefinition& definition) = 0;
    // Stops the service if it runs and removes its registration.
    virtual int Delete(const std::string& name) = 0;
    // Asks the supervisor to start it and returns without waiting.
    virtual int Start(const std::string& name) = 0;
    // Asks the service to stop (SIGTERM) and returns without waiting.
    virtual int RequestStop(const std::string& name) = 0;
    // Kills the service's process (SIGKILL).
    virtual int Kill(const std::string& name) = 0;
    // Makes every later stop of the service end the service's own process
    // alone, as a registration of ours does now, where an earlier one ended
    // every process the service had started (web servers among them): for
    // before any stop of a service of ours. 0 when the supervisor's answer
    // shows its stop is so; ENOENT when the supervisor answers that it does
    // not know the service (nothing to stop); any other error (ECANCELED:
    // it would still end more; a failed or unreadable answer) means it must
    // not be stopped.
    virtual int LimitStopToMainProcess(const std::string& name) = 0;
    virtual std::optional<ServiceStatus> QueryStatus(const std::string& name, int* error = nullptr) = 0;
    // Running services that depend on this one; nothing when it cannot be asked.
    virtual std::optional<std::vector<std::string>> ActiveDependents(const std::string& name) = 0;
    // The name of the running service whose main process is `pid`: empty
    // when there is none; nothing when the supervisor cannot be asked.
    virtual std::optional<std::string> ServiceOfMainPid(pid_t pid) = 0;
    // Whether `pid` is the main process of a running service; nothing when the
    // supervisor cannot be asked.
    std::optional<bool> IsServiceMainPid(pid_t pid);

    // Stops the service and waits for it; one that has not stopped after
    // `timeout` is killed and given a few more seconds. 0 when it is stopped.
    int Stop(const std::string& name, std::chrono::milliseconds timeout);
};

bool IsValidServiceName(const std::string& name);

// The backend for this machine: systemd when run/systemd/system exists under
// the machine root, runit otherwise.
std::unique_ptr<ServiceManager> OpenServiceManager();
std::unique_ptr<ServiceManager> OpenRunitServiceManager();
std::unique_ptr<ServiceManager> OpenSystemdServiceManager();

}  // namespace platform
