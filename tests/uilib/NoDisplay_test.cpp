// Without a usable display the program logs why and ends with an exit code,
// never with an abort inside the display library.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/FileIo.h"
#include "platform/Spawn.h"
#include "support/TempRoot.h"

namespace {

// A copy of the probe in a folder of its own, so that its run log (beside
// the program) is this test's alone.
class NoDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        dir_ = root_.path() + "bin";
        std::filesystem::create_directories(dir_);
        std::filesystem::copy_file(VANTREO_BINARY_DIR "/tests/ui_display_probe", dir_ + "/ui_display_probe");
    }

    platform::CommandResult RunProbe(std::vector<std::string> environment) {
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                         "QT_QPA_PLATFORM"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(dir_ + "/ui_display_probe");
        return platform::RunCommand(argv, std::chrono::seconds(30));
    }

    std::string LogText() {
        std::string bytes;
        ReadFileBytes(dir_ + "/RunLog/ui_display_probe.log", bytes);
        return bytes;
    }

    TempRoot root_;
    std::string dir_;
};

}  // namespace

TEST_F(NoDisplay, NoneNamedIsLoggedAndDeclined) {
    const auto result = RunProbe({});
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(LogText().find("[Error] UiLib::Toolkit::Start, no display"), std::string::npos) << LogText();
}

TEST_F(NoDisplay, AnUnreachableDisplayEndsTheProcessInOrder) {
    // A display number nobody serves: no socket by that name can exist.
    const auto result = RunProbe({"DISPLAY=:65000", "QT_QPA_PLATFORM=xcb"});
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 3) << result.output;  // an exit, not a signal (-1)
    EXPECT_NE(LogText().find("the display cannot be used"), std::string::npos) << LogText();
}

TEST_F(NoDisplay, ScreenlessPlatformsNeedNoDisplay) {
    const auto result = RunProbe({"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}
