/*
 * Tests CProcessManager's static helpers: the sleep used while waiting for a process to stop,
 * splitting a command line, starting a program and waiting a bounded time, and telling whether a
 * process id is gone. RunAndWait takes a working folder and either a program path or an argument
 * vector. It starts the program directly rather than through a shell, and returns true once it
 * started, whatever its exit code or whether it is still running.
 */
#include "common/ProcessManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "common/Utf8Conv.h"
#include "support/TempRoot.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cases fit a tenth of the hint kept within 1000 and 10000 ms: 30000 gives 3000, 500 gives
// 1000, 200000 gives 10000.
TEST(ProcessManager, StopWaitSleepIsBounded) {
    struct {
        std::uint32_t hint, sleep;
    } cases[] = {{30000, 3000}, {500, 1000}, {200000, 10000}, {0, 1000}, {0xffffffffu, 10000}};
    for (auto& c : cases) EXPECT_EQ(CProcessManager::StopWaitSleepMs(c.hint), c.sleep) << c.hint;
}

TEST(ProcessManager, SplitCommandLine) {
    using V = std::vector<std::wstring>;
    EXPECT_EQ(CProcessManager::SplitCommandLine(L"  /usr/bin/a  b\tc "), (V{L"/usr/bin/a", L"b", L"c"}));
    // Double quotes group blanks and join with text right after them ("a b"c gives a bc;), an
    // empty quoted pair gives an empty argument, and a semicolon is plain text.
    EXPECT_EQ(CProcessManager::SplitCommandLine(L"\"/opt/my app/x\" \"\" \"a b\"c; rm"),
              (V{L"/opt/my app/x", L"", L"a bc;", L"rm"}));
}

TEST(ProcessManager, RunAndWaitRunsInFolderWithoutShellOrLeakedDescriptors) {
    TempRoot root;
    // A descriptor of ours without close-on-exec must still not reach the child.
    int opened = open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD returns the lowest free descriptor at 50 or above, and the copy does not have
    // close-on-exec set.
    int leaky = fcntl(opened, F_DUPFD, 50);  // clear of the descriptors ls opens itself
    close(opened);
    ASSERT_GE(leaky, 50);
    // The script records the working folder, the child's open descriptors and its first argument;
    // the argument holds shell substitutions that would create files if anything evaluated it.
    const std::string script = "pwd > out; ls /proc/self/fd > fds; printf '%s' \"$1\" > arg";
    const std::wstring argument = L"$(touch injected); `touch injected2`";
    EXPECT_TRUE(CProcessManager::RunAndWait(Utf8ToWide(root.path()),
                                            {L"/bin/sh", L"-c", Utf8ToWide(script), L"sh", argument}, 10000));
    close(leaky);
    // root.path() ends in a slash, which pwd does not print, so it is cut before comparing.
    EXPECT_EQ(ReadAll(root.path() + "out"), root.path().substr(0, root.path().size() - 1) + "\n");
    EXPECT_EQ(Utf8ToWide(ReadAll(root.path() + "arg")), argument);
    EXPECT_FALSE(std::filesystem::exists(root.path() + "injected"));
    std::string fds = ReadAll(root.path() + "fds");
    // The duplicated descriptor must be missing from the child's list while stderr, descriptor 2,
    // is present.
    EXPECT_EQ(fds.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("\n2\n"), std::string::npos) << fds;
}

TEST(ProcessManager, RunAndWaitReportsFailedStarts) {
    TempRoot root;
    root.Write("not-executable", "#!/bin/sh\n");
    // A program without a path, a missing file, a file without execute permission, a missing
    // working folder and an empty vector all count as failed starts.
    EXPECT_FALSE(CProcessManager::RunAndWait(L"", std::vector<std::wstring>{L"true"}, 1000)) << "relative program";
    EXPECT_FALSE(CProcessManager::RunAndWait(L"", L"/nonexistent/program", 1000));
    EXPECT_FALSE(CProcessManager::RunAndWait(L"", Utf8ToWide(root.path() + "not-executable"), 1000));
    EXPECT_FALSE(CProcessManager::RunAndWait(L"/nonexistent-folder", L"/bin/true", 1000));
    EXPECT_FALSE(CProcessManager::RunAndWait(L"", std::vector<std::wstring>{}, 1000));
    EXPECT_TRUE(CProcessManager::RunAndWait(L"", L"/bin/false", 10000)) << "started; its exit code is not read";
    // Still running after the wait; its output goes elsewhere so that the
    // test's own output closes when the test ends.
    EXPECT_TRUE(CProcessManager::RunAndWait(
        L"", std::vector<std::wstring>{L"/bin/sh", L"-c", L"exec /bin/sleep 5 >/dev/null 2>&1"}, 50));
}

// Id 0 and an id with no process both count as gone; this process does not.
TEST(ProcessManager, IsProcessGone) {
    EXPECT_FALSE(CProcessManager::IsProcessGone(static_cast<std::uint32_t>(getpid())));
    EXPECT_TRUE(CProcessManager::IsProcessGone(0x7ffffff0u));
    EXPECT_TRUE(CProcessManager::IsProcessGone(0));
}

}  // namespace
