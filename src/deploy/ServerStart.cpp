#include "deploy/ServerStart.h"

#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerWait.h"
#include "platform/ControlGroup.h"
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
    std::string why;
    if (plan.supervisor) {
        // No group is made for it; those our earlier starts left empty go all the same.
        platform::RemoveEmptyRecordedGroups(platform::ControlGroupMount());
        if (!SupervisorStart(*plan.supervisor, plan.listen, &s, &why)) {
            LogErrorW(L"ServerStart, %s did not start %s: %s", plan.supervisor->Describe(), plan.server, why);
            ThrowEx(L"%s could not be started through %s: %s", plan.server, plan.supervisor->Describe(), why);
        }
        return s;
    }
    // A group of its own beside ours, when we run in one: a stop of what runs
    // us (the renewal service's unit signals its whole group) never reaches
    // the server.
    std::string groupWhy;
    const std::shared_ptr<platform::OwnControlGroup> group =
        platform::OwnControlGroup::MakeBesideOurs("vantreo-server", &groupWhy);
    if (!group && !groupWhy.empty())
        LogWarnW(L"ServerStart, %s stays in our control group: %s", plan.server, groupWhy);
    else if (group && !groupWhy.empty())
        LogWarnW(L"ServerStart, the control group %s is not recorded; no later run will remove it: %s", group->Path(),
                 groupWhy);
    // Watched from before the launch, so that a server that detaches stays
    // known as ours.
    LaunchWatch watch;
    watch.alsoOurs = plan.alsoOurs;
    pid_t started = 0;
    pid_t spawned = 0;  // reaped by the launch itself
    if (plan.launch) {
        // Checked again right before: the files may have changed since.
        CheckServerLaunch(plan);
        platform::UserLaunch launch = *plan.launch;
        if (plan.adjust) plan.adjust(launch);
        std::string command;
        for (const std::string& word : launch.argv) command += (command.empty() ? "" : "\" \"") + word;
        LogInfoW(L"ServerStart, starting %s as user %u: %s with \"%s\" in %s", plan.server,
                 static_cast<unsigned>(launch.uid), launch.program, command, launch.workDir);
        const LaunchOutcome r = LaunchServer(launch, plan.how, plan.listen.wait, group);
        if (!r.started) ThrowEx(L"%s could not be started: %s", plan.server, r.output);
        spawned = r.pid;
        if (r.exited && r.exitCode != 0) ThrowEx(L"%s did not start (exit code %d): %s", plan.server, r.exitCode, r.output);
        LogInfoW(L"%s started as user %u, pid %d", plan.server, static_cast<unsigned>(launch.uid), r.pid);
        started = r.pid;
    } else if (plan.fallback) {
        started = plan.fallback();
    }
    // A program that detached has ended: what it left behind is told ours by
    // the watch, not by that pid.
    const pid_t launched = plan.how == LaunchWait::LeaveRunning || !plan.launch ? started : 0;
    const bool accepted =
        AcceptLaunchedServer(watch, launched, plan.listen.ports, plan.listen.need, plan.listen.wait, &s, &why);
    // Started by other means (a fallback), or a launch that could not move
    // itself there: what of it runs in our group is moved now.
    if (accepted && group && !group->TakeFromOurs(s.server.pid))
        LogErrorW(L"ServerStart, %s (pid %d) could not be moved into %s", plan.server, s.server.pid, group->Path());
    // What detached from the launch became our child: reaped once it ends,
    // however long that is, instead of lingering until we exit.
    for (pid_t pid : watch.EndAdoption(spawned, [&](pid_t pid) {
             return (accepted && pid == s.server.pid) || (group && group->Holds(pid));
         }))
        ReapServerInBackground(pid, group);
    if (!accepted) {
        if (whenDown && started > 0 && platform::IsProcessAlive(started)) whenDown(started);
        LogErrorW(L"ServerStart, %s did not come back on port %s: %s", plan.server, PortList(plan.listen.ports), why);
        ThrowEx(L"%s did not come back: %s", plan.server, why);
    }
    // Brought up by a service manager: watched as long as whatever runs it
    // would hide its death by a restart (not known counts as so).
    if (plan.alsoOurs) {
        if (const std::optional<ServerSupervisor> runner = FindServerSupervisor(s.server.pid)) {
            const std::optional<SupervisedRun> now = QuerySupervised(*runner, nullptr);
            if (!now || now->restartsAfterDeath) s.settle = kStartSettle;
        }
    }
    return s;
}
