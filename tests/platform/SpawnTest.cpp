/*
 * Checks the process-starting helpers. RunCommand runs a program until it exits or its timeout
 * passes, then reports whether it started and exited, its exit code, its combined output and the
 * errno of a failed start. StartDetached starts a program in a given folder without waiting for
 * it. RunOptions change how RunCommand behaves: a working folder, leaving an overrunning program
 * running, a cap on the captured output, or no capture at all. ReadAll, together with polling
 * loops bounded by deadlines, waits for the files the children write.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/TempRoot.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Spawn, RunCommandCollectsOutputAndEndsOverrunningPrograms) {
    auto echo = platform::RunCommand({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(10));
    EXPECT_TRUE(echo.started);
    EXPECT_TRUE(echo.exited);
    EXPECT_EQ(echo.exitCode, 3);
    // stderr is merged into the same output as stdout, in the order the program wrote them.
    EXPECT_EQ(echo.output, "out\nerr\n");

    // A 100 ms timeout against a 30 s sleep leaves the program started but not exited.
    auto slow = platform::RunCommand({"/bin/sleep", "30"}, std::chrono::milliseconds(100));
    EXPECT_TRUE(slow.started);
    EXPECT_FALSE(slow.exited);

    // A program that cannot be started is reported through started=false and the errno, not
    // through an exit code.
    auto missing = platform::RunCommand({"/nonexistent"}, std::chrono::seconds(1));
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, ENOENT);
}

TEST(Spawn, StartDetachedRunsInItsFolderAndReportsFailures) {
    TempRoot root;
    int error = 0;
    ASSERT_TRUE(platform::StartDetached({"/bin/sh", "-c", "pwd > started"}, root.path(), &error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadAll(root.path() + "started").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // root.path() ends with a slash and pwd prints none, so the expected text is the path without
    // its last character, plus a newline.
    EXPECT_EQ(ReadAll(root.path() + "started"), root.path().substr(0, root.path().size() - 1) + "\n");

    // With no folder given, a missing program still fails at once, with ENOENT in error.
    EXPECT_FALSE(platform::StartDetached({"/nonexistent/program"}, "", &error));
    EXPECT_EQ(error, ENOENT);
}

// A program just written is still open for writing in whatever child another
// thread started meanwhile, until that child's own exec: the start waits it
// out instead of failing.
TEST(Spawn, ProgramStillOpenForWritingBrieflyIsStartedOnceLetGo) {
    TempRoot root;
    const std::string program = root.path() + "true";
    {
        std::ifstream in("/bin/true", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // While the copy is held open for writing, exec fails with ETXTBSY. The descriptor is closed
    // 300 ms later, and the run must then start and exit with 0.
    int writer = open(program.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::thread letGo([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(writer);
    });
    const auto run = platform::RunCommand({program}, std::chrono::seconds(10));
    letGo.join();
    EXPECT_TRUE(run.started) << "error " << run.error;
    EXPECT_EQ(run.exitCode, 0);
}

TEST(Spawn, RunCommandLeavesRunningOnlyWhenAsked) {
    TempRoot root;
    const std::vector<std::string> late{"/bin/sh", "-c", "echo begun; sleep 1; echo done > finished"};
    platform::RunOptions leave;
    leave.workDir = root.path();
    leave.leaveRunning = true;
    auto left = platform::RunCommand(late, std::chrono::milliseconds(100), leave);
    EXPECT_TRUE(left.started);
    EXPECT_FALSE(left.exited);
    EXPECT_TRUE(left.leftRunning);
    // Output written before the 100 ms timeout is returned even though the program keeps running.
    EXPECT_EQ(left.output, "begun\n") << "output so far is read even from a program left running";

    platform::RunOptions kill;
    // The second run gets its own folder, so its "finished" file cannot be mistaken for the first
    // run's.
    kill.workDir = root.path() + "killed";
    ASSERT_EQ(mkdir(kill.workDir.c_str(), 0755), 0);
    auto killed = platform::RunCommand(late, std::chrono::milliseconds(100), kill);
    EXPECT_TRUE(killed.started);
    EXPECT_FALSE(killed.exited);
    EXPECT_FALSE(killed.leftRunning);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadAll(root.path() + "finished").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadAll(root.path() + "finished"), "done\n") << "the program left running went on";
    // The killed run started after the one left running, so 1.5 s more covers the moment it would
    // have written its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ReadAll(kill.workDir + "/finished"), "") << "the killed program did not";
}

TEST(Spawn, RunCommandBoundsOutputAndCanLeaveItAlone) {
    platform::RunOptions small;
    // Only the first 10 bytes are kept ("y\n" five times), and the program still runs on to exit
    // with 0.
    small.outputLimit = 10;
    auto many = platform::RunCommand({"/bin/sh", "-c", "yes | head -c 100000"}, std::chrono::seconds(10), small);
    EXPECT_TRUE(many.exited);
    EXPECT_EQ(many.exitCode, 0);
    EXPECT_EQ(many.output, "y\ny\ny\ny\ny\n");

    platform::RunOptions passThrough;
    // Without capture the exit code is still reported and the output stays empty.
    passThrough.captureOutput = false;
    auto quiet = platform::RunCommand({"/bin/sh", "-c", "exit 7"}, std::chrono::seconds(10), passThrough);
    EXPECT_TRUE(quiet.exited);
    EXPECT_EQ(quiet.exitCode, 7);
    EXPECT_EQ(quiet.output, "");
}

}  // namespace
