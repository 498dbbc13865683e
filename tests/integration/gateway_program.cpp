// The standalone test gateway: it announces its port, answers the client,
// applies its switches and logs every request to its log file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestGatewaySite.h"

extern char** environ;

namespace {

using testsupport::ReadFileForTest;

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(GatewayProgram, AnnouncesPortAppliesSwitchesAndLogsRequests) {
    testsupport::GatewayTempDir temp;
    const std::string app = temp.Path() + "/app";
    const std::string site = temp.Path() + "/site";
    std::filesystem::create_directories(app + "/Config/Key");
    std::filesystem::create_directories(site + "/auth");
    testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", app + "/Config/Trace.xml");
    testsupport::CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway_client",
                                 app + "/test_gateway_client");
    testsupport::TestGatewaySite web(site);
    const std::string log = temp.Path() + "/gateway.log";

    Child gateway = Spawn({std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway", "--port", "0", "--log", log,
                           "--error", "highFrequency", "--error-on", "authorizationRequest", "--error-times", "1"});
    const std::string port = ReadLine(gateway.out);
    ASSERT_FALSE(port.empty());
    ASSERT_GT(std::stoi(port), 0);

    const std::string webPort = std::to_string(web.Port());
    const std::string siteArg =
        "site.test|0|" + webPort + "|http://site.test:" + webPort + "/auth/auth.txt|" + site + "/auth/auth.txt";
    Child client = Spawn({app + "/test_gateway_client", "--gateway", "https://gateway.test:" + port + "/",
                          "--site", siteArg, "--verify-only"});
    const std::string first = ReadAll(client.out);
    EXPECT_EQ(Wait(client.pid), 1);
    EXPECT_NE(first.find("DomainVerify: high frequency challenge request error"), std::string::npos) << first;

    // The switch answered once; the next run resumes with the authorization.
    client = Spawn({app + "/test_gateway_client", "--gateway", "https://gateway.test:" + port + "/", "--site",
                    siteArg, "--verify-only"});
    const std::string second = ReadAll(client.out);
    EXPECT_EQ(Wait(client.pid), 0) << second;

    kill(gateway.pid, SIGTERM);
    EXPECT_EQ(Wait(gateway.pid), 0);
    close(gateway.out);

    const std::string lines = ReadFileForTest(log);
    EXPECT_EQ(lines.rfind("challengeRequest\t{", 0), 0u) << lines;
    EXPECT_NE(lines.find("\nauthorizationRequest\t{"), std::string::npos);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

TEST(GatewayProgram, RefusesBadArguments) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--defer", "x"}, {"--cert", "/nonexistent"}, {"--malformed", "odd"}, {"--bogus"}}) {
        std::vector<std::string> args = {std::string(VANTREO_BINARY_DIR) + "/tests/test_gateway", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child c = Spawn(args);
        EXPECT_EQ(ReadAll(c.out), "");
        EXPECT_EQ(Wait(c.pid), 2) << extra[0];
    }
}

}  // namespace
