#pragma once
// The renewal service as the deployment sees it: restarted after each
// deployment so it reads the new record, stopped after an undo so it renews
// nothing that was taken back.
#include <chrono>
#include <memory>

#include "platform/NamedLock.h"
#include "platform/ServiceManager.h"

// Installing, restarting and stopping the service take turns on the machine:
// each holds this lock while it changes the service. The window's start-up
// reinstalls the service beside a deployment that may end meanwhile; without
// the turns the deployment's restart could meet a service half unregistered
// or be undone by the installation's own stop. Null when it was not had
// within `wait` (logged).
std::unique_ptr<platform::NamedLock> TakeServiceControlLock(std::chrono::milliseconds wait);

// How long a change of the service waits for another one: a whole
// installation, whose steps are bounded, ends within it.
inline constexpr std::chrono::minutes kServiceControlWait{4};

// Stops the service when it is registered and runs, and waits for it (30 s);
// its registration is first made to stop the service's own process alone
// (an earlier version's ended every process of the service, a web server it
// had started again among them). A service whose stop cannot be limited so,
// or whose supervisor does not confirm it (a failed or unreadable answer),
// is not stopped, and the ExceptionEx thrown says why.
void StopRenewalServiceAlone(platform::ServiceManager& manager);

// Stops the service when it runs (30 s, passed on as a failure text when it
// does not stop), asks the supervisor to start it and waits up to `wait` for
// it to run. True only when it was seen running and still runs a moment later;
// false, the reason logged, whatever failed on the way (a stop refused among
// them): the deployment before it stands either way.
bool RestartRenewalService(std::chrono::milliseconds wait = std::chrono::seconds(15));

// Stops the service when it is registered and runs; failures go to the log.
void StopRenewalService();
