#include "platform/IisReset.h"

#include <sys/types.h>

#include <cerrno>
#include <thread>

#include "platform/ServiceManager.h"

namespace platform {

int IisReset(IisResetCommand command, std::chrono::milliseconds timeout) {
    auto manager = OpenServiceManager();
    if (!manager->Exists(kIisServiceName)) return ENOENT;
    if (command == IisResetCommand::Stop) return manager->Stop(kIisServiceName, timeout);

    if (int error = manager->Start(kIisServiceName)) return error;
    // Running counts once the same process has kept running for a moment: a
    // service that fails at once shows up as running between its restarts.
    constexpr auto kSettle = std::chrono::seconds(1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pid_t seen = 0;
    auto seenSince = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto status = manager->QueryStatus(kIisServiceName);
        const bool running = status && status->state == ServiceState::Running && status->pid > 0;
        if (!running || status->pid != seen) {
            seen = running ? status->pid : 0;
            seenSince = now;
        } else if (now - seenSince >= kSettle) {
            return 0;
        }
        if (now >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace platform
