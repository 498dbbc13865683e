/*
 * Turns a supervisor into the three-string record kept with a deployment, and turns such a record
 * back into a supervisor only after checking the live system. A runit record is accepted only when
 * several things hold: the runsv named by the identity's pid is still a runsv, works in the same
 * folder and has the same identity; it is owned by root or the effective user; and its folder and
 * run script pass the trust check. A systemd record needs a service unit name that survives
 * parsing, a running systemd, a systemctl show that matches the record, and trusted unit files.
 */
#include "deploy/SupervisorRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/ServerLocate.h"
#include "deploy/SupervisorTool.h"
#include "platform/MachineRoot.h"
#include "platform/TrustedProgram.h"

namespace {

constexpr const wchar_t* kRunit = L"runit";
constexpr const wchar_t* kSystemd = L"systemd";

// A service unit's name as systemctl would report it (ParseSystemdShow takes
// no name that a command line could read as an option or a pattern).
bool IsServiceUnitName(const std::string& name) {
    // Parsing "Id=<name>" back must return the name unchanged; a name the parser refuses or alters
    // fails.
    return name.ends_with(".service") && ParseSystemdShow("Id=" + name + "\n").id == name;
}

bool MachineRunsSystemd() {
    struct stat info {};
    // systemd is taken to be running when run/systemd/system under the machine root is a folder.
    return ::stat(platform::MachinePath("run/systemd/system").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What `sv up` makes runsv run is the folder's run script: another user who
// could change it would have it run as root.
bool NobodyElseControls(const std::string& folder, std::string* why) {
    // Both the folder and its run script must pass the trust check for the effective user; the
    // first failure's reason goes into *why.
    return platform::IsTrustedFolder(folder, ::geteuid(), why) &&
           platform::IsTrustedProgram(folder + "/run", ::geteuid(), why);
}

std::optional<ServerSupervisor> RunitFromRecord(ServerSupervisor s) {
    if (s.name.empty() || s.name.front() != '/') return std::nullopt;
    // The runsv recorded as the server's parent, and no later one (a runsv
    // serves one folder all its life), with the same run script.
    const std::string::size_type colon = s.identity.find(':');
    // The runsv's pid is the identity's leading number, read by atol up to the colon. An identity
    // with no colon gives 0, which the next check rejects.
    s.runsv = colon == std::string::npos ? 0 : static_cast<pid_t>(std::atol(s.identity.c_str()));
    // Pids 0 and 1 are never accepted; the process must still be a runsv, in the recorded folder,
    // with the recorded identity.
    if (s.runsv <= 1 || !IsRunsvCommandLine(ProcessArguments(s.runsv)) ||
        serverlocate::ProcessWorkDir(s.runsv) != s.name || RunsvIdentity(s.runsv, s.name) != s.identity) {
        LogWarnW(L"SupervisorRecord, %s is not run as it was when it ran the server; not used", s.Describe());
        return std::nullopt;
    }
    struct stat info {};
    // The runsv's /proc entry must belong to root or to the effective user; any other owner
    // rejects the record without a log line.
    if (::stat(("/proc/" + std::to_string(s.runsv)).c_str(), &info) != 0 ||
        (info.st_uid != 0 && info.st_uid != ::geteuid())) {
        return std::nullopt;
    }
    std::string why;
    if (!NobodyElseControls(s.name, &why)) {
        LogWarnW(L"SupervisorRecord, %s is not used: %s", s.Describe(), Utf8ToWideLenient(why));
        return std::nullopt;
    }
    return s;
}

std::optional<ServerSupervisor> SystemdFromRecord(const SupervisorText& text, ServerSupervisor s) {
    // The name is checked before it is passed to systemctl, and no query runs on a machine without
    // systemd.
    if (!IsServiceUnitName(s.name) || !MachineRunsSystemd()) return std::nullopt;
    const platform::CommandResult r = RunSupervisorTool(
        "systemctl",
        {"show", "--property=Id,ExecMainPID,ExecMainStartTimestampMonotonic,FragmentPath,DropInPaths", s.name},
        std::chrono::seconds(15));
    std::string why;
    if (!SupervisorToolSucceeded(r, "systemctl show", &why)) {
        LogWarn("SupervisorRecord, %s", why);
        return std::nullopt;
    }
    const SystemdUnitShow show = ParseSystemdShow(r.output);
    if (!IsRecordedSystemdRun(show, text)) {
        LogWarnW(L"SupervisorRecord, %s did not run the server last; not used", s.Describe());
        return std::nullopt;
    }
    // Each drop-in and the fragment is checked in turn, and the first untrusted file rejects the
    // unit.
    std::vector<std::string> files = show.dropInPaths;
    files.push_back(show.fragmentPath);
    for (const std::string& file : files) {
        if (!platform::IsTrustedProgram(file, ::geteuid(), &why)) {
            LogWarnW(L"SupervisorRecord, %s is not used: %s", s.Describe(), Utf8ToWideLenient(why));
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace

SupervisorText RecordOfSupervisor(const ServerSupervisor& supervisor) {
    return SupervisorText{supervisor.kind == ServerSupervisor::Kind::Systemd ? kSystemd : kRunit,
                          Utf8ToWideLenient(supervisor.name), Utf8ToWideLenient(supervisor.identity)};
}

bool IsRecordedSystemdRun(const SystemdUnitShow& show, const SupervisorText& text) {
    // The recorded identity is compared with one derived from the unit's last main pid and its
    // start time. An empty derived identity never matches, and the fragment path must be absolute.
    const std::string identity = SystemdMainIdentity(show.lastMainPid, show.mainStarted);
    return !identity.empty() && identity == WideToUtf8(text.identity) && show.id == WideToUtf8(text.name) &&
           !show.fragmentPath.empty() && show.fragmentPath.front() == '/';
}

std::optional<ServerSupervisor> SupervisorFromRecord(const SupervisorText& text) {
    ServerSupervisor s;
    s.name = WideToUtf8(text.name);
    s.identity = WideToUtf8(text.identity);
    if (text.kind == kSystemd) {
        s.kind = ServerSupervisor::Kind::Systemd;
        return SystemdFromRecord(text, std::move(s));
    }
    // Any kind other than the two known words gives nothing.
    if (text.kind != kRunit) return std::nullopt;
    s.kind = ServerSupervisor::Kind::Runit;
    return RunitFromRecord(std::move(s));
}
