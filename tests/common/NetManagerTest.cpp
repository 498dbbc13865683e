/*
 * Tests two static members of CNetManager. IsValidDomainName takes a name by reference and strips
 * its blanks. It then accepts only a dotted host name with no wildcard, no path or quoting
 * characters, no label edge hyphens, no empty label and no label over 63 characters; a blank-only
 * name is left as a pair of double quotes. GetListeningPortPid maps a listening TCP port to its
 * owning process id. It is checked against a Listener this process holds, from an unprivileged
 * child, and on a port nobody listens on.
 */
#include "common/NetManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FoundationTestUtil.h"

namespace {

TEST(NetManager, IsValidDomainName) {
    struct {
        std::wstring in;
        bool valid;
        std::wstring after;
    } cases[] = {
        {L"  a.b  ", true, L"a.b"},
        {L"www.ex ample.com", true, L"www.example.com"},  // blanks are removed, not kept
        {L"xn--fsq.example-site.com", true, L"xn--fsq.example-site.com"},
        {L"localhost", false, L"localhost"},
        {L"*.example.com", false, L"*.example.com"},
        {L"a~b.com", false, L"a~b.com"},
        {L"a.", false, L"a."},
        {L" \t ", false, L"\"\""},
        {L"", false, L"\"\""},
        // Text that would reach a server configuration or a path.
        {L"a/b.com", false, L"a/b.com"},
        {L"../x.com", false, L"../x.com"},
        {L"a;b.com", false, L"a;b.com"},
        {L"a\"b.com", false, L"a\"b.com"},
        {L"a'b.com", false, L"a'b.com"},
        {L"{a}.com", false, L"{a}.com"},
        {L"a\\b.com", false, L"a\\b.com"},
        {L"-a.com", false, L"-a.com"},
        {L"a-.com", false, L"a-.com"},
        {L"a..com", false, L"a..com"},
        {std::wstring(64, L'a') + L".com", false, std::wstring(64, L'a') + L".com"},
        {std::wstring(63, L'a') + L".com", true, std::wstring(63, L'a') + L".com"},
    };
    // The call rewrites its argument, so a copy is passed and the second check reads what it left
    // behind.
    for (auto& c : cases) {
        std::wstring name = c.in;
        EXPECT_EQ(CNetManager::IsValidDomainName(name), c.valid) << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(name, c.after);
    }
}

}  // namespace

namespace {

using foundation_test::BecomeUnprivileged;
using foundation_test::RunInChild;

// A listener on a free loopback port, held by this process.
class Listener {
public:
    // The zero-filled port asks the kernel for a free one, read back with getsockname; port_ stays
    // 0 on any failed step, which the test asserts against.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    // Resetting fd_ to -1 lets Close run before the destructor without the destructor closing the
    // descriptor a second time.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    unsigned port() const { return port_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

TEST(NetManager, ListeningPortPidIsARealProcessOrFalse) {
    Listener listener;
    ASSERT_NE(listener.port(), 0u);
    // Seeded with a non-zero value, so the check proves the call wrote its result.
    std::uint32_t pid = 12345;
    ASSERT_TRUE(CNetManager::GetListeningPortPid(listener.port(), pid));
    EXPECT_EQ(pid, static_cast<std::uint32_t>(getpid()));

    // Asked by a user who may not look into the listener's process: never
    // "found" with process 0 (0 = answer false, 1 = true with 0, 2 = true
    // with the right process).
    const pid_t owner = getpid();
    // fork gives the child a copy of the socket; closing it there leaves the parent as the only
    // holder, so the only right owner to find is the parent.
    const int outcome = RunInChild([&] {
        close(listener.fd());  // only the parent holds the socket now
        if (!BecomeUnprivileged()) return 97;
        std::uint32_t seen = 12345;
        const bool found = CNetManager::GetListeningPortPid(listener.port(), seen);
        if (!found) return seen == 0 ? 0 : 96;
        return seen == 0 ? 1 : (seen == static_cast<std::uint32_t>(owner) ? 2 : 95);
    });
    // Run as root, the child drops to nobody and cannot look into root's process, so the answer
    // must be false with 0; run as an ordinary user, the child keeps that user and must see the
    // parent.
    if (geteuid() == 0) {
        EXPECT_EQ(outcome, 0) << "another user's listener has no visible process";
    }
    else EXPECT_EQ(outcome, 2);

    // A second listener only supplies a port that was free; once it is closed nothing listens
    // there, so the lookup fails and leaves pid at 0.
    Listener closed;
    const unsigned unused = closed.port();
    closed.Close();
    EXPECT_FALSE(CNetManager::GetListeningPortPid(unused, pid));
    EXPECT_EQ(pid, 0u);
}

}  // namespace
