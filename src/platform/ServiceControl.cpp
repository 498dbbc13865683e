/*
 * Turns control signals into ServiceControlCode calls on a listener thread, and reports status to
 * systemd through sd_notify. The signals are blocked and read from a signalfd rather than handled,
 * and an eventfd wakes the loop when the listener is destroyed. Threads created after the signals
 * are blocked inherit the blocked mask.
 */
#include "platform/ServiceControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/Process.h"

namespace platform {
namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    // SIGTERM and SIGINT mean stop, SIGUSR1 pause, SIGUSR2 continue, SIGHUP interrogate.
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
    return set;
}

}  // namespace

void BlockServiceControlSignals() {
    sigset_t set = ControlSignals();
    // This blocks the signals in the calling thread only; threads it creates later inherit the
    // mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<ServiceControlListener> ServiceControlListener::Start(Handler handler, int* error) {
    if (error) *error = 0;
    sigset_t set = ControlSignals();
    // Also here, in case the caller started threads first: the signals must
    // not take their default action in any thread that has them unblocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::unique_ptr<ServiceControlListener> listener(new ServiceControlListener());
    listener->handler_ = std::move(handler);
    listener->signals_.reset(signalfd(-1, &set, SFD_CLOEXEC));
    listener->wake_.reset(eventfd(0, EFD_CLOEXEC));
    // If either descriptor fails, the result is null with errno in *error. No thread has been
    // started, so the destructor joins nothing.
    if (!listener->signals_ || !listener->wake_) {
        if (error) *error = errno;
        return nullptr;
    }
    // The raw pointer stays valid because the destructor joins the thread before any member is
    // destroyed.
    listener->thread_ = std::thread([l = listener.get()] { l->Loop(); });
    return listener;
}

ServiceControlListener::~ServiceControlListener() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        // The write wakes a poll that is waiting; join then waits for a handler call that may
        // still be running.
        [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
}

void ServiceControlListener::Loop() {
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // An interrupted poll is retried. Any other poll error ends the loop for good, and later
        // signals stay blocked and queued.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake descriptor is checked first, so shutdown wins over a pending signal.
        if (fds[1].revents) return;
        signalfd_siginfo info{};
        if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        // The handler runs on the listener thread, never on the thread that called Start.
        switch (static_cast<int>(info.ssi_signo)) {
            case SIGTERM:
            case SIGINT: handler_(ServiceControlCode::Stop); break;
            case SIGUSR1: handler_(ServiceControlCode::Pause); break;
            case SIGUSR2: handler_(ServiceControlCode::Continue); break;
            case SIGHUP: handler_(ServiceControlCode::Interrogate); break;
            default: break;
        }
    }
}

void ReportServiceStatus(ServiceReport state, const std::string& statusText) {
    std::string message;
    switch (state) {
        case ServiceReport::StartPending: message = "STATUS=starting"; break;
        case ServiceReport::Running: message = "READY=1\nSTATUS=running"; break;
        case ServiceReport::Paused: message = "STATUS=paused"; break;
        case ServiceReport::StopPending: message = "STOPPING=1\nSTATUS=stopping"; break;
    }
    if (!statusText.empty() && statusText.find('\n') == std::string::npos) {
        // Custom text replaces only the STATUS part: Running with "serving 3 clients" sends
        // "READY=1\nSTATUS=serving 3 clients". Text holding a newline is ignored, since each
        // assignment takes one line.
        message = message.substr(0, message.rfind("STATUS=")) + "STATUS=" + statusText;
    }
    sd_notify(0, message.c_str());
}

void ReportServiceWaitHint(unsigned milliseconds) {
    // Widened before multiplying: the largest unsigned value, 4294967295 ms, becomes about 4.29e12
    // µs with no overflow.
    std::string message = "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(milliseconds) * 1000);
    sd_notify(0, message.c_str());
}

bool IsStartedBySupervisor() {
    // A child of something systemd started inherits the invocation id; only
    // the service's own process has systemd (pid 1) as its parent.
    const char* invocation = getenv("INVOCATION_ID");
    if (invocation && *invocation && getppid() == 1) return true;
    // Under runit the parent is the runsv process itself, recognised by an executable path ending
    // in "/runsv".
    std::string parent = ProcessImagePath(getppid());
    return parent.size() >= 6 && parent.compare(parent.size() - 6, 6, "/runsv") == 0;
}

}  // namespace platform
