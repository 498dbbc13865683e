// Services under systemd: a unit file in etc/systemd/system, driven with
// systemctl. Requests are sent without blocking (--no-block); callers poll
// the state, as they do for every backend.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/AtomicReplace.h"
#include "platform/FileRead.h"
#include "platform/MachineRoot.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"
#include "platform/SystemProgram.h"
#include "platform/SystemdUnit.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandTimeout = 30s;

class SystemdServiceManager final : public ServiceManager {
public:
    const char* BackendName() const override { return "systemd"; }

    bool Exists(const std::string& name) override {
        if (!IsValidServiceName(name)) return false;
        auto props = Show(name, {"LoadState"});
        return props && (*props)["LoadState"] != "not-found" && !(*props)["LoadState"].empty();
    }

    int Register(const ServiceDefinition& definition) override {
        auto unit = MakeSystemdUnit(definition);
        if (!unit) return EINVAL;
        if (ReplaceFailure f = AtomicReplaceFile(SystemdUnitPath(definition.name), *unit, 0644, ReplaceMode::KeepExisting))
            return f.error;
        if (int rc = Systemctl({"daemon-reload"})) return rc;
        return Systemctl({"enable", Unit(definition.name)});
    }

    int Delete(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        if (int rc = LimitStopToMainProcess(name)) return rc;
        Stop(name, 7s);
        Systemctl({"disable", Unit(name)});
        if (unlink(SystemdUnitPath(name).c_str()) != 0 && errno != ENOENT) return errno;
        return Systemctl({"daemon-reload"});
    }

    int Start(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        return Systemctl({"start", "--no-block", Unit(name)});
    }

    int RequestStop(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        return Systemctl({"stop", "--no-block", Unit(name)});
    }

    int Kill(const std::string& name) override {
        if (!Exists(name)) return ENOENT;
        // The main process alone: by default every process of the unit's
        // group would get the signal, whatever the unit's own KillMode says.
        // (--kill-who is the spelling every systemctl accepts.)
        return Systemctl({"kill", "--kill-who=main", "--signal=SIGKILL", Unit(name)});
    }

    int LimitStopToMainProcess(const std::string& name) override {
        if (!IsValidServiceName(name)) return EINVAL;
        // The unit as we registered it, limited in place.
        const std::string path = SystemdUnitPath(name);
        std::string unit;
        bool changed = false;
        if (ReadWholeFile(path, unit, 1 << 20)) {
            const std::string limited = WithStopOfMainProcessOnly(unit);
            if (limited != unit) {
                if (ReplaceFailure f = AtomicReplaceFile(path, limited, 0644, ReplaceMode::KeepExisting))
                    return f.error;
                changed = true;
            }
        }
        // A stop does what systemd has loaded, drop-ins included: judged by
        // that, once it has read the file again. Only an answer that says so
        // lets the stop go ahead: a query that failed or gave no such answer
        // (a time-out under load, an unreadable line) tells nothing of the
        // unit, which may still end every process it started.
        int error = 0;
        auto loaded = Show(name, {"LoadState", "KillMode"}, &error);
        if (!loaded) return error;
        const std::string state = (*loaded)["LoadState"];
        if (state == "not-found") return ENOENT;
        if (state.empty()) return EBADMSG;
        if (changed || (*loaded)["KillMode"] != "process") {
            Systemctl({"daemon-reload"});
            loaded = Show(name, {"KillMode"}, &error);
            if (!loaded) return error;
        }
        return (*loaded)["KillMode"] == "process" ? 0 : ECANCELED;
    }

    std::optional<ServiceStatus> QueryStatus(const std::string& name, int* error) override {
        if (error) *error = 0;
        if (!Exists(name)) {
            if (error) *error = ENOENT;
            return std::nullopt;
        }
        auto props = Show(name, {"ActiveState", "MainPID"});
        if (!props) {
            if (error) *error = EIO;
            return std::nullopt;
        }
        ServiceStatus status;
        const std::string& active = (*props)["ActiveState"];
        if (active == "active" || active == "reloading") status.state = ServiceState::Running;
        else if (active == "activating") status.state = ServiceState::StartPending;
        else if (active == "deactivating") status.state = ServiceState::StopPending;
        status.pid = static_cast<pid_t>(std::atol((*props)["MainPID"].c_str()));
        return status;
    }

    std::optional<std::vector<std::string>> ActiveDependents(const std::string& name) override {
        auto props = Show(name, {"RequiredBy", "BoundBy"});
        if (!props) return std::nullopt;
        std::vector<std::string> result;
        for (const char* key : {"RequiredBy", "BoundBy"}) {
            std::istringstream words((*props)[key]);
            std::string unit;
            while (words >> unit) {
                if (!unit.ends_with(".service")) continue;
                std::string dependent = unit.substr(0, unit.size() - 8);
                auto status = QueryStatus(dependent, nullptr);
                if (status && status->state != ServiceState::Stopped) result.push_back(dependent);
            }
        }
        return result;
    }

    std::optional<std::string> ServiceOfMainPid(pid_t pid) override {
        if (pid <= 0) return std::string();
        // The process's control group names its unit: ".../<unit>.service".
        std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
        std::string line, unit;
        while (std::getline(in, line)) {
            std::size_t end = line.rfind(".service");
            if (end == std::string::npos) continue;
            std::size_t start = line.rfind('/', end);
            unit = line.substr(start + 1, end - start - 1);
            break;
        }
        if (unit.empty() || !IsValidServiceName(unit)) return std::string();
        auto status = QueryStatus(unit, nullptr);
        if (!status) return std::nullopt;
        return status->state != ServiceState::Stopped && status->pid == pid ? unit : std::string();
    }

private:
    static std::string Unit(const std::string& name) { return name + ".service"; }

    static int Systemctl(std::vector<std::string> args, std::string* output = nullptr) {
        std::string systemctl = FindSystemProgram("systemctl");
        if (systemctl.empty()) return ENOSYS;
        args.insert(args.begin(), systemctl);
        CommandResult result = RunCommand(args, kCommandTimeout);
        if (output) *output = result.output;
        if (!result.started) return result.error ? result.error : ENOSYS;
        if (!result.exited) return ETIMEDOUT;
        return result.exitCode == 0 ? 0 : EIO;
    }

    // The properties systemctl gave, one "Key=value" a line; nothing when
    // it could not be asked (*error: why).
    static std::optional<std::map<std::string, std::string>> Show(const std::string& name,
                                                                  const std::vector<std::string>& keys,
                                                                  int* error = nullptr) {
        if (!IsValidServiceName(name)) {
            if (error) *error = EINVAL;
            return std::nullopt;
        }
        std::vector<std::string> args{"show"};
        for (const std::string& key : keys) args.push_back("--property=" + key);
        args.push_back(Unit(name));
        std::string output;
        if (int rc = Systemctl(args, &output)) {
            if (error) *error = rc;
            return std::nullopt;
        }
        std::map<std::string, std::string> props;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            std::size_t eq = line.find('=');
            if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return props;
    }
};

}  // namespace

std::unique_ptr<ServiceManager> OpenSystemdServiceManager() { return std::make_unique<SystemdServiceManager>(); }

}  // namespace platform
