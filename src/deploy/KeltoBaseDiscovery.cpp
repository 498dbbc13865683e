// Finding the running web server by the ports its sites listen on.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/ExceptionEx.h"
#include "common/NetManager.h"
#include "common/PathTool.h"
#include "common/ProcessManager.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "deploy/ServerLaunch.h"
#include "deploy/ServerWait.h"
#include "platform/Process.h"

namespace {

// The one of the two that is an ancestor of the other (a server's master and
// a process it started); 0 when they are no one tree.
std::uint32_t CommonRoot(std::uint32_t a, std::uint32_t b) {
    const std::map<pid_t, pid_t> parents = platform::ProcessParents();
    auto descends = [&parents](pid_t from, pid_t ancestor) {
        for (int depth = 0; depth < 64 && from > 1; ++depth) {
            const auto it = parents.find(from);
            if (it == parents.end()) return false;
            from = it->second;
            if (from == ancestor) return true;
        }
        return false;
    };
    if (descends(static_cast<pid_t>(a), static_cast<pid_t>(b))) return b;
    if (descends(static_cast<pid_t>(b), static_cast<pid_t>(a))) return a;
    return 0;
}

std::wstring UserOfProcess(std::uint32_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return L"unknown";
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
        return Utf8ToWideLenient(found->pw_name);
    }
    return std::to_wstring(st.st_uid);
}

}  // namespace

bool KeltoBase::AnyPortListening() const {
    std::uint32_t found = 0;
    return ListenerOf(run.httpPort, found) || ListenerOf(run.httpsPort, found);
}

void KeltoBase::GetWebServiceInfo() {
    try {
        LogTraceW(L"KeltoBase::GetWebServiceInfo");
        std::uint32_t httpPid = 0, httpsPid = 0;
        const bool http = ListenerOf(run.httpPort, httpPid);
        const bool https = ListenerOf(run.httpsPort, httpsPid);
        if (!http && !https) {
            // Down, perhaps by an interrupted deployment: the record of the
            // last deployment still says which server it was, so an undo or
            // the repair can bring it back.
            std::wstring recorded;
            bool running = false;
            struct stat st {};
            if (ReadDeploymentRecord(recorded, running) && !recorded.empty() && recorded.front() == L'/' &&
                ::stat(WideToUtf8(recorded).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                run.pid = 0;
                run.launch.reset();
                run.exePath = recorded;
                run.isService = false;
                LogWarnW(L"KeltoBase, nothing listens on port %d or %d; the recorded server %s is used", run.httpPort,
                         run.httpsPort, run.exePath);
                ThrowSucceed();
            }
            ThrowEx(TEXT_PORT_NOT_LISTENING);
        }

        // The server is what listens on the HTTP port. Another process on the
        // HTTPS port is not ours to stop, restart or write into, whoever it
        // runs as.
        std::uint32_t chosen = http ? httpPid : httpsPid;
        if (http && https && httpPid != httpsPid) {
            LogWarnW(L"httpPid:%d != httpsPid:%d", httpPid, httpsPid);
            chosen = CommonRoot(httpPid, httpsPid);
            if (chosen == 0) {
                const std::wstring user = UserOfProcess(httpsPid);
                LogErrorW(kTextPortHeldByOther, run.httpsPort, static_cast<int>(httpsPid), user);
                ThrowEx(kTextPortHeldByOther, run.httpsPort, static_cast<int>(httpsPid), user);
            }
        }
        run.pid = static_cast<int>(chosen);
        run.exePath = CPathTool::ProcessPidToPath(chosen);
        run.launch = ReadLaunchOf(static_cast<pid_t>(chosen));
        LogInfoW(L"web service pid: %d", run.pid);
        LogInfoW(L"web service path: %s", run.exePath);
        run.isService = CProcessManager::IsServiceProcess(chosen);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::FoundServerRoot(std::wstring root) { run.webRoot = std::move(root); }

void KeltoBase::FoundServerProcess(int pid, std::wstring exePath, bool isService) {
    run.pid = pid;
    run.exePath = std::move(exePath);
    run.isService = isService;
    run.launch = pid > 0 ? ReadLaunchOf(static_cast<pid_t>(pid)) : std::nullopt;
}

std::optional<platform::UserLaunch> KeltoBase::ReadLaunchOf(pid_t pid) const {
    return ReadServerLaunch(pid, WideToUtf8(run.exePath));
}

std::optional<platform::UserLaunch> KeltoBase::LaunchToStart() const {
    if (run.launch) return run.launch;
    if (run.recordedLaunch && run.recordedLaunch->program == WideToUtf8(run.exePath)) return run.recordedLaunch;
    return std::nullopt;
}

void KeltoBase::ServerNowRuns(int pid) {
    run.pid = pid;
    run.started.reset();
}

void KeltoBase::ServerNowRuns(const StartedServer& started) {
    run.pid = static_cast<int>(started.listener);
    run.started = started;
}
