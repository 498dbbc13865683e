/*
 * Routes SIGTERM, SIGINT and SIGHUP to a callback. BlockTermSignals masks them so they stay
 * pending, and TermSignalWatcher's thread reads them from a signalfd. The thread polls that
 * signalfd together with an eventfd; the destructor writes to the eventfd so the thread returns
 * before it is joined.
 */
#include "platform/TermSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace platform {
namespace {

sigset_t TermSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockTermSignals() {
    const sigset_t set = TermSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TermSignalWatcher::TermSignalWatcher(std::function<void(int)> onSignal) {
    const sigset_t set = TermSet();
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC));
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !wake_) return;
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            // Any poll error other than EINTR ends the thread, and no later signal reaches the
            // callback.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info;
            // A short read delivers nothing.
            if (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) && onSignal)
                onSignal(static_cast<int>(info.ssi_signo));
        }
    });
}

TermSignalWatcher::~TermSignalWatcher() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
}

}  // namespace platform
