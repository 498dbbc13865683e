/*
 * Controls other processes and services through the platform layer, and bounds every wait by the
 * caller's time-out, counted on a steady clock from the start of the call. Stopping a service
 * first waits out a stop that is already pending. It then stops the running dependents, asks the
 * service itself to stop, and polls until it reports Stopped. Failures throw the fixed undefined
 * text or a message naming the step that failed. Ending a process waits on an identity captured up
 * front, not on the bare id. Running a program converts the wide arguments to UTF-8 and reports
 * only whether the program started, logging a time-out or a non-zero exit.
 */
#include "common/ProcessManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change to the wall clock neither shortens nor stretches a
// wait.
std::uint32_t ElapsedMs(Clock::time_point start) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sleeps the bounded pause, never past the caller's deadline.
void SleepWithin(std::uint32_t waitHintMs, Clock::time_point start, std::uint32_t timeoutMs) {
    std::uint32_t pause = CProcessManager::StopWaitSleepMs(waitHintMs);
    std::uint32_t elapsed = ElapsedMs(start);
    // Zero once the deadline has passed, so the sleep ends at once instead of the unsigned
    // subtraction wrapping to a huge pause; e.g. a 30000 ms hint gives a 3000 ms pause, but with
    // 2000 ms of a 4000 ms time-out used only 2000 ms is slept.
    std::uint32_t left = elapsed < timeoutMs ? timeoutMs - elapsed : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause, left)));
}

// An empty status counts as not stopped.
bool IsStopped(const std::optional<platform::ServiceStatus>& status) {
    return status && status->state == platform::ServiceState::Stopped;
}

}  // namespace

bool CProcessManager::IsServiceProcess(std::uint32_t pid) {
    auto manager = platform::OpenServiceManager();
    if (!manager) ThrowEx(TEXT_UNDEFINED);
    // An id of zero or above INT_MAX cannot be a pid_t of a real process, so it is not a service
    // process; the manager is opened before this check, so an unreachable manager throws even for
    // such ids.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    auto answer = manager->IsServiceMainPid(static_cast<pid_t>(pid));
    // An empty answer means the manager could not be asked, which throws the fixed undefined text
    // instead of guessing either way.
    if (!answer) ThrowEx(TEXT_UNDEFINED);
    return *answer;
}

bool CProcessManager::IsProcessGone(std::uint32_t pid) {
    // Ids that cannot be a pid_t count as gone.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
    return !platform::IsProcessAlive(static_cast<pid_t>(pid));
}

void CProcessManager::KillProcessTree(std::uint32_t pid, std::uint32_t timeoutMs) {
    const auto start = Clock::now();
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    // Waited for by identity: an id the system gives to a new process once
    // this one has ended is no process still to end.
    const std::optional<platform::ProcessIdentity> process = platform::IdentifyProcess(static_cast<pid_t>(pid));
    // A process that cannot be identified is treated as nothing to end, and the call returns
    // without throwing.
    if (!process) return;
    // Leave part of the time to the processes to end on their own before
    // they are killed.
    const auto grace = std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs / 2, 3000));
    platform::TerminateProcessTree(static_cast<pid_t>(pid), grace);
    // Polls at most once a second. The time-out counts from the call's start, so the grace spent
    // inside TerminateProcessTree is part of it.
    for (;;) {
        if (!platform::IsSameProcess(*process)) return;
        std::uint32_t elapsed = ElapsedMs(start);
        if (elapsed >= timeoutMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(1000, timeoutMs - elapsed)));
    }
    ThrowEx(L"stop process timeout");
}

std::uint32_t CProcessManager::StopWaitSleepMs(std::uint32_t waitHintMs) {
    // Example: a hint of 30000 gives 3000, a hint of 0 gives 1000, and a hint of 200000 is clamped
    // to 10000.
    return std::clamp<std::uint32_t>(waitHintMs / 10, 1000, 10000);
}

void CProcessManager::StopService(const std::wstring& serviceName, std::uint32_t timeoutMs) {
    const auto start = Clock::now();
    auto manager = platform::OpenServiceManager();
    // The numbers in these texts are errno values or the code that the failing step returned.
    if (!manager) ThrowEx(L"CProcessManager::StopService - OpenSCManager failed (%d)\n", ENOSYS);
    const std::string name = WideToUtf8(serviceName);
    if (!manager->Exists(name))
        ThrowEx(L"CProcessManager::StopService - OpenService failed (%d)\n", ENOENT);

    int error = 0;
    auto status = manager->QueryStatus(name, &error);
    if (!status) ThrowEx(L"CProcessManager::StopService - QueryServiceStatusEx failed (%d)\n", error);
    if (status->state == platform::ServiceState::Stopped) return;

    // A stop already under way is waited out first; if the service then settles in another state,
    // such as running, the code goes on to stop it itself.
    while (status->state == platform::ServiceState::StopPending) {
        SleepWithin(status->waitHintMs, start, timeoutMs);
        status = manager->QueryStatus(name, &error);
        if (!status) ThrowEx(L"CProcessManager::StopService - QueryServiceStatusEx failed (%d)\n", error);
        if (status->state == platform::ServiceState::Stopped) return;
        if (ElapsedMs(start) >= timeoutMs) ThrowEx(L"CProcessManager::StopService - Service stop timed out.\n");
    }

    // The result is not checked: the stop request below is made even when a dependent did not
    // stop.
    StopDependentServices(*manager, serviceName);

    if (int rc = manager->RequestStop(name))
        ThrowEx(L"CProcessManager::StopService - ControlService failed (%d)\n", rc);

    // Looks before sleeping, so a service that stops at once returns without a pause; Stopped seen
    // right at the deadline still counts as success because the time-out is checked after the
    // look.
    for (;;) {
        status = manager->QueryStatus(name, &error);
        if (!status) ThrowEx(L"CProcessManager::StopService - QueryServiceStatusEx failed (%d)\n", error);
        if (status->state == platform::ServiceState::Stopped) return;
        if (ElapsedMs(start) >= timeoutMs) ThrowEx(L"CProcessManager::StopService - Wait timed out\n");
        SleepWithin(status->waitHintMs, start, timeoutMs);
    }
}

bool CProcessManager::StopDependentServices(platform::ServiceManager& manager, const std::wstring& serviceName) {
    // One 30000 ms budget, counted from this call's start, covers all dependents together rather
    // than each one.
    constexpr std::uint32_t kDependantsTimeoutMs = 30000;
    const auto start = Clock::now();
    auto dependents = manager.ActiveDependents(WideToUtf8(serviceName));
    // An empty result means the dependents could not be listed and gives false; an empty list
    // gives true.
    if (!dependents) return false;
    // Dependents are stopped one at a time, each polled until Stopped before the next is asked;
    // the first failure ends the call and leaves the rest untouched.
    for (const std::string& dependent : *dependents) {
        if (manager.RequestStop(dependent) != 0) return false;
        for (;;) {
            int error = 0;
            auto status = manager.QueryStatus(dependent, &error);
            if (!status) return false;
            if (IsStopped(status)) break;
            if (ElapsedMs(start) >= kDependantsTimeoutMs) return false;
            SleepWithin(status->waitHintMs, start, kDependantsTimeoutMs);
        }
    }
    return true;
}

bool CProcessManager::RunAndWait(const std::wstring& workDir, const std::vector<std::wstring>& argv,
                                 std::uint32_t timeoutMs) {
    std::vector<std::string> args;
    std::wstring shown;
    for (const std::wstring& arg : argv) {
        args.push_back(WideToUtf8(arg));
        // shown joins the arguments with single spaces only for the log; it adds no quotes, so an
        // argument containing a space cannot be told apart there.
        shown += (shown.empty() ? L"" : L" ") + arg;
    }
    platform::RunOptions options;
    options.workDir = WideToUtf8(workDir);
    // With leaveRunning, a program that outlives the time-out keeps running; that case is only
    // logged as a warning and still returns true.
    options.leaveRunning = true;
    options.captureOutput = false;
    const platform::CommandResult result = platform::RunCommand(args, std::chrono::milliseconds(timeoutMs), options);
    if (!result.started) {
        LogErrorW(L"CreateProcess failed (%d), param is %s", result.error, shown);
        return false;
    }
    if (result.leftRunning) LogWarnW(L"CreateProcess wait timeout!param is %s", shown);
    else if (result.exited && result.exitCode != 0) LogWarnW(L"%s ended with %d", shown, result.exitCode);
    return true;
}

bool CProcessManager::RunAndWait(const std::wstring& workDir, const std::wstring& commandLine,
                                 std::uint32_t timeoutMs) {
    return RunAndWait(workDir, SplitCommandLine(commandLine), timeoutMs);
}

// Example: a b"c d" e gives three words: a, bc d and e. A quote always marks a word as begun, so
// "" alone yields one empty word. No character escapes a quote.
std::vector<std::wstring> CProcessManager::SplitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> words;
    std::wstring word;
    bool inWord = false, quoted = false;
    for (wchar_t c : commandLine) {
        if (c == L'"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == L' ' || c == L'\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}
