// The check after a restart that the server presents the new certificate.
// A restarted server may take a moment before it completes handshakes; a stop
// asked for meanwhile (the renewal service shutting down) must not turn a
// deployment that is about to be served into a rolled-back failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/ExceptionEx.h"
#include "deploy/KeltoBase.h"
#include "platform/Spawn.h"
#include "platform/UniqueFd.h"
#include "support/FreePort.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/KeltoTestAccess.h"

namespace {

using namespace std::chrono_literals;

class ServedProbe : public KeltoBase {
public:
    ServedProbe(const std::string& pem, int port) {
        StateOf(*this).certPem = pem;
        StateOf(*this).httpsPort = port;
        StateOf(*this).requestedDomains = {L"localhost"};
    }
    void Verify() { VerifyServedNames(); }
};

// openssl's own TLS server on the port, started after `delay`; ended with the
// object.
class LateTlsServer {
public:
    LateTlsServer(int port, std::chrono::milliseconds delay) {
        starter_ = std::thread([this, port, delay] {
            std::this_thread::sleep_for(delay);
            const std::string ca = testsupport::TestCaDir();
            platform::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            platform::SpawnOptions options;
            options.outputFd = devNull.get();
            pid_ = platform::SpawnProcess({"/usr/bin/openssl", "s_server", "-quiet", "-accept", std::to_string(port),
                                           "-cert", ca + "/server.crt", "-key", ca + "/server.key"},
                                          options);
        });
    }
    ~LateTlsServer() {
        starter_.join();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            platform::WaitForChild(pid_, 10s);
        }
    }

private:
    std::thread starter_;
    pid_t pid_ = -1;
};

TEST(ServedCheck, AStopAskedForWhileTheServerWarmsUpDoesNotFailTheDeployment) {
    const std::string ca = testsupport::TestCaDir();
    ASSERT_FALSE(ca.empty()) << "run inside scripts/testns";
    const std::string pem = testsupport::ReadFileForTest(ca + "/server.crt");
    ASSERT_FALSE(pem.empty());
    const int port = testsupport::FreePort();

    ServedProbe probe(pem, port);
    probe.RequestStop();
    LateTlsServer server(port, 1500ms);
    try {
        probe.Verify();
    } catch (const std::exception& e) {
        FAIL() << "the check gave up: " << GetExceptionText(e);
    }
}

}  // namespace
