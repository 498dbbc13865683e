#include "app/ServiceInstall.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

#include "app/AppConstants.h"
#include "app/RenewalService.h"
#include "cert/CertTrace.h"
#include "common/DirTree.h"
#include "common/ExceptionEx.h"
#include "common/FileCopy.h"
#include "common/PathTool.h"
#include "common/ProcessManager.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/PrivateTree.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/TrustedProgram.h"

namespace {

// The service program's switches end in seconds; this only bounds a hang.
constexpr std::uint32_t kSwitchWaitMs = 60000;

std::string ServiceNameUtf8() { return WideToUtf8(kServiceName); }

std::wstring ServiceProgram(const std::wstring& serviceDir) { return serviceDir + kServiceProgramName; }

// The installed program runs with our rights only when nobody else could
// have put it there or changed it.
bool RunServiceSwitch(const std::wstring& serviceDir, const wchar_t* switchText) {
    const std::string program = WideToUtf8(ServiceProgram(serviceDir));
    struct stat info {};
    if (lstat(program.c_str(), &info) != 0) {
        LogInfoW(L"no service program %s to run with %s", ServiceProgram(serviceDir), switchText);
        return false;
    }
    std::string why;
    if (!platform::IsTrustedProgram(program, geteuid(), &why)) {
        LogErrorW(L"service program %s not run: %s", ServiceProgram(serviceDir), why);
        return false;
    }
    return CProcessManager::RunAndWait(serviceDir, {ServiceProgram(serviceDir), switchText}, kSwitchWaitMs);
}

void RemoveFile(const std::wstring& path) { unlink(WideToUtf8(path).c_str()); }

void CopyIntoService(const std::wstring& programDir, const std::wstring& serviceDir, const std::wstring& name) {
    if (!CopyRegularFile(WideToUtf8(programDir + name), WideToUtf8(serviceDir + name), false))
        LogInfoW(L"InstallServiceComponent, %s not copied", name);
}

// Ends any process still running the installed service program, and that
// process alone: a web server it started again may be its child, and
// serves on.
void KillInstalledService(const std::wstring& serviceDir) {
    using namespace std::chrono_literals;
    const std::string program = WideToUtf8(ServiceProgram(serviceDir));
    for (const auto& [pid, parent] : platform::ProcessParents()) {
        if (pid == getpid() || platform::ProcessImagePath(pid) != program) continue;
        const std::optional<platform::ProcessIdentity> id = platform::IdentifyProcess(pid);
        if (!id || kill(pid, SIGTERM) != 0) continue;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (platform::IsSameProcess(*id) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        if (platform::IsSameProcess(*id)) kill(pid, SIGKILL);
    }
}

}  // namespace

bool IsServiceRequestUnderWay(const std::wstring& serviceDir) {
    CertTrace trace(WideToUtf8(serviceDir + L"Config/Trace.xml"));
    if (!trace.Load()) return false;
    return trace.IsWaitAuth() || trace.IsWaitCert() || trace.IsWaitDeferCert();
}

void StopKestraneService(const std::wstring& serviceDir) {
    LogTraceW(L"StopKestraneService");
    CPathTool::CreateDirectories(serviceDir);
    auto manager = platform::OpenServiceManager();
    if (!manager) ThrowEx(TEXT_UNDEFINED);
    StopRenewalServiceAlone(*manager);
    KillInstalledService(serviceDir);
}

void UnregisterKestraneService(const std::wstring& serviceDir) {
    LogTraceW(L"UnregisterKestraneService");
    RunServiceSwitch(serviceDir, L"/UnregServer");
}

void DeleteKestraneFiles(const std::wstring& serviceDir, bool keepState) {
    LogTraceW(L"DeleteKestraneFiles");
    if (!keepState) {
        RemoveFile(serviceDir + L"Config/Trace.xml");
        RemoveFile(serviceDir + L"Config/Backup/Backup.xml");
    }
    RemoveFile(serviceDir + L"RunLog/" + kServiceProgramName + L".log");
    // The program is not deleted first: the copy replaces it in one step, and
    // a program folder without one leaves the installed service working.
    // The backups belong to the undo record; they go only with it.
    if (!keepState) RemoveDirRecursive(serviceDir + L"Config/Backup");
    RemoveDirRecursive(serviceDir + L"RunLog/");
}

void CopyKestraneFiles(const std::wstring& programDir, const std::wstring& serviceDir, bool keepState) {
    LogTraceW(L"CopyKestraneFiles");
    // Config/ itself stays open for the user manual; what it holds is not.
    for (const wchar_t* dir : {L"", L"Config", L"RunLog"}) mkdir(WideToUtf8(serviceDir + dir).c_str(), 0755);
    if (!platform::MakePrivateFolder(WideToUtf8(serviceDir + L"Config/Backup")))
        LogErrorW(L"CopyKestraneFiles, %sConfig/Backup is no private folder of ours: %s", serviceDir,
                  std::strerror(errno));
    CopyIntoService(programDir, serviceDir, kUserManualPath);
    if (keepState) {
        LogInfoW(L"the service's certificate request is under way; its Trace.xml and Backup.xml are kept");
    } else {
        CopyIntoService(programDir, serviceDir, L"Config/Trace.xml");
        CopyIntoService(programDir, serviceDir, L"Config/Backup/Backup.xml");
    }
    CopyIntoService(programDir, serviceDir, kServiceProgramName);
    struct stat info {};
    if (lstat(WideToUtf8(serviceDir + L"Config/Kestrane.xml").c_str(), &info) != 0)
        CopyIntoService(programDir, serviceDir, L"Config/Kestrane.xml");
    // The copies keep the modes of an older program folder's files.
    TightenProgramState(serviceDir);
}

void RegisterKestraneService(const std::wstring& serviceDir) {
    LogTraceW(L"RegisterKestraneService");
    RunServiceSwitch(serviceDir, L"/Service");
}

void StartKestraneService(const std::wstring& serviceDir) {
    LogTraceW(L"StartKestraneService");
    (void)serviceDir;
    auto manager = platform::OpenServiceManager();
    if (!manager) return;
    if (int rc = manager->Start(ServiceNameUtf8())) LogErrorW(L"StartKestraneService, start failed (%d)", rc);
}

void InstallServiceComponent(const std::wstring& programDir, const std::wstring& serviceDir) {
    // Without its turn it installs all the same: the service must come back.
    const auto turn = TakeServiceControlLock(kServiceControlWait);
    try {
        StopKestraneService(serviceDir);
        UnregisterKestraneService(serviceDir);
        const bool keepState = IsServiceRequestUnderWay(serviceDir);
        DeleteKestraneFiles(serviceDir, keepState);
        CopyKestraneFiles(programDir, serviceDir, keepState);
        RegisterKestraneService(serviceDir);
        StartKestraneService(serviceDir);
    } catch (const std::exception& e) {
        LogErrorW(L"InstallServiceComponent, %s", GetExceptionText(e));
    }
}

void InstallServiceThread() {
    InstallServiceComponent(CPathTool::GetModuleDir(), ServiceDataDir());
    LogInfoW(L"InstallServiceComponent finish!");
}
