// Finding the web server by its listening ports, against real processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/NetManager.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "platform/SelfPath.h"
#include "support/KeltoTestAccess.h"

namespace fs = std::filesystem;

namespace {

// Binds to port 0 on loopback so the kernel picks a port, reads it back with getsockname, then
// closes the socket. It returns 0 if bind or getsockname fails. The port is only known to be free
// at that moment.
int FreeLoopbackPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
}

// A child process that listens on the given loopback ports until killed.
class Listener {
public:
    // The pipe reports readiness. The child binds every port and writes one byte, or exits with
    // code 1 if any bind or listen fails. The parent's read then sees either that byte or end of
    // file.
    explicit Listener(std::vector<int> ports) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            for (int port : ports) {
                int s = ::socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(port));
                if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) _exit(1);
            }
            char ok = 1;
            (void)!::write(fds[1], &ok, 1);
            // Waits here until the destructor's SIGKILL.
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char ok = 0;
        ready_ = ::read(fds[0], &ok, 1) == 1;
        ::close(fds[0]);
    }
    // Kills and reaps the child so that its ports are released before the next Listener binds
    // them.
    ~Listener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Exposes what Initialize stored about the discovered process: its pid, executable path and
// service flag.
class DiscoveryKelto : public KeltoBase {
public:
    int Pid() const { return StateOf(*this).pid; }
    const std::wstring& Exe() const { return StateOf(*this).exePath; }
    bool Service() const { return StateOf(*this).isService; }
};

// Reads the whole run log. Callers search from an earlier length so that only text written since
// then counts.
std::string LogText() {
    std::ifstream in(GetLogFilePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DeployDiscovery, PicksTheListenerOfThePorts) {
    const std::wstring self = Utf8ToWide(platform::SelfExecutablePath());
    const int httpPort = FreeLoopbackPort(), httpsPort = FreeLoopbackPort();
    ASSERT_NE(httpPort, 0);
    // Both ports come from sockets that were already closed, so the kernel could hand out the same
    // port twice.
    ASSERT_NE(httpsPort, httpPort);

    {
        DiscoveryKelto k;
        try {
            k.Initialize(L"https://gateway.test/", httpPort, httpsPort);
            FAIL() << "nothing listens";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "port is not listening.");
        }
    }
    for (bool onHttp : {true, false}) {
        Listener one({onHttp ? httpPort : httpsPort});
        ASSERT_TRUE(one.ready());
        DiscoveryKelto k;
        k.Initialize(L"", httpPort, httpsPort);
        EXPECT_EQ(k.Pid(), one.pid()) << (onHttp ? "HTTP only" : "HTTPS only");
        // The forked child runs this test binary without exec, so the expected executable is the
        // test itself.
        EXPECT_EQ(k.Exe(), self);
        EXPECT_FALSE(k.Service());
    }
    {
        Listener both({httpPort, httpsPort});
        ASSERT_TRUE(both.ready());
        const std::string logBefore = LogText();
        DiscoveryKelto k;
        k.Initialize(L"", httpPort, httpsPort);
        EXPECT_EQ(k.Pid(), both.pid());
        // Searching only past the old log length shows that no pid-mismatch warning is logged when
        // one process holds both ports.
        EXPECT_EQ(LogText().find("httpPid:", logBefore.size()), std::string::npos);
    }
    {
        Listener http({httpPort});
        Listener https({httpsPort});
        ASSERT_TRUE(http.ready() && https.ready());
        // Two processes that are no one tree: the HTTPS one is not the
        // server's, and the refusal says which process holds the port.
        DiscoveryKelto k;
        // Both listeners run as this user, so the expected user name is the effective uid's.
        const passwd* me = getpwuid(geteuid());
        ASSERT_NE(me, nullptr);
        try {
            k.Initialize(L"", httpPort, httpsPort);
            FAIL() << "another process on the HTTPS port was taken";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "port " + std::to_string(httpsPort) + " is held by another process (pid " +
                                                 std::to_string(https.pid()) + ", user " + me->pw_name + ")");
        }
        const std::string warning =
            "httpPid:" + std::to_string(http.pid()) + " != httpsPid:" + std::to_string(https.pid());
        // The refusal is preceded by a log line that pairs the two pids.
        EXPECT_NE(LogText().find(warning), std::string::npos) << warning;
    }
}

// A real nginx with workers that share the master's sockets: the master is
// the web service, and its executable tells where the server lives.
TEST(DeployDiscovery, FindsTheNginxMasterAndItsExecutable) {
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    // The folder name carries the test's pid so that concurrent runs do not share it.
    const fs::path root = fs::temp_directory_path() / ("deploy-discovery-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "conf");
    fs::create_directories(root / "logs");
    fs::create_directories(root / "temp");
    // A private copy of the binary gives the master an executable path that differs from
    // /usr/sbin/nginx, so the check on Exe is meaningful.
    fs::copy_file("/usr/sbin/nginx", root / "nginx");
    const int httpPort = FreeLoopbackPort(), httpsPort = FreeLoopbackPort();
    // daemon off keeps the spawned process as the master. The two workers inherit its listening
    // sockets.
    std::ofstream(root / "conf" / "nginx.conf")
        << "worker_processes 2;\nerror_log logs/error.log;\npid logs/nginx.pid;\ndaemon off;\n"
        << "events { worker_connections 64; }\nhttp {\n access_log off;\n"
        << " client_body_temp_path temp/body;\n proxy_temp_path temp/proxy;\n"
        << " server { listen 127.0.0.1:" << httpPort << "; }\n"
        << " server { listen 127.0.0.1:" << httpsPort << "; }\n}\n";

    const std::string exe = (root / "nginx").string(), prefix = root.string() + "/";
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("-p"),
                            const_cast<char*>(prefix.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>("conf/nginx.conf"), nullptr};
    pid_t master = -1;
    ASSERT_EQ(posix_spawn(&master, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Up once both ports are served.
    std::uint32_t seen = 0;
    // Polls at most 100 times at 50 ms, about 5 s. A timeout is not reported here; Initialize then
    // fails on its own.
    for (int i = 0; i < 100; ++i) {
        std::uint32_t other = 0;
        if (CNetManager::GetListeningPortPid(httpPort, seen) && CNetManager::GetListeningPortPid(httpsPort, other)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    DiscoveryKelto k;
    std::string error;
    try {
        // The error is captured rather than left to propagate so that the master is always stopped
        // before the checks.
        k.Initialize(L"", httpPort, httpsPort);
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::kill(master, SIGTERM);
    ::waitpid(master, nullptr, 0);

    EXPECT_EQ(error, "");
    // The master is expected even though its workers share the same sockets.
    EXPECT_EQ(k.Pid(), master);
    EXPECT_EQ(k.Exe(), Utf8ToWide(exe));
    EXPECT_FALSE(k.Service());
    // The tree is kept when a check failed.
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
