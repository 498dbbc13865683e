// Stopping and starting a server through its supervisor, judged by what the
// supervisor reports (runsv's status record, systemd's unit state) and by
// who listens, never by what the tool was asked.
#include <algorithm>
#include <map>
#include <thread>

#include "common/RunLog.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerSupervisor.h"
#include "deploy/SupervisorTool.h"
#include "platform/Process.h"
#include "platform/RunitStatus.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPoll(50);
// sv is given its request again at most this often while runsv shows it
// meant to keep the server down (a stop it took in after our start).
constexpr milliseconds kResend(1000);
// Runs of the main process that may end unsettled before a start is a
// crash loop: a server that is merely slow is started once.
constexpr int kCrashLoopRuns = 3;

bool IsSystemd(const ServerSupervisor& s) { return s.kind == ServerSupervisor::Kind::Systemd; }

// sv's own wait, in whole seconds, within ours.
std::string SvSeconds(milliseconds wait) { return std::to_string(std::max<long long>(1, wait.count() / 1000)); }

milliseconds Left(Clock::time_point until) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

bool RequestStart(const ServerSupervisor& s, milliseconds wait, std::string* why) {
    // systemctl waits for the unit's own judgement of its start (a forking
    // server's parent, the notify protocol). `sv up` only hands runsv the
    // request: `sv start` would judge the start itself, by a first moment up.
    const platform::CommandResult r = IsSystemd(s) ? RunSupervisorTool("systemctl", {"start", s.name}, wait)
                                                   : RunSupervisorTool("sv", {"up", s.name}, wait);
    return SupervisorToolSucceeded(r, IsSystemd(s) ? "systemctl start" : "sv up", why);
}

}  // namespace

std::optional<SupervisedRun> QuerySupervised(const ServerSupervisor& supervisor, std::string* why) {
    SupervisedRun run;
    if (IsSystemd(supervisor)) {
        const platform::CommandResult r = RunSupervisorTool(
            "systemctl",
            {"show", "--property=MainPID,Id,ActiveState,ExecMainStartTimestampMonotonic,Restart,RestartForceExitStatus",
             supervisor.name},
            std::chrono::seconds(15));
        if (!SupervisorToolSucceeded(r, "systemctl show", why)) return std::nullopt;
        const SystemdUnitShow show = ParseSystemdShow(r.output);
        const std::string& state = show.activeState;
        run.wantUp = state == "active" || state == "activating" || state == "reloading";
        run.running = state == "active" && show.mainPid > 0;
        run.pid = run.running ? show.mainPid : 0;
        run.run = std::to_string(show.mainPid) + "@" + show.mainStarted;
        run.restartsAfterDeath = SystemdRestartsAfterDeath(show);
        return run;
    }
    int error = 0;
    const std::optional<platform::RunitStatus> status = platform::ReadRunitStatus(supervisor.name, &error);
    if (!status) {
        if (why) *why = "the runit status of " + supervisor.name + " cannot be read (errno " + std::to_string(error) + ")";
        return std::nullopt;
    }
    run.wantUp = status->wantUp;
    run.running = status->Running();
    run.pid = run.running ? status->pid : 0;
    run.run = std::to_string(status->pid) + "@" + std::string(status->changed.begin(), status->changed.end());
    return run;
}

bool SupervisorStop(const ServerSupervisor& supervisor, pid_t master, milliseconds wait, std::string* why) {
    const auto deadline = Clock::now() + wait;
    // By identity: a new process given the id once the master has ended is
    // not the master still running.
    const std::optional<platform::ProcessIdentity> masterId = platform::IdentifyProcess(master);
    const platform::CommandResult r =
        IsSystemd(supervisor)
            ? RunSupervisorTool("systemctl", {"stop", supervisor.name}, wait)
            : RunSupervisorTool("sv", {"-w", SvSeconds(wait), "stop", supervisor.name}, wait + std::chrono::seconds(2));
    if (!SupervisorToolSucceeded(r, IsSystemd(supervisor) ? "systemctl stop" : "sv stop", why)) return false;
    // sv counts a crashing service that is down between two restarts as
    // stopped before runsv has taken the request in: the stop is done only
    // once the supervisor itself means the server to stay down, else a start
    // sent now would be lost under the stop that comes after it.
    for (;;) {
        std::string queryWhy;
        const std::optional<SupervisedRun> now = QuerySupervised(supervisor, &queryWhy);
        const bool down = now && !now->wantUp && !now->running;
        const bool masterGone = !masterId || !platform::IsSameProcess(*masterId);
        if (down && masterGone) return true;
        if (Clock::now() >= deadline) {
            if (why) {
                if (!now) *why = queryWhy;
                else if (!down) *why = "the supervisor does not report the server stopped after the stop";
                else *why = "pid " + std::to_string(master) + " is still running after the stop";
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool SupervisorStart(const ServerSupervisor& supervisor, const SupervisedStart& start, StartedServer* started,
                     std::string* why) {
    const auto deadline = Clock::now() + start.wait;
    if (!RequestStart(supervisor, start.wait, why)) return false;
    auto lastRequest = Clock::now();
    std::string run;                 // the run of the main process being judged
    int runs = 0;                    // runs seen: more than one is a restart
    bool listening = false;
    Clock::time_point listeningSince;
    std::string lastWhy = "the supervisor has not reported it running";
    for (;;) {
        std::string queryWhy;
        const std::optional<SupervisedRun> now = QuerySupervised(supervisor, &queryWhy);
        if (!now) {
            lastWhy = queryWhy;
            listening = false;
        } else if (!now->running) {
            listening = false;
            lastWhy = "the supervisor reports it down";
            // A stop runsv took in only after our start leaves it meant to
            // stay down: it is asked again.
            if (!IsSystemd(supervisor) && !now->wantUp && Clock::now() - lastRequest >= kResend) {
                LogWarnW(L"%s holds the server down after the start; asked again", supervisor.Describe());
                std::string again;
                if (!RequestStart(supervisor, std::min(Left(deadline), milliseconds(5000)), &again))
                    LogWarn("ServerSupervisor, %s", again);
                lastRequest = Clock::now();
            }
        } else {
            if (now->run != run) {
                run = now->run;
                ++runs;
                listening = false;
            }
            const std::uint32_t found = ListenerInTree(start.ports, start.need, now->pid);
            const std::optional<platform::ProcessIdentity> main = platform::IdentifyProcess(now->pid);
            if (found == 0 || !main) {
                listening = false;
                lastWhy = "its process " + std::to_string(now->pid) + " does not listen on the site's port";
            } else {
                if (!listening) {
                    listening = true;
                    listeningSince = Clock::now();
                }
                // Nothing hides a death that nothing follows with a restart.
                const milliseconds settle = now->restartsAfterDeath ? start.settle : milliseconds(0);
                if (Clock::now() - listeningSince >= settle) {
                    *started = StartedServer{};
                    started->server = *main;
                    started->listener = found;
                    started->ports = start.ports;
                    started->need = start.need;
                    started->upSince = listeningSince;
                    started->supervisor = supervisor;
                    started->run = now->run;
                    started->settle = now->restartsAfterDeath ? kStartSettle : milliseconds(0);
                    return true;
                }
            }
        }
        const bool crashLoop = runs > kCrashLoopRuns;  // as many runs ended without settling
        if (crashLoop || Clock::now() >= deadline) {
            if (why) {
                *why = "it did not stay up";
                if (runs > 1) *why += " (the supervisor started it " + std::to_string(runs) + " times)";
                *why += ": " + lastWhy;
            }
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}
