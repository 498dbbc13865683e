#include "deploy/SupervisorRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/Utf8Conv.h"
#include "deploy/ServerLocate.h"
#include "platform/MachineRoot.h"
#include "platform/Process.h"

namespace {

constexpr const wchar_t* kRunit = L"runit";
constexpr const wchar_t* kSystemd = L"systemd";

// A service unit's name as systemctl would report it (ParseSystemdShow takes
// no name that a command line could read as an option or a pattern).
bool IsServiceUnitName(const std::string& name) {
    return name.ends_with(".service") && ParseSystemdShow("Id=" + name + "\n").id == name;
}

// The runsv of root or ours that runs the service in `folder` now.
pid_t RunsvOf(const std::string& folder) {
    for (const auto& [pid, parent] : platform::ProcessParents()) {
        if (!IsRunsvCommandLine(ProcessArguments(pid)) || serverlocate::ProcessWorkDir(pid) != folder) continue;
        struct stat info {};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) continue;
        if (info.st_uid == 0 || info.st_uid == ::geteuid()) return pid;
    }
    return 0;
}

}  // namespace

SupervisorText RecordOfSupervisor(const ServerSupervisor& supervisor) {
    return SupervisorText{supervisor.kind == ServerSupervisor::Kind::Systemd ? kSystemd : kRunit,
                          Utf8ToWideLenient(supervisor.name)};
}

std::optional<ServerSupervisor> SupervisorFromRecord(const SupervisorText& text) {
    ServerSupervisor s;
    s.name = WideToUtf8(text.name);
    if (text.kind == kSystemd) {
        struct stat info {};
        if (!IsServiceUnitName(s.name) || ::stat(platform::MachinePath("run/systemd/system").c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode)) {
            return std::nullopt;
        }
        s.kind = ServerSupervisor::Kind::Systemd;
        return s;
    }
    if (text.kind != kRunit || s.name.empty() || s.name.front() != '/') return std::nullopt;
    s.kind = ServerSupervisor::Kind::Runit;
    s.runsv = RunsvOf(s.name);
    if (s.runsv <= 0) return std::nullopt;
    return s;
}
