// The Vantreo program itself, from a program folder of its own with a
// temporary machine root: it starts under the offscreen platform and under a
// real X server, ends in order when asked to, declines without a display,
// admits one instance and leaves the update folder to the one that holds the
// lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/FileIo.h"
#include "platform/Spawn.h"
#include "support/TempRoot.h"
#include "support/VantreoProgramFolder.h"
#include "support/XvfbServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class VantreoProgram : public ::testing::Test {
protected:
    void SetUp() override {
        programDir_ = MakeVantreoProgramFolder(root_);
    }
    void TearDown() override {
        for (pid_t pid : running_) {
            kill(pid, SIGKILL);
            platform::WaitForChild(pid, 5s);
        }
    }

    pid_t Start(const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                         "QT_QPA_PLATFORM", "VANTREO_ROOT=" + root_.path()};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(programDir_ + "Vantreo");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t pid = platform::SpawnProcess(argv, {});
        if (pid > 0) running_.push_back(pid);
        return pid;
    }

    // The exit code, or -1 for a signal or no end in time.
    int WaitForEnd(pid_t pid, std::chrono::milliseconds timeout = 20s) {
        int status = 0;
        if (platform::WaitForChild(pid, timeout, &status) != platform::WaitOutcome::Exited) return -1;
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Log() {
        std::string bytes;
        ReadFileBytes(programDir_ + "RunLog/Vantreo.log", bytes);
        return bytes;
    }

    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // xdotool's search for a shown window with a title matching the pattern,
    // repeated for up to ten seconds.
    static platform::CommandResult WaitForWindow(const std::string& display, const std::string& title) {
        platform::CommandResult found;
        for (int i = 0; i < 100; ++i) {
            found = platform::RunCommand(
                {"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool", "search", "--onlyvisible", "--name", title},
                10s);
            if (found.exited && found.exitCode == 0) break;
            std::this_thread::sleep_for(100ms);
        }
        return found;
    }

    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    TempRoot root_;
    std::string programDir_;
    std::vector<pid_t> running_;
};

}  // namespace

TEST_F(VantreoProgram, RunsOffscreenAndEndsInOrderWhenAsked) {
    root_.Write("opt/vantreo/Vantreo_tmp/Vantreo", "left from an update");
    const pid_t pid = Start({"QT_QPA_PLATFORM=offscreen"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLog("CGuiWnd::GetSkinLan")) << Log();
    // The leftover update folder is gone once this instance holds the lock.
    EXPECT_FALSE(fs::exists(programDir_ + "Vantreo_tmp"));

    // A second start meanwhile is refused and touches no update folder.
    root_.Write("opt/vantreo/Vantreo_tmp/Vantreo", "an update under way");
    const pid_t second = Start({"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(WaitForEnd(second), 0);
    EXPECT_TRUE(WaitForLog("KestraneGui is already running!")) << Log();
    EXPECT_TRUE(fs::exists(programDir_ + "Vantreo_tmp/Vantreo"));
    EXPECT_EQ(Count(Log(), "enter KestraneGui.exe"), 1u) << Log();

    EXPECT_TRUE(WaitForLog("[Warn] UpdateComm::GetVerInfo")) << Log();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd(pid), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("signal 15: closing the window"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "exit KestraneGui.exe"), 2u) << log;  // the refused second one and the first
    EXPECT_EQ(log.find("[Error] WinMain"), std::string::npos) << log;
    // The update host does not answer: a warning, not an error line that a
    // feedback report would carry.
    EXPECT_EQ(log.find("[Error] UpdateComm"), std::string::npos) << log;
}

TEST_F(VantreoProgram, WithoutADisplayItLogsAndEnds) {
    const pid_t pid = Start({});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForEnd(pid), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("[Error] UiLib::Toolkit::Start, no display"), std::string::npos) << log;
    EXPECT_NE(log.find("exit KestraneGui.exe"), std::string::npos) << log;
}

TEST_F(VantreoProgram, UnsupportedSystemIsRefused) {
    root_.Write("etc/os-release", "ID=debian\nVERSION_ID=\"9\"\nPRETTY_NAME=\"Debian GNU/Linux 9 (stretch)\"\n");
    const pid_t pid = Start({"QT_QPA_PLATFORM=offscreen"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForEnd(pid), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("[Info] Current OS is "), std::string::npos) << log;
    EXPECT_EQ(log.find("enter KestraneGui.exe"), std::string::npos) << log;
}

TEST_F(VantreoProgram, UpdateSwitchOutsideAnUpdateFolderStartsNormally) {
    const pid_t pid = Start({"QT_QPA_PLATFORM=offscreen"}, {"/UpdateVersion:9.9.9.9"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLog("CGuiWnd::GetSkinLan")) << Log();
    // Its own folder is untouched.
    EXPECT_TRUE(fs::exists(programDir_ + "Vantreo"));
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Log();
}

TEST_F(VantreoProgram, RunsUnderARealXServer) {
    XvfbServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    const pid_t pid = Start({"DISPLAY=" + server.Display(), "QT_QPA_PLATFORM=xcb"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLog("CGuiWnd::GetSkinLan")) << Log();
    // The window is on the screen under its title.
    const platform::CommandResult found = WaitForWindow(server.Display(), "^Vantreo$");
    EXPECT_EQ(found.exitCode, 0) << found.output;
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Log();
    EXPECT_EQ(Log().find("[Error] WinMain"), std::string::npos) << Log();
}

// The refusal box of an unsupported system holds up no request to end: the
// box closes and the program ends as after OK.
TEST_F(VantreoProgram, EndRequestClosesTheUnsupportedSystemBox) {
    XvfbServer server;
    ASSERT_TRUE(server.Running()) << server.Error();
    fs::remove(root_.path() + "etc/os-release");  // a machine root that names no system
    const pid_t pid = Start({"DISPLAY=" + server.Display(), "QT_QPA_PLATFORM=xcb"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLog("Current OS is")) << Log();
    const platform::CommandResult found = WaitForWindow(server.Display(), "^Prompt$");
    ASSERT_EQ(found.exitCode, 0) << "the box is on the screen: " << found.output;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd(pid), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("signal 15: closing the message box"), std::string::npos) << log;
    EXPECT_EQ(log.find("enter KestraneGui.exe"), std::string::npos) << log;
}
