// Which process listens on a port, against real sockets held by real
// processes: plain IPv4, dual-stack IPv6, and a master whose workers share
// its socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "common/NetManager.h"
#include "platform/Process.h"
#include "platform/TcpListeners.h"

namespace {

// pid is the master, which is also its process group id because the child calls setpgid(0, 0). The
// initial -1 and 0 remain when fork fails or the report never arrives.
struct Listener {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::vector<pid_t> workers;
};

// The address structs are zeroed, so port 0 is bound and the kernel picks a free ephemeral port.
// Returns -1 if socket or bind fails.
int BoundSocket(bool ipv6, const char* address) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (ipv6) {
        int off = 0;
        // With IPV6_V6ONLY off, a socket bound to "::" also accepts IPv4 connections, which is the
        // dual-stack case.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a.sin6_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    }
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    // getsockname fills a sockaddr_storage of either family; the port is in network byte order,
    // hence ntohs.
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// Forks a process that listens on an ephemeral port and, when asked, forks
// workers that inherit the socket; the test process itself never holds it.
Listener StartListener(bool ipv6, const char* address, int workers) {
    // The master writes the port and its workers' pids into this pipe, since the parent only
    // learns them after the fork.
    int report[2];
    if (pipe(report) != 0) return {};
    pid_t master = fork();
    if (master == 0) {
        close(report[0]);
        // This makes the master leader of a new group whose id equals its pid, so kill(-pid) in
        // StopListener reaches its workers and never the test process.
        setpgid(0, 0);
        int fd = BoundSocket(ipv6, address);
        if (fd < 0 || listen(fd, 16) != 0) _exit(1);
        // values[0] holds the port and values[1..7] hold worker pids, so at most 7 workers fit.
        // For example, workers = 3 fills values[1..3] and leaves the rest 0.
        std::int32_t values[8] = {PortOf(fd)};
        for (int i = 0; i < workers && i < 7; ++i) {
            pid_t worker = fork();
            if (worker == 0) {
                // Each worker inherits the listening descriptor through fork and only pauses,
                // never accepting.
                for (;;) pause();
            }
            values[i + 1] = worker;
        }
        // One fixed 32-byte write: the parent accepts the report only if it reads exactly that
        // size.
        if (write(report[1], values, sizeof values) != sizeof values) _exit(1);
        for (;;) pause();
    }
    // Closing the parent's write end lets read see end-of-file if the master exits early, leaving
    // port 0, which the tests assert against.
    close(report[1]);
    std::int32_t values[8] = {};
    Listener listener;
    listener.pid = master;
    if (read(report[0], values, sizeof values) == sizeof values) {
        listener.port = static_cast<std::uint16_t>(values[0]);
        for (int i = 0; i < workers; ++i) listener.workers.push_back(values[i + 1]);
    }
    close(report[0]);
    return listener;
}

void StopListener(const Listener& listener) {
    if (listener.pid <= 0) return;
    // SIGKILL goes to the whole group, so workers die too; waitpid reaps only the master, because
    // the workers are the master's children and not the test's.
    kill(-listener.pid, SIGKILL);
    waitpid(listener.pid, nullptr, 0);
}

// The destructor stops the group even when an ASSERT leaves the test body early.
class ListenerGuard {
public:
    explicit ListenerGuard(Listener listener) : listener_(std::move(listener)) {}
    ~ListenerGuard() { StopListener(listener_); }
    const Listener& operator*() const { return listener_; }
    const Listener* operator->() const { return &listener_; }

private:
    Listener listener_;
};

TEST(ListeningPortPid, FindsTheOwnerOfEachKindOfListener) {
    struct Case {
        const char* what;
        bool ipv6;
        const char* address;
        int workers;
    } cases[] = {
        {"IPv4 loopback", false, "127.0.0.1", 0},
        {"dual-stack [::]", true, "::", 0},
        {"master with workers sharing the socket", false, "0.0.0.0", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListenerGuard listener(StartListener(c.ipv6, c.address, c.workers));
        ASSERT_NE(listener->port, 0);
        ASSERT_EQ(listener->workers.size(), static_cast<std::size_t>(c.workers));
        // 12345 is seeded so the checks see whether the call wrote the pid. The expected owner is
        // the master even when three workers hold the same socket.
        std::uint32_t pid = 12345;
        ASSERT_TRUE(CNetManager::GetListeningPortPid(listener->port, pid));
        EXPECT_EQ(pid, static_cast<std::uint32_t>(listener->pid));
    }
}

TEST(ListeningPortPid, IgnoresListenersUnreachableOverIpv4) {
    // A listener on "::1" only cannot be reached over IPv4, so the lookup must fail and reset pid
    // to 0.
    ListenerGuard listener(StartListener(true, "::1", 0));
    ASSERT_NE(listener->port, 0);
    std::uint32_t pid = 12345;
    EXPECT_FALSE(CNetManager::GetListeningPortPid(listener->port, pid));
    EXPECT_EQ(pid, 0u);
}

TEST(ListeningPortPid, FreePortHasNoListener) {
    // The socket is bound but never listened on, then closed, so the port is free when it is
    // queried.
    int fd = BoundSocket(false, "127.0.0.1");
    ASSERT_GE(fd, 0);
    std::uint16_t port = PortOf(fd);
    close(fd);  // bound but never listening, then released
    std::uint32_t pid = 12345;
    EXPECT_FALSE(CNetManager::GetListeningPortPid(port, pid));
    EXPECT_EQ(pid, 0u);
}

TEST(TcpListenerTable, ListsOwnListenerWithItsInode) {
    ListenerGuard listener(StartListener(false, "127.0.0.1", 0));
    auto table = platform::ReadTcpListeners();
    ASSERT_TRUE(table);
    bool found = false;
    for (const auto& row : *table) {
        if (row.port != listener->port) continue;
        found = true;
        EXPECT_EQ(row.address, "127.0.0.1");
        EXPECT_FALSE(row.fromIpv6Table);
        // The test process never holds the socket, so the inode can belong only to the master or
        // nothing.
        EXPECT_EQ(platform::FindSocketOwner(row.inode), listener->pid);
    }
    EXPECT_TRUE(found);
}

}  // namespace
