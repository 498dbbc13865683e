#include "support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// Whether port can be bound on loopback now (0: any; the one bound is returned).
int BindablePort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("FreePort: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

// The lowest port the kernel hands out to outgoing connections.
int EphemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    return range >> low >> high ? low : 0;
}

// Ports handed out stay reserved for the life of the test program that took
// them: a server may bind its port only much later (a deployment adds the
// HTTPS connector a minute after the pick), and a parallel test must not
// pick it meanwhile. A lock on a file named after the port is the
// reservation; the kernel drops it when the program ends, however it ends.
constexpr const char* kReservations = "/tmp/vantreo-test-ports";

bool Reserve(int port) {
    static std::vector<int> held;  // kept open until the program ends
    if (mkdir(kReservations, 0700) != 0 && errno != EEXIST) return true;  // nowhere to reserve: as before
    const std::string path = std::string(kReservations) + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;  // another test program has it (or this one already)
    }
    held.push_back(fd);
    return true;
}

}  // namespace

int FreePort() {
    // Below the ephemeral range: a port the kernel picked from that range
    // may be given to a client connection of another test before the server
    // binds it. Randomly chosen, so that parallel test programs rarely meet.
    const int low = EphemeralLow();
    if (low > 12000) {
        static std::mutex mutex;
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
        const std::lock_guard lock(mutex);
        std::uniform_int_distribution<int> ports(10000, low - 1);
        for (int tries = 0; tries < 64; ++tries) {
            const int port = ports(pick);
            // One that cannot be bound stays reserved too: it is someone's.
            if (Reserve(port) && BindablePort(port) == port) return port;
        }
    }
    const int port = BindablePort(0);
    if (port == 0) throw std::runtime_error("FreePort: bind failed");
    return port;
}

int ListenOnLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool LoopbackPortAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace testsupport

namespace testsupport {

HeldPort::HeldPort() : HeldPort(0) {}

HeldPort::HeldPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("HeldPort: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(port == 0 ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        throw std::runtime_error("HeldPort: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() { close(fd_); }

bool HeldPort::ConnectionWaiting() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace testsupport
