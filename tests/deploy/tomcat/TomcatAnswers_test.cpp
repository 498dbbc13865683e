// When a Tomcat that listens counts as up: only once its ports answer. A
// port bound but not yet served (Tomcat deploying its applications) takes
// connections and answers none.
#include "deploy/tomcat/TomcatAnswers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A socket listening on 127.0.0.1 at a port the kernel picks.
platform::UniqueFd Listening(int* port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    *port = ntohs(addr.sin_port);
    return fd;
}

TEST(TomcatAnswers, OnlyAnAnswerCounts) {
    // Bound and listening, never accepting: silent until the deadline.
    int bound = 0;
    const platform::UniqueFd silentFd = Listening(&bound);
    int silent = 0;
    EXPECT_FALSE(WaitUntilTomcatAnswers({bound}, Clock::now() + 700ms, 200, {}, &silent));
    EXPECT_EQ(silent, bound);

    // Accepting: a reply, or the connection closed unanswered, is an answer.
    for (const bool reply : {true, false}) {
        SCOPED_TRACE(reply ? "reply" : "closed");
        int port = 0;
        const platform::UniqueFd fd = Listening(&port);
        std::thread server([&] {
            platform::UniqueFd c(::accept(fd.get(), nullptr, nullptr));
            char request[64];
            (void)::recv(c.get(), request, sizeof request, 0);
            if (reply) (void)::send(c.get(), "HTTP/1.1 400 \r\n\r\n", 17, MSG_NOSIGNAL);
        });
        silent = 0;
        EXPECT_TRUE(WaitUntilTomcatAnswers({port}, Clock::now() + 30s, 5000, {}, &silent));
        EXPECT_EQ(silent, 0);
        server.join();
    }

    // Every port must answer; a server that has ended stops the wait at once.
    int closed = 0;
    { const platform::UniqueFd gone = Listening(&closed); }
    const auto start = Clock::now();
    EXPECT_FALSE(WaitUntilTomcatAnswers({closed}, Clock::now() + 60s, 5000, [] { return false; }, &silent));
    EXPECT_EQ(silent, closed);
    EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
