#pragma once
// The renewal service as the deployment sees it: restarted after each
// deployment so it reads the new record, stopped after an undo so it renews
// nothing that was taken back.
#include <chrono>

// Stops the service when it runs (30 s, passed on as a failure text when it
// does not stop), asks the supervisor to start it and waits up to `wait` for
// it to run. True only when it was seen running and still runs a moment later.
bool RestartRenewalService(std::chrono::milliseconds wait = std::chrono::seconds(15));

// Stops the service when it is registered and runs; failures go to the log.
void StopRenewalService();
