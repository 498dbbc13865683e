/*
 * Backend-independent parts of the service manager: name checking, a stop-and-wait built only on
 * the virtual QueryStatus, RequestStop and Kill, and the choice of backend by whether systemd's
 * run directory exists under the machine root.
 */
#include "platform/ServiceManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/MachineRoot.h"

namespace platform {

bool IsValidServiceName(const std::string& name) {
    // A leading '.' or '-' is refused though both are allowed further in: "a-b.c" passes, "-ab"
    // and ".ab" fail, as does any name over 200 bytes.
    if (name.empty() || name.size() > 200 || name.front() == '.' || name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-' || c == '@';
        if (!ok) return false;
    }
    return true;
}

int ServiceManager::Stop(const std::string& name, std::chrono::milliseconds timeout) {
    int error = 0;
    auto status = QueryStatus(name, &error);
    if (!status) return error;
    if (status->state == ServiceState::Stopped) return 0;
    if (int rc = RequestStop(name)) return rc;

    // Polls every 100 ms until the state reads Stopped or the bound passes; a failed query counts
    // as not stopped, so polling goes on.
    auto waitStopped = [&](std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto now = QueryStatus(name, &error);
            if (now && now->state == ServiceState::Stopped) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    if (waitStopped(timeout)) return 0;
    // Kill's own result is ignored; only the second wait, bounded at 5 s, decides between 0 and
    // ETIMEDOUT.
    Kill(name);
    return waitStopped(std::chrono::seconds(5)) ? 0 : ETIMEDOUT;
}

std::optional<bool> ServiceManager::IsServiceMainPid(pid_t pid) {
    std::optional<std::string> name = ServiceOfMainPid(pid);
    if (!name) return std::nullopt;
    return !name->empty();
}

std::unique_ptr<ServiceManager> OpenServiceManager() {
    struct stat info {};
    if (stat(MachinePath("run/systemd/system").c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return OpenSystemdServiceManager();
    return OpenRunitServiceManager();
}

}  // namespace platform
