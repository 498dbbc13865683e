#pragma once
// The running side of a registered service: control requests from the
// supervisor, status reports back to it, and whether this process was started
// by it at all.
//
// Control requests arrive as signals: SIGTERM and SIGINT ask the service to
// stop (systemd and runit both stop with SIGTERM, also at shutdown), SIGUSR1
// to pause, SIGUSR2 to continue, SIGHUP to report its status again. Status
// goes to systemd through its notify protocol where systemd started us and is
// dropped elsewhere (runit reads only whether the process runs).
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace platform {

enum class ServiceControlCode { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };

// Blocks the control signals in the calling thread, so that every thread
// started after it inherits the block and the signals queue for the listener.
// Call first thing in main, before any thread starts.
void BlockServiceControlSignals();

// Receives the control signals on a thread of its own and calls the handler
// there, one request at a time, until the object goes away.
class ServiceControlListener {
public:
    using Handler = std::function<void(ServiceControlCode)>;
    // Null with *error (errno value) when the signals cannot be received.
    static std::unique_ptr<ServiceControlListener> Start(Handler handler, int* error = nullptr);
    ~ServiceControlListener();
    ServiceControlListener(const ServiceControlListener&) = delete;
    ServiceControlListener& operator=(const ServiceControlListener&) = delete;

private:
    ServiceControlListener() = default;
    void Loop();

    Handler handler_;
    UniqueFd signals_;
    UniqueFd wake_;
    std::thread thread_;
};

// Status reports; each a no-op where no supervisor listens.
enum class ServiceReport { StartPending, Running, Paused, StopPending };
void ReportServiceStatus(ServiceReport state, const std::string& statusText = {});
// Asks for more time while a stop waits for work under way.
void ReportServiceWaitHint(unsigned milliseconds);

// Whether a service supervisor started this process: systemd (pid 1 as the
// parent, with the invocation id it gives every service) or a runit runsv as
// the direct parent.
bool IsStartedBySupervisor();

}  // namespace platform
