// The version and feedback dialogs of the Vantreo program on a plain X server
// (no window manager), ended in every way another program can end or lose
// them: its own keys, the native window destroyed, unmapped, moved off the
// screen, buried under the main window. After each, the dialog is on the
// screen again or the main window's button opens it anew at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spawn.h"
#include "support/TempRoot.h"
#include "support/VantreoProgramFolder.h"
#include "support/XvfbServer.h"

using namespace std::chrono_literals;

namespace {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

class DialogsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Running()) << server_.Error();
        const std::string dir = MakeVantreoProgramFolder(root_);
        pid_ = platform::SpawnProcess({"/usr/bin/env", "DISPLAY=" + server_.Display(), "QT_QPA_PLATFORM=xcb",
                                       "LC_ALL=en_US.UTF-8", "VANTREO_ROOT=" + root_.path(), dir + "Vantreo"},
                                      {});
        ASSERT_GT(pid_, 0);
        main_ = WaitForWindow("^Vantreo$");
        ASSERT_FALSE(main_.empty()) << "the main window is on the screen";
        std::this_thread::sleep_for(1s);  // its start-up checks end
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            platform::WaitForChild(pid_, 5s);
        }
    }

    std::string Run(const std::vector<std::string>& command) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + server_.Display()};
        argv.insert(argv.end(), command.begin(), command.end());
        return platform::RunCommand(argv, 10s).output;
    }
    std::string Xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/bin/xdotool");
        return Run(arguments);
    }
    // Bounds are generous: on a loaded machine the program may take long to draw.
    std::string WaitForWindow(const std::string& title, std::chrono::milliseconds timeout = 60s) {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            std::istringstream found(Xdotool({"search", "--onlyvisible", "--name", title}));
            std::string id;
            if (found >> id) return id;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    bool WaitForNoWindow(const std::string& title, std::chrono::milliseconds timeout = 60s) {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (Xdotool({"search", "--onlyvisible", "--name", title}).empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Escape is taken only once the dialog's own work (the version check) has
    // ended, so it is pressed until the dialog goes, within a bound.
    bool EscapeCloses(const std::string& dialog, const std::string& title) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            Xdotool({"windowfocus", dialog, "key", "Escape"});
            if (WaitForNoWindow(title, 1s)) return true;
        }
        return false;
    }
    Geometry Where(const std::string& window) {
        Geometry g;
        std::istringstream info(Run({"/usr/bin/xwininfo", "-id", window}));
        for (std::string line; std::getline(info, line);) {
            auto number = [&](const char* key, int& out) {
                if (auto at = line.find(key); at != std::string::npos) out = std::stoi(line.substr(at + strlen(key)));
            };
            number("Absolute upper-left X:", g.x);
            number("Absolute upper-left Y:", g.y);
            number("Width:", g.width);
            number("Height:", g.height);
            if (line.find("IsViewable") != std::string::npos) g.viewable = true;
        }
        return g;
    }
    // The dialog lies above the main window (the server lists the top first).
    bool Above(const std::string& window, const std::string& other) {
        const std::string tree = Run({"/usr/bin/xwininfo", "-root", "-children"});
        auto hex = [](const std::string& id) {
            std::ostringstream s;
            s << "0x" << std::hex << std::stoul(id) << ' ';
            return s.str();
        };
        const auto a = tree.find(hex(window)), b = tree.find(hex(other));
        return a != std::string::npos && b != std::string::npos && a < b;
    }
    void Click(const std::string& window, int dx, int dy) {
        const Geometry g = Where(window);
        Xdotool({"mousemove", std::to_string(g.x + dx), std::to_string(g.y + dy), "sleep", "0.1", "click", "1"});
    }
    // Clicks the main window's button and waits for the dialog.
    std::string Open(int dx, const std::string& title) {
        Click(main_, dx, kButtonRow);
        return WaitForWindow(title);
    }
    // On the screen and above the main window.
    bool Shown(const std::string& dialog) {
        const Geometry g = Where(dialog);
        return g.viewable && g.x >= 0 && g.y >= 0 && g.x + g.width <= screenWidth_ &&
               g.y + g.height <= screenHeight_ && Above(dialog, main_);
    }
    // The dialog puts itself back by its own events: waits for them, then
    // asserts each condition so that a failure names the one that failed.
    void ExpectShown(const std::string& dialog) {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             !Shown(dialog) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(100ms);
        const Geometry g = Where(dialog);
        EXPECT_TRUE(g.viewable) << "mapped";
        EXPECT_GE(g.x, 0);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.x + g.width, screenWidth_);
        EXPECT_LE(g.y + g.height, screenHeight_);
        EXPECT_TRUE(Above(dialog, main_)) << "above the main window";
    }

    static constexpr int kButtonRow = 494;  // "Check Version" and "Feedback" in the main window's bottom bar
    XvfbServer server_;
    TempRoot root_;
    pid_t pid_ = -1;
    std::string main_;
    int screenWidth_ = 1280, screenHeight_ = 1024;
};

}  // namespace

TEST_F(DialogsProgram, EveryEndingLeavesTheDialogOnTheScreenOrOpenAgain) {
    struct Dialog {
        const char* title;
        int buttonX;
    };
    for (const Dialog& d : {Dialog{"^VerWnd$", 80}, Dialog{"^FeedBackWnd$", 193}}) {
        SCOPED_TRACE(d.title);
        // Its own key, twice in a row.
        for (int round = 0; round < 2; ++round) {
            const std::string dialog = Open(d.buttonX, d.title);
            ASSERT_FALSE(dialog.empty()) << "opened, round " << round;
            Xdotool({"windowmove", dialog, "40", "30"});
            ASSERT_TRUE(EscapeCloses(dialog, d.title)) << "Escape closed it";
        }

        // Moved off the screen: it comes back by itself.
        std::string dialog = Open(d.buttonX, d.title);
        ASSERT_FALSE(dialog.empty());
        Xdotool({"windowmove", dialog, "3000", "2500"});
        ExpectShown(dialog);

        // Taken off the screen: shown again.
        Xdotool({"windowunmap", dialog});
        ExpectShown(dialog);

        // The main window raised over it by another program: it comes back on
        // top, and a click on the main window keeps it there.
        Xdotool({"windowraise", main_});
        ExpectShown(dialog);
        Click(main_, 40, 40);
        ExpectShown(dialog);

        // Its native window destroyed: the dialog has ended and opens anew.
        Xdotool({"windowclose", dialog});
        ASSERT_TRUE(WaitForNoWindow(d.title));
        const std::string again = Open(d.buttonX, d.title);
        ASSERT_FALSE(again.empty()) << "opens again after its window was destroyed";
        ExpectShown(again);
        ASSERT_TRUE(EscapeCloses(again, d.title));
    }
}
