/*
 * Controls the renewal service through the platform's service manager, taking turns with other
 * changes through a machine-wide named lock. StopRenewalServiceAlone first asks the manager to
 * limit the stop to the service's main process, and stops only when that request returns 0.
 * RestartRenewalService takes the lock, stops and starts the service, then polls its status until
 * it runs with the same process id twice. StopRenewalService stops even without the lock; both it
 * and the restart catch exceptions and log them.
 */
#include "app/RenewalService.h"

#include <cerrno>
#include <thread>

#include "app/AppConstants.h"
#include "common/ExceptionEx.h"
#include "common/ProcessManager.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/ServiceManager.h"

namespace {

// Passed to StopService as its wait in milliseconds, that is 30 seconds.
constexpr std::uint32_t kStopWaitMs = 30000;

// True only when the manager reports Running with a positive process id; a missing status counts
// as not running.
bool RunsNow(platform::ServiceManager& manager, const std::string& name, pid_t* pid) {
    auto status = manager.QueryStatus(name);
    if (!status || status->state != platform::ServiceState::Running || status->pid <= 0) return false;
    if (pid) *pid = status->pid;
    return true;
}

// Stops the service (its own process alone), starts it and waits until it
// runs. Throws ExceptionEx where the stop is refused.
bool RestartUnderTurn(std::chrono::milliseconds wait) {
    const std::string name = WideToUtf8(kServiceName);
    auto manager = platform::OpenServiceManager();
    // The throw ends in RestartRenewalService's catch, which logs it and returns false.
    if (!manager) ThrowExText(L"undefined");
    // Throws when the stop cannot be limited, so a refused stop also ends as false.
    StopRenewalServiceAlone(*manager);
    if (int rc = manager->Start(name)) {
        LogErrorW(L"CGuiWnd::StartServiceW, the renewal service cannot be started (%d)", rc);
        return false;
    }
    // Polls every 100 ms until the deadline; the default 15 s wait allows about 150 checks.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    pid_t pid = 0;
    while (!RunsNow(*manager, name, &pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LogErrorW(L"CGuiWnd::StartServiceW, the renewal service did not come up");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A program that ends at once shows as running for an instant.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The second look, 500 ms later, must show the same process id; a different id or a stopped
    // service counts as a failed start.
    pid_t again = 0;
    if (!RunsNow(*manager, name, &again) || again != pid) {
        LogErrorW(L"CGuiWnd::StartServiceW, the renewal service ended right after its start");
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<platform::NamedLock> TakeServiceControlLock(std::chrono::milliseconds wait) {
    int error = 0;
    std::string why;
    // error and why are only used for the log line; the caller sees just a null lock.
    auto lock = platform::NamedLock::Acquire("KestraneServiceControl", wait, &error, &why);
    if (!lock)
        LogErrorW(L"the renewal service's control lock was not had: %s", platform::NamedLockFailure(error, why));
    return lock;
}

void StopRenewalServiceAlone(platform::ServiceManager& manager) {
    const std::string name = WideToUtf8(kServiceName);
    const int rc = manager.LimitStopToMainProcess(name);
    // ENOENT returns without stopping anything.
    if (rc == ENOENT) return;  // not registered: nothing of it runs
    // ECANCELED throws instead of stopping, so no wider stop is ever issued.
    if (rc == ECANCELED) {
        LogErrorW(L"the renewal service's stop cannot be limited to its own process (%d); it is not stopped", rc);
        ThrowEx(L"the renewal service is not stopped: its stop would end every process it started (%d)", rc);
    }
    // Any other nonzero code is refused the same way: logged, not stopped, thrown.
    if (rc) {
        LogErrorW(L"the supervisor did not tell how the renewal service's stop ends (%d); it is not stopped", rc);
        ThrowEx(L"the renewal service is not stopped: its supervisor did not confirm that the stop ends the "
                L"service's own process alone (%d)",
                rc);
    }
    // Reached only when the limit returned 0.
    CProcessManager::StopService(kServiceName, kStopWaitMs);
}

bool RestartRenewalService(std::chrono::milliseconds wait) {
    // The lock is held until turn leaves scope, so it covers the stop, the start and both status
    // checks.
    const auto turn = TakeServiceControlLock(kServiceControlWait);
    if (!turn) return false;
    try {
        return RestartUnderTurn(wait);
    } catch (const std::exception& e) {
        // The deployment before it stands: only the service is reported.
        LogErrorW(L"CGuiWnd::StartServiceW, the renewal service is not restarted: %s", GetExceptionText(e));
        return false;
    }
}

void StopRenewalService() {
    // Without its turn it stops the service all the same: nothing may renew
    // what was undone.
    const auto turn = TakeServiceControlLock(kServiceControlWait);
    // A null manager skips the stop without a log line; exceptions are logged and never passed on.
    try {
        auto manager = platform::OpenServiceManager();
        if (manager) StopRenewalServiceAlone(*manager);
    } catch (const std::exception& e) {
        LogErrorW(L"StopRenewalService, %s", GetExceptionText(e));
    }
}
