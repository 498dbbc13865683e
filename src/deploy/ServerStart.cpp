#include "deploy/ServerStart.h"

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "deploy/ServerWait.h"
#include "platform/Process.h"

namespace {

std::wstring PortList(const std::vector<int>& ports) {
    std::wstring list;
    for (int port : ports) list += (list.empty() ? L"" : L", ") + std::to_wstring(port);
    return list;
}

}  // namespace

void CheckServerLaunch(const ServerStartPlan& plan) {
    if (plan.supervisor || !plan.launch) return;
    platform::UserLaunch launch = *plan.launch;
    if (plan.adjust) plan.adjust(launch);
    std::string why;
    if (!IsLaunchTrusted(launch, plan.rootFolders, &why)) {
        LogErrorW(L"ServerStart, refusing to start %s as user %u: %s", plan.server, static_cast<unsigned>(launch.uid),
                  why);
        ThrowEx(L"refusing to start %s as user %u: %s", plan.server, static_cast<unsigned>(launch.uid), why);
    }
    for (const std::string& path : plan.mustRead) {
        if (!CanLaunchUserRead(launch, path, &why)) {
            LogErrorW(L"ServerStart, %s running as user %u could not read %s: %s", plan.server,
                      static_cast<unsigned>(launch.uid), path, why);
            ThrowEx(L"%s running as user %u could not read %s: %s", plan.server, static_cast<unsigned>(launch.uid),
                    path, why);
        }
    }
}

void CheckServerLaunchEarly(ServerStartPlan plan, pid_t pid) {
    if (!plan.supervisor && pid > 0) plan.supervisor = FindServerSupervisor(pid);
    CheckServerLaunch(plan);
}

StartedServer StartServer(const ServerStartPlan& plan, const std::function<void(pid_t)>& whenDown) {
    StartedServer s;
    if (plan.supervisor) {
        std::string why;
        if (!SupervisorStart(*plan.supervisor, plan.listen, &s.listener, &why)) {
            LogErrorW(L"ServerStart, %s did not start %s: %s", plan.supervisor->Describe(), plan.server, why);
            ThrowEx(L"%s could not be started through %s: %s", plan.server, plan.supervisor->Describe(), why);
        }
        return s;
    }
    if (plan.launch) {
        // Checked again right before: the files may have changed since.
        CheckServerLaunch(plan);
        platform::UserLaunch launch = *plan.launch;
        if (plan.adjust) plan.adjust(launch);
        std::string command;
        for (const std::string& word : launch.argv) command += (command.empty() ? "" : "\" \"") + word;
        LogInfoW(L"ServerStart, starting %s as user %u: %s with \"%s\" in %s", plan.server,
                 static_cast<unsigned>(launch.uid), launch.program, command, launch.workDir);
        const LaunchOutcome r = LaunchServer(launch, plan.how, plan.listen.wait);
        if (!r.started) ThrowEx(L"%s could not be started: %s", plan.server, r.output);
        if (r.exited && r.exitCode != 0) ThrowEx(L"%s did not start (exit code %d): %s", plan.server, r.exitCode, r.output);
        LogInfoW(L"%s started as user %u, pid %d", plan.server, static_cast<unsigned>(launch.uid), r.pid);
        s.started = r.pid;
        s.startTime = r.startTime;
    } else if (plan.fallback) {
        s.started = plan.fallback();
    }
    // A program that detached has ended: the listener is a new process.
    const std::uint32_t watched =
        plan.how == LaunchWait::LeaveRunning || !plan.launch ? static_cast<std::uint32_t>(s.started) : 0;
    if (!WaitForListeners(plan.listen.ports, plan.old, plan.listen.wait, s.listener, watched, plan.listen.need)) {
        if (whenDown && s.started > 0 && platform::IsProcessAlive(s.started)) whenDown(s.started);
        LogErrorW(L"ServerStart, %s did not come back: not listening on port %s", plan.server, PortList(plan.listen.ports));
        ThrowEx(L"%s did not come back: nothing listens on port %s", plan.server, PortList(plan.listen.ports));
    }
    return s;
}
