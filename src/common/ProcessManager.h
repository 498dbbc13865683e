#pragma once
// Control of other programs and services: service membership, liveness,
// ending process trees, stopping services with their dependants, and running
// a program with a bounded wait. Time-outs are in milliseconds.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class ServiceManager;
}

class CProcessManager {
public:
    // True when a running service has this process as its main process;
    // throws "undefined" when the service manager cannot be asked.
    static bool IsServiceProcess(std::uint32_t pid);
    // True when no live process has this id (an ended, unreaped one counts as gone).
    static bool IsProcessGone(std::uint32_t pid);
    // Ends the process and all its descendants; returns once it is gone,
    // throws "stop process timeout" when it is still there after `timeoutMs`.
    static void KillProcessTree(std::uint32_t pid, std::uint32_t timeoutMs);
    // Stops the service (its running dependants first); returns once it is
    // stopped and throws a text naming the failing step otherwise.
    static void StopService(const std::wstring& serviceName, std::uint32_t timeoutMs);
    // Stops every running service that depends on `serviceName`, each within
    // 30000 ms of the call; true when all of them stopped.
    static bool StopDependentServices(platform::ServiceManager& manager, const std::wstring& serviceName);
    // Starts the program (argv[0] an absolute path) in `workDir` (empty: the
    // caller's) and waits up to `timeoutMs` for it; true when it started,
    // whether or not it ended in time. A program still running is left so.
    static bool RunAndWait(const std::wstring& workDir, const std::vector<std::wstring>& argv, std::uint32_t timeoutMs);
    // The same for a command line: words separated by blanks, double quotes
    // group a word; no shell reads it.
    static bool RunAndWait(const std::wstring& workDir, const std::wstring& commandLine, std::uint32_t timeoutMs);

    // The pause between two looks at a service that is stopping: a tenth of
    // its wait hint, at least 1000 ms and at most 10000 ms.
    static std::uint32_t StopWaitSleepMs(std::uint32_t waitHintMs);
    static std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
};
