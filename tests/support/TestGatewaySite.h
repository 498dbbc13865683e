#pragma once
// A web site for the gateway's domain check: a real nginx on 127.0.0.1 that
// serves one folder over plain HTTP for every test name, laid out by
// NginxServer in a temporary folder of its own, stopped with the object.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A temporary folder, removed with everything in it by the destructor.
class GatewayTempDir {
public:
    GatewayTempDir();
    ~GatewayTempDir();
    GatewayTempDir(const GatewayTempDir&) = delete;
    GatewayTempDir& operator=(const GatewayTempDir&) = delete;
    // Ends without "/".
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

class NginxServer;

class TestGatewaySite {
public:
    // Serves siteRoot (made readable for the workers) on a free port; throws
    // when nginx does not come up.
    explicit TestGatewaySite(const std::string& siteRoot);
    ~TestGatewaySite();
    TestGatewaySite(const TestGatewaySite&) = delete;
    TestGatewaySite& operator=(const TestGatewaySite&) = delete;

    int Port() const;
    // nginx's error log, for failure messages.
    std::string ErrorLog() const;

private:
    GatewayTempDir prefix_;
    std::unique_ptr<NginxServer> nginx_;
};

// A program started with its standard output on a pipe.
struct GatewayChild {
    pid_t pid = -1;
    int out = -1;
};
GatewayChild SpawnWithOutput(std::vector<std::string> args);
// Everything the child still writes, until it closes its output.
std::string ReadRest(GatewayChild& child);
// One line of the child's output, without its line feed.
std::string ReadLine(GatewayChild& child);
// Exit code, or 128 + signal.
int WaitExit(GatewayChild& child);

// Copies a file byte for byte, keeping its mode; throws on failure.
void CopyFileForTest(const std::string& from, const std::string& to);
// The whole file, empty when it cannot be read.
std::string ReadFileForTest(const std::string& path);
void WriteFileForTest(const std::string& path, const std::string& bytes);

}  // namespace testsupport
