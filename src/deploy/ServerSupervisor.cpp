/*
 * Works out whether a server's master is run by systemd or by runit, from /proc files and
 * `systemctl show`, and builds identity strings that tell that supervisor or process apart from a
 * later one with the same pid. FindServerSupervisor asks systemd first: a systemd-booted machine,
 * a ".service" unit in the master's cgroup, and that unit's MainPID equal to the master. Otherwise
 * it asks runit: the parent must be a runsv with one argument, owned by root or our effective
 * user, with an absolute working folder. The remaining functions parse cgroup, stat, cmdline and
 * `systemctl show` text for these checks and for QuerySupervised.
 */
#include "deploy/ServerSupervisor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/ServerLocate.h"
#include "deploy/SupervisorTool.h"
#include "platform/DigestHex.h"
#include "platform/MachineRoot.h"
#include "platform/Process.h"
#include "platform/Spawn.h"

namespace {

std::string ProcFile(pid_t pid, const char* name) {
    std::string bytes;
    // A failed read yields an empty string, so a process that has ended reads as one with no data,
    // and callers then get an empty field list, a zero parent or an empty unit.
    if (!ReadFileBytes("/proc/" + std::to_string(pid) + "/" + name, bytes, 65536)) bytes.clear();
    return bytes;
}

// The fields of /proc/<pid>/stat after "pid (comm) ": comm may hold blanks
// and parentheses. Field 3 (the state) comes first.
std::vector<std::string> StatFields(pid_t pid) {
    const std::string stat = ProcFile(pid, "stat");
    std::vector<std::string> fields;
    // The last ')' closes comm even when comm holds ')' itself: for "7 (a) b) S 1 7", the fields
    // start at "S", "1".
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::string::size_type at = close + 1;
    while (at < stat.size()) {
        while (at < stat.size() && (stat[at] == ' ' || stat[at] == '\n')) ++at;
        const std::string::size_type end = stat.find_first_of(" \n", at);
        // The position check keeps trailing blanks or a final newline from adding an empty field;
        // a last field with no blank after it runs to the end, and `at` becomes npos, which ends
        // the loop.
        if (at < stat.size()) fields.push_back(stat.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return fields;
}

pid_t ParentOf(pid_t pid) {
    const std::vector<std::string> fields = StatFields(pid);
    // fields[1] is stat field 4, the parent pid; 0 when stat cannot be read.
    return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : 0;
}

pid_t PidValue(std::string_view text) {
    const std::string digits(text);
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    // Digits that fill the whole text and give a value above zero are a pid; "", "0" and "12x"
    // give 0.
    return (!digits.empty() && *end == '\0' && value > 0) ? static_cast<pid_t>(value) : 0;
}

bool IsUnitName(const std::string& unit) {
    // The text must be longer than the 8 characters of ".service"; a leading '-' would be read as
    // an option on the systemctl command line.
    if (unit.size() <= 8 || unit.front() == '-' || unit.front() == '.') return false;
    for (char c : unit) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ':' || c == '_' || c == '.' || c == '\\' || c == '@' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<ServerSupervisor> SystemdOf(pid_t master) {
    struct stat info {};
    // The directory exists only while systemd is the running init; without it no unit is looked
    // for.
    if (stat(platform::MachinePath("run/systemd/system").c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    const std::string unit = SystemdUnitInCgroup(ProcFile(master, "cgroup"));
    if (unit.empty()) return std::nullopt;
    const platform::CommandResult r = RunSupervisorTool(
        "systemctl", {"show", "--property=MainPID,Id,ExecMainStartTimestampMonotonic", unit}, std::chrono::seconds(15));
    std::string why;
    if (!SupervisorToolSucceeded(r, "systemctl show", &why)) {
        // A failed or timed-out `systemctl show` is logged and counts as no systemd supervisor, so
        // the lookup goes on to runit.
        LogWarn("ServerSupervisor, %s", why);
        return std::nullopt;
    }
    // A process in the unit's group that is not its main process (a worker,
    // a child the unit left behind) is not what the unit restarts.
    const SystemdUnitShow show = ParseSystemdShow(r.output);
    if (show.mainPid != master || show.id.empty()) return std::nullopt;
    ServerSupervisor s;
    s.kind = ServerSupervisor::Kind::Systemd;
    s.name = show.id;
    s.identity = SystemdMainIdentity(show.mainPid, show.mainStarted);
    return s;
}

std::optional<ServerSupervisor> RunitOf(pid_t master) {
    const pid_t parent = ParentOf(master);
    // A parent of 0 (unreadable) or 1 (init) rules out runsv.
    if (parent <= 1 || !IsRunsvCommandLine(ProcessArguments(parent))) return std::nullopt;
    struct stat info {};
    // The owner of /proc/<pid> is the uid the runsv runs as.
    if (stat(("/proc/" + std::to_string(parent)).c_str(), &info) != 0) return std::nullopt;
    // sv writes into the control pipe that runsv made in the service folder:
    // a runsv of another user is not ours to command.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        LogWarn("ServerSupervisor, pid %d runs under runsv %d of user %u, not commanded", static_cast<int>(master),
                static_cast<int>(parent), static_cast<unsigned>(info.st_uid));
        return std::nullopt;
    }
    const std::string dir = serverlocate::ProcessWorkDir(parent);
    // runsv runs in its service folder; `sv` is later given that folder as an absolute path.
    if (dir.empty() || dir.front() != '/') return std::nullopt;
    ServerSupervisor s;
    s.kind = ServerSupervisor::Kind::Runit;
    s.name = dir;
    s.runsv = parent;
    // The identity is left empty when the run script cannot be read; the supervisor is still
    // returned.
    s.identity = RunsvIdentity(parent, dir);
    return s;
}

}  // namespace

std::string ProcessIdentity(pid_t pid) {
    const std::optional<platform::ProcessIdentity> id = platform::IdentifyProcess(pid);
    // For example "4321:98765": pid, then its start time.
    return id ? std::to_string(id->pid) + ":" + std::to_string(id->startTime) : std::string();
}

std::string SystemdMainIdentity(pid_t mainPid, const std::string& mainStarted) {
    // A missing or "0" start means no run is known, so no identity is made.
    if (mainPid <= 0 || mainStarted.empty() || mainStarted == "0") return {};
    return std::to_string(mainPid) + ":" + mainStarted;
}

std::string RunsvIdentity(pid_t runsv, const std::string& folder) {
    // What sv up has runsv start is the run script as it is then: one
    // rewritten since runs something else under the same runsv.
    std::string script;
    const std::string process = ProcessIdentity(runsv);
    if (process.empty() || !ReadFileBytes(folder + "/run", script, 65536)) return {};
    const std::string digest = platform::Sha256Hex(script.data(), script.size());
    // The result has the form "<pid>:<start>:<sha256 hex>"; an empty digest gives no identity.
    return digest.empty() ? std::string() : process + ":" + digest;
}

std::vector<std::string> ProcessArguments(pid_t pid) {
    std::vector<std::string> argv;
    std::string bytes;
    if (pid <= 0 || !ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline", bytes)) return argv;
    std::string::size_type at = 0;
    // cmdline ends each argument with NUL, so "runsv\0/etc/sv/web\0" gives two arguments and no
    // empty third one, because the loop stops once `at` reaches the size.
    while (at < bytes.size()) {
        std::string::size_type end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        argv.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

std::wstring ServerSupervisor::Describe() const {
    return (kind == Kind::Systemd ? L"the systemd unit " : L"the runit service ") + Utf8ToWideLenient(name);
}

std::string SystemdUnitInCgroup(std::string_view cgroupText) {
    std::string fallback;
    std::string_view rest = cgroupText;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // The path follows the second colon: "0::/system.slice/nginx.service" gives
        // "/system.slice/nginx.service".
        const std::size_t second = line.find(':', line.find(':') + 1);
        if (line.find(':') == std::string_view::npos || second == std::string_view::npos) continue;
        std::string_view path = line.substr(second + 1);
        std::string unit;
        while (!path.empty()) {
            const std::size_t slash = path.find('/');
            std::string_view element = path.substr(0, slash);
            // The last ".service" element wins, so a service nested in another service's path
            // names the inner one.
            if (element.ends_with(".service")) unit.assign(element);
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
        if (!IsUnitName(unit)) continue;
        // The unified line wins at once; among other lines the first valid unit is kept as the
        // fallback.
        if (line.starts_with("0::")) return unit;
        if (fallback.empty()) fallback = unit;
    }
    return fallback;
}

SystemdUnitShow ParseSystemdShow(std::string_view output) {
    SystemdUnitShow show;
    std::string_view rest = output;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // A trailing CR is dropped, so CRLF output parses like LF output.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("MainPID=")) {
            show.mainPid = PidValue(line.substr(8));
        } else if (line.starts_with("ExecMainPID=")) {
            show.lastMainPid = PidValue(line.substr(12));
        } else if (line.starts_with("FragmentPath=")) {
            show.fragmentPath = std::string(line.substr(13));
        } else if (line.starts_with("DropInPaths=")) {
            std::string_view paths = line.substr(12);
            while (!paths.empty()) {
                const std::size_t blank = paths.find(' ');
                // A doubled blank (blank at position 0) adds no empty path.
                if (blank != 0) show.dropInPaths.emplace_back(paths.substr(0, blank));
                if (blank == std::string_view::npos) break;
                paths.remove_prefix(blank + 1);
            }
        } else if (line.starts_with("Id=")) {
            show.id = std::string(line.substr(3));
            // An Id that is not a valid unit name is cleared, which SystemdOf then rejects.
            if (!IsUnitName(show.id)) show.id.clear();
        } else if (line.starts_with("ActiveState=")) {
            show.activeState = std::string(line.substr(12));
        } else if (line.starts_with("ExecMainStartTimestampMonotonic=")) {
            show.mainStarted = std::string(line.substr(32));
        } else if (line.starts_with("Restart=")) {
            show.restart = std::string(line.substr(8));
        } else if (line.starts_with("RestartForceExitStatus=")) {
            show.restartForceExitStatus = std::string(line.substr(23));
        }
    }
    return show;
}

bool SystemdRestartsAfterDeath(const SystemdUnitShow& show) {
    // Any non-blank text in RestartForceExitStatus counts as forced.
    const bool forced = show.restartForceExitStatus.find_first_not_of(' ') != std::string::npos;
    return forced || (!show.restart.empty() && show.restart != "no");
}

bool IsRunsvCommandLine(const std::vector<std::string>& argv) {
    if (argv.size() != 2 || argv[1].empty()) return false;
    const std::string& program = argv[0];
    const std::string::size_type slash = program.rfind('/');
    // Only the program's base name is compared, so both "/usr/bin/runsv" and "runsv" match.
    return program.substr(slash == std::string::npos ? 0 : slash + 1) == "runsv";
}

std::optional<ServerSupervisor> FindServerSupervisor(pid_t master) {
    // Pid 0 and pid 1 are never looked up.
    if (master <= 1) return std::nullopt;
    std::optional<ServerSupervisor> s = SystemdOf(master);
    if (!s) s = RunitOf(master);
    if (s) LogInfoW(L"pid %d is run by %s", static_cast<int>(master), s->Describe());
    return s;
}
