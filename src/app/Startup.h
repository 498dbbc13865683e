#pragma once
// The start of Vantreo. With "/UpdateVersion:" and a version, a copy started
// from the update folder installs itself over the installation and starts the
// installed program. Every other start takes the single-instance lock
// "KestraneGui", removes a leftover update folder, refuses unsupported
// systems, starts the renewal-service installation on a thread of its own and
// runs the main window until it is gone.
//
// The steps that reach outside (update install, system check, toolkit,
// message box, service installation, main window) come in as functions, so
// that the branches can be driven on a temporary tree.
#include <chrono>
#include <functional>
#include <string>

struct StartupContext {
    std::wstring commandLine;  // the switches, without the program's path
    std::string programDir;    // the running program's folder, ending with "/"
    std::string exeName;       // the running program's file name
};

struct StartupSteps {
    // Installs the update folder programDir into its installation and starts
    // the installed program; false when programDir is no update folder.
    std::function<bool(const std::string& programDir, const std::string& exeName)> finishSelfUpdate;
    // The running system's name; supported tells whether the program runs there.
    std::function<std::wstring(bool& supported)> checkSystem;
    // Starts the window toolkit; false without a usable display.
    std::function<bool()> startToolkit;
    std::function<void(const std::wstring& text, const std::wstring& caption)> messageBox;
    // The renewal-service installation (runs on its own thread).
    std::function<void()> installService;
    // Makes, shows and runs the main window until it is gone. True when every
    // worker of the window has ended; false when one was left running.
    std::function<bool()> runMainWindow;
    bool chinese = false;  // the language of the system message
};

enum class StartupOutcome {
    Relaunched,         // the update was installed and the installed program started
    AlreadyRunning,     // another instance holds the lock
    UnsupportedSystem,  // the system message was shown
    Failed,             // a step failed (logged as "WinMain, exception: %s")
    Ended,              // the main window ran and is gone
};

struct StartupResult {
    StartupOutcome outcome = StartupOutcome::Failed;
    // A worker still runs: the process must end without tearing down what the
    // worker uses.
    bool workersLeft = false;
};

// The single-instance lock's name.
inline constexpr const char* kGuiLockName = "Global\\KestraneGui";
// How long a start waits for the lock of a program that is ending: the
// installed copy started after a self-update may come up before the old
// program has let go.
inline constexpr std::chrono::milliseconds kGuiLockWait{3000};
// How long the end of the program waits for the service installation.
inline constexpr std::chrono::milliseconds kInstallServiceWait{60000};

// True when commandLine asks for the end of a self-update: the switch
// "UpdateVersion" (any letter case) with a non-empty value.
bool IsUpdateRelaunch(const std::wstring& commandLine);

// Removes the folder "Vantreo_tmp" inside programDir, if there is one.
void RemoveLeftoverUpdateFolder(const std::string& programDir);

StartupResult RunStartup(const StartupContext& context, const StartupSteps& steps);
