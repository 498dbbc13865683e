#include "deploy/tomcat/TomcatAnswers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "platform/TcpListeners.h"
#include "platform/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRetry(250);

// The IPv4 address the port is listened on ("0.0.0.0": loopback); empty when
// nothing listens on it now.
std::string ListenedAddress(int port) {
    const std::optional<std::vector<platform::TcpListener>> all = platform::ReadTcpListeners();
    if (!all) return {};
    for (const platform::TcpListener& l : *all) {
        if (l.port == port) return l.address == "0.0.0.0" ? "127.0.0.1" : l.address;
    }
    return {};
}

bool Answers(int port, int tryMs) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const std::string address = ListenedAddress(port);
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // Bounds the connect (a full backlog), the request and the wait for a reply.
    timeval tv{tryMs / 1000, (tryMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // A TLS connector answers this too: with an alert, a plain error, or by
    // closing the connection.
    static constexpr char kRequest[] = "HEAD / HTTP/1.0\r\n\r\n";
    if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) return false;
    char reply[1];
    if (::recv(fd.get(), reply, sizeof reply, 0) >= 0) return true;
    // Reset: taken and refused. Only the time running out is silence.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

bool WaitUntilTomcatAnswers(const std::vector<int>& ports, Clock::time_point until, int tryMs,
                            const std::function<bool()>& alive, int* silent) {
    for (int port : ports) {
        for (;;) {
            if (Answers(port, tryMs)) break;
            if (Clock::now() >= until || (alive && !alive())) {
                if (silent) *silent = port;
                return false;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(kRetry, until - Clock::now()));
        }
    }
    return true;
}
