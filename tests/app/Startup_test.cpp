// The start-up branches, driven on a temporary tree: the relaunch after a
// self-update, the single-instance lock, the leftover update folder, the
// system gate, the missing display and a failing main window.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppConstants.h"
#include "app/Startup.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/NamedLock.h"
#include "support/StateModes.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

// What the steps saw.
struct Trail {
    // Every field records what one step saw or how often it ran. installCalls is atomic because
    // the installation may still be running beside the window and is only read once RunStartup has
    // returned.
    int finishCalls = 0;
    std::string finishDir;
    std::atomic<int> installCalls{0};
    int windowCalls = 0;
    std::vector<std::wstring> boxes;
};

// The table below fills these fields by position: name, command line, the four input flags,
// language, outcome, then the three expectations. Swapping two bool fields would still compile and
// quietly change the meaning of every row.
struct Row {
    const char* name;
    std::wstring commandLine;
    bool programInUpdateFolder = false;  // the program runs from ".../Vantreo_tmp/"
    bool lockHeldElsewhere = false;
    bool supported = true;
    bool display = true;
    bool windowThrows = false;
    bool chinese = false;
    StartupOutcome outcome;
    bool relaunch = false;       // the update install ran
    bool window = false;         // the main window ran
    bool leftoverRemoved = false;
};

// The result holds only the bytes logged since the offset `from`; when nothing was added, or the
// log is shorter than `from`, it is empty.
std::string LogTail(std::uintmax_t from) {
    std::string bytes;
    ReadFileBytes(GetLogFilePath(), bytes);
    return from < bytes.size() ? bytes.substr(from) : std::string();
}

// A missing log counts as size 0, so the tail is then read from the start.
std::uintmax_t LogSize() {
    std::error_code ec;
    const auto size = fs::file_size(GetLogFilePath(), ec);
    return ec ? 0 : size;
}

}  // namespace

TEST(Startup, BranchesByCommandLineAndFolder) {
    // A log of this test's own (another test may have moved the log away).
    TempRoot logs;
    // Pointing the log at this test's own folder means LogTail sees only what these starts wrote.
    ASSERT_TRUE(SetLogDir((logs.path() + "RunLog").c_str()));
    // Take "relaunch outside an update folder": the switch is recognised, so finishSelfUpdate
    // runs, but it returns false for ".../opt/vantreo/". The start then goes on to the window and
    // ends with Ended, and the leftover folder is removed.
    const Row rows[] = {
        {"plain start", L"", false, false, true, true, false, false, StartupOutcome::Ended, false, true, true},
        {"relaunch", L"/UpdateVersion:1.2.3.4", true, false, true, true, false, false, StartupOutcome::Relaunched,
         true, false, false},
        {"switch in lower case", L"/updateversion:2.0", true, false, true, true, false, false,
         StartupOutcome::Relaunched, true, false, false},
        {"switch with a dash", L"-UpdateVersion:\"2.0\"", true, false, true, true, false, false,
         StartupOutcome::Relaunched, true, false, false},
        {"empty version", L"/UpdateVersion:", true, false, true, true, false, false, StartupOutcome::Ended, false,
         true, true},
        {"switch without colon", L"/UpdateVersion 1.2", true, false, true, true, false, false, StartupOutcome::Ended,
         false, true, true},
        {"relaunch outside an update folder", L"/UpdateVersion:1.2", false, false, true, true, false, false,
         StartupOutcome::Ended, true, true, true},
        {"second instance", L"", false, true, true, true, false, false, StartupOutcome::AlreadyRunning, false, false,
         false},
        {"unsupported system", L"", false, false, false, true, false, false, StartupOutcome::UnsupportedSystem, false,
         false, true},
        {"no display", L"", false, false, true, false, false, false, StartupOutcome::Failed, false, false, true},
        {"window fails", L"", false, false, true, true, true, false, StartupOutcome::Failed, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempRoot root;
        const std::string install = root.path() + "opt/vantreo/";
        // In the update-folder rows the program runs from ".../Vantreo_tmp/", and its own leftover
        // is the nested ".../Vantreo_tmp/Vantreo_tmp/".
        const std::string programDir = row.programInUpdateFolder ? install + "Vantreo_tmp/" : install;
        // The program's own leftover update folder, with a file in it.
        root.Write("opt/vantreo/" + std::string(row.programInUpdateFolder ? "Vantreo_tmp/" : "") +
                       "Vantreo_tmp/Vantreo",
                   "old");
        std::unique_ptr<platform::NamedLock> other;
        // Taking the lock before the start makes RunStartup find another instance; this lock is
        // released only after the checks.
        if (row.lockHeldElsewhere) other = platform::NamedLock::TryAcquire(kGuiLockName);

        Trail trail;
        StartupSteps steps;
        steps.chinese = row.chinese;
        // This fake reports success only for a program folder ending in "/Vantreo_tmp/", which
        // decides whether a relaunch ends as Relaunched or falls through to a normal start.
        steps.finishSelfUpdate = [&](const std::string& dir, const std::string&) {
            ++trail.finishCalls;
            trail.finishDir = dir;
            return dir.ends_with("/Vantreo_tmp/");
        };
        // The OS name is returned while support goes through the out-parameter; that name is what
        // the log check for an unsupported system looks for.
        steps.checkSystem = [&](bool& supported) {
            supported = row.supported;
            return std::wstring(L"Test OS 1");
        };
        steps.startToolkit = [&] { return row.display; };
        steps.messageBox = [&](const std::wstring& text, const std::wstring&) { trail.boxes.push_back(text); };
        steps.installService = [&] { ++trail.installCalls; };
        // While the window runs, a second TryAcquire must fail, which shows that RunStartup holds
        // the lock for the whole window.
        steps.runMainWindow = [&] {
            ++trail.windowCalls;
            // The lock is held while the window runs.
            EXPECT_EQ(platform::NamedLock::TryAcquire(kGuiLockName), nullptr);
            // An exception from the window must become Failed, with its text logged under WinMain.
            if (row.windowThrows) ThrowEx(L"LoadResource failed");
            return true;
        };

        const auto logStart = LogSize();
        const StartupResult result = RunStartup({row.commandLine, programDir, "Vantreo"}, steps);
        const std::string log = LogTail(logStart);

        EXPECT_EQ(result.outcome, row.outcome);
        // No row may leave background work running once RunStartup has returned.
        EXPECT_FALSE(result.workersLeft);
        EXPECT_EQ(trail.finishCalls > 0, row.relaunch);
        if (row.relaunch) {
            EXPECT_EQ(trail.finishDir, programDir);
        }
        EXPECT_EQ(trail.windowCalls > 0, row.window);
        // The leftover stays only for a relaunch and a second instance; every other branch,
        // including the system gate and a missing display, removes it.
        EXPECT_EQ(fs::exists(programDir + "Vantreo_tmp"), !row.leftoverRemoved);
        // The installation's own files are never touched by a start.
        EXPECT_TRUE(fs::exists(install));

        // The installation is expected exactly when the start got past the toolkit: Ended, or
        // Failed with a display. "no display" is Failed without one, so nothing is installed.
        const bool ran = row.outcome == StartupOutcome::Ended || (row.outcome == StartupOutcome::Failed && row.display);
        EXPECT_EQ(trail.installCalls.load() > 0, ran);
        // A relaunch and an unsupported system end without the exit line.
        const bool exitLines = row.outcome == StartupOutcome::Ended || row.outcome == StartupOutcome::Failed ||
                               row.outcome == StartupOutcome::AlreadyRunning;
        EXPECT_EQ(log.find("exit KestraneGui.exe") != std::string::npos, exitLines) << log;
        if (row.outcome == StartupOutcome::AlreadyRunning) {
            EXPECT_NE(log.find("KestraneGui is already running!"), std::string::npos) << log;
        }
        if (row.outcome == StartupOutcome::UnsupportedSystem) {
            EXPECT_NE(log.find("[Info] Current OS is Test OS 1"), std::string::npos) << log;
            ASSERT_EQ(trail.boxes.size(), 1u);
            // Without the Chinese flag the message is the English text, compared exactly.
            EXPECT_EQ(trail.boxes[0],
                      L"Vantreo do not support current OS version(Vantreo supports Windows Server2008 or greater OS "
                      L"version)");
        } else {
            EXPECT_TRUE(trail.boxes.empty());
        }
        if (row.windowThrows) {
            EXPECT_NE(log.find("[Error] WinMain, exception: LoadResource failed"), std::string::npos) << log;
        }
        // The lock goes with the start-up.
        other.reset();
        // Once the other holder is gone the lock must be free, which shows RunStartup released its
        // own on every branch.
        EXPECT_NE(platform::NamedLock::TryAcquire(kGuiLockName), nullptr);
    }
}

// With the Chinese flag set, both the message and its caption must be the Chinese texts, compared
// exactly.
TEST(Startup, UnsupportedSystemMessageFollowsTheLanguage) {
    TempRoot root;
    std::vector<std::wstring> texts, captions;
    StartupSteps steps;
    steps.chinese = true;
    steps.checkSystem = [](bool& supported) {
        supported = false;
        return std::wstring(L"Windows Vista");
    };
    steps.startToolkit = [] { return true; };
    steps.messageBox = [&](const std::wstring& text, const std::wstring& caption) {
        texts.push_back(text);
        captions.push_back(caption);
    };
    EXPECT_EQ(RunStartup({L"", root.path(), "Vantreo"}, steps).outcome, StartupOutcome::UnsupportedSystem);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], L"Vantreo不支持当前系统版本，目前只支持Windows Server2008及以上版本。");
    EXPECT_EQ(captions[0], L"提示");
}

// The switch matches in any case and with a slash or a dash. It needs a colon and a non-empty
// value, and it may follow other switches with a quoted value that contains a space.
TEST(Startup, UpdateSwitchRecognition) {
    const struct {
        const wchar_t* line;
        bool relaunch;
    } cases[] = {
        {L"", false},
        {L"/UpdateVersion:1.0.2.3", true},
        {L"/UPDATEVERSION:7", true},
        {L"/UpdateVersion:", false},
        {L"/UpdateVersion", false},
        {L"/Update:1.0", false},
        {L"/other /UpdateVersion:\"1 2\"", true},
    };
    for (const auto& c : cases) {
        std::wstring line = c.line;
        EXPECT_EQ(IsUpdateRelaunch(line), c.relaunch) << std::string(line.begin(), line.end());
    }
}

// The window step returns at once while the installation sleeps 300 ms. installed being true after
// RunStartup shows the end waited for it, and workersLeft false shows it was not abandoned.
TEST(Startup, ASlowServiceInstallationIsWaitedForButNeverForever) {
    TempRoot root;
    std::atomic<bool> installed{false};
    StartupSteps steps;
    steps.checkSystem = [](bool& supported) {
        supported = true;
        return std::wstring(L"Debian");
    };
    steps.startToolkit = [] { return true; };
    steps.installService = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        installed = true;
    };
    steps.runMainWindow = [] { return true; };
    const StartupResult result = RunStartup({L"", root.path(), "Vantreo"}, steps);
    // The window was gone at once; the end waited for the installation.
    EXPECT_TRUE(installed);
    EXPECT_FALSE(result.workersLeft);
}

namespace {

// An installation made before its state was private: the next start takes
// from other users what the records, backups and keys left them, and only
// that (the manual and the program stay readable).
TEST(Startup, OlderInstallationsOpenStateIsTightened) {
    // The records, backups, keys, certificates and written-files list stand beside the program and
    // the manual; all are opened to other users before the start.
    TempRoot root;
    const std::string app = root.path() + "app/";
    for (const char* f : {"Config/Trace.xml", "Config/Kestrane.xml", "Config/Backup/Backup.xml",
                          "Config/Backup/server.xml", "Config/Backup/Backup.xml.damaged", "Config/Key/pvk.txt",
                          "Config/Cert/site.test.crt", "Config/WrittenFiles", "Vantreo"})
        root.Write(std::string("app/") + f, "state");
    root.Write("app/" + WideToUtf8(kUserManualPath), "manual");
    testsupport::OpenUpState(app);
    // Setting the program to 0755 first lets the final check show that tightening leaves it as it
    // was.
    fs::permissions(app + "Vantreo", fs::perms(0755));
    ASSERT_NE(testsupport::OpenStateEntries(app), "");

    StartupSteps steps;
    steps.checkSystem = [](bool& supported) {
        supported = false;
        return std::wstring(L"test");
    };
    // The start is stopped at the system gate, yet the state is already tightened, so this happens
    // before that check.
    EXPECT_EQ(RunStartup({L"", app, "Vantreo"}, steps).outcome, StartupOutcome::UnsupportedSystem);
    EXPECT_EQ(testsupport::OpenStateEntries(app), "");
    // Only the state loses access: the manual keeps 0644, and the Config folder and the program
    // keep 0755.
    EXPECT_EQ(fs::status(app + WideToUtf8(kUserManualPath)).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(app + "Config").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(app + "Vantreo").permissions(), fs::perms(0755));
}

}  // namespace
