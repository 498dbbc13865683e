/*
 * Runs the application's start in order: an update relaunch may finish here, then the
 * single-instance lock, cleanup of the update folder and state, the system check, the toolkit, a
 * background service installation and the main window. Every step comes from StartupSteps, so a
 * missing step is skipped or counted as a failure. Once the install thread may have started, the
 * function leaves only through the catch block, even on a normal end via ThrowSucceed. That block
 * stops the install thread and writes the exit lines, and IsFailed tells real failures apart.
 */
#include "app/Startup.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <sys/stat.h>

#include "app/AppConstants.h"
#include "app/WorkerThread.h"
#include "common/CmdLineParser.h"
#include "common/DirTree.h"
#include "common/ExceptionEx.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/NamedLock.h"

namespace {

// Blank lines around the marker set each run apart in the trace log.
void WriteEnterLines() {
    LogTrace("");
    LogTrace("enter KestraneGui.exe");
    LogTrace("");
}

void WriteExitLines() {
    LogTrace("");
    LogTrace("exit KestraneGui.exe");
    LogTrace("");
}

const wchar_t* kUnsupportedTextZh = L"Vantreo不支持当前系统版本，目前只支持Windows Server2008及以上版本。";
const wchar_t* kUnsupportedCaptionZh = L"提示";
const wchar_t* kUnsupportedTextEn =
    L"Vantreo do not support current OS version(Vantreo supports Windows Server2008 or greater OS version)";
const wchar_t* kUnsupportedCaptionEn = L"Prompt";

}  // namespace

// A command line whose UpdateVersion key is missing or has an empty value is not a relaunch.
bool IsUpdateRelaunch(const std::wstring& commandLine) {
    if (commandLine.empty()) return false;
    CCmdLineParser parser(commandLine.c_str());
    auto it = parser.FindKey(L"UpdateVersion");
    return it != parser.End() && !it->second.empty();
}

void RemoveLeftoverUpdateFolder(const std::string& programDir) {
    const std::string folder = programDir + WideToUtf8(kUpdateFolderName);
    struct stat st;
    // Returns quietly when nothing exists at the path; a removal that fails is only warned about.
    if (lstat(folder.c_str(), &st) != 0) return;
    if (!RemoveDirRecursive(folder)) LogWarn("cannot remove the leftover update folder %s", folder);
}

StartupResult RunStartup(const StartupContext& context, const StartupSteps& steps) {
    StartupResult result;
    std::unique_ptr<platform::NamedLock> instanceLock;
    WorkerThread installThread;
    try {
        if (IsUpdateRelaunch(context.commandLine)) {
            // A true result ends start-up here, before the lock is taken; false or a missing step
            // goes on as a normal start.
            if (steps.finishSelfUpdate && steps.finishSelfUpdate(context.programDir, context.exeName)) {
                result.outcome = StartupOutcome::Relaunched;
                return result;
            }
            // Not started from an update folder: an ordinary start.
        }

        int error = 0;
        std::string why;
        // ETIMEDOUT means another instance holds the lock; any other failure is thrown as an
        // error.
        instanceLock = platform::NamedLock::Acquire(kGuiLockName, kGuiLockWait, &error, &why);
        if (!instanceLock && error != ETIMEDOUT)
            ThrowEx(L"cannot take the lock %s: %s", kGuiLockName, platform::NamedLockFailure(error, why));
        if (!instanceLock) {
            LogTrace("KestraneGui is already running!");
            result.outcome = StartupOutcome::AlreadyRunning;
            // Leaves through the catch block, where the outcome set here stays unless IsFailed
            // marks the exception as a failure.
            ThrowSucceed();
        }
        // Only the instance that holds the lock may touch the update folder:
        // another one's self-update may be using it.
        RemoveLeftoverUpdateFolder(context.programDir);
        // Before anything reads the state: an older installation left it
        // open to every local user.
        TightenProgramState(Utf8ToWideLenient(context.programDir));

        bool supported = false;
        // A missing checkSystem leaves supported false, so the start ends as UnsupportedSystem.
        const std::wstring system = steps.checkSystem ? steps.checkSystem(supported) : std::wstring();
        if (!supported) {
            LogInfoW(L"Current OS is %s", system);
            // The message needs the toolkit; without it or without messageBox the refusal is only
            // logged.
            if (steps.startToolkit && steps.startToolkit() && steps.messageBox) {
                if (steps.chinese) steps.messageBox(kUnsupportedTextZh, kUnsupportedCaptionZh);
                else steps.messageBox(kUnsupportedTextEn, kUnsupportedCaptionEn);
            }
            result.outcome = StartupOutcome::UnsupportedSystem;
            return result;
        }

        WriteEnterLines();
        // From here on a missing display is a failure, reported through the catch block.
        if (!steps.startToolkit || !steps.startToolkit()) ThrowExText(L"no display to show the window on");

        if (steps.installService) {
            auto install = steps.installService;
            // The install runs on its own thread beside the window; a thread that cannot start is
            // only logged.
            if (!installThread.Start([install](const WorkerSignal&) { install(); }))
                LogError("Create InstallServiceThread failed!");
        }

        // A false result from the window is recorded as workers left running.
        if (steps.runMainWindow && !steps.runMainWindow()) result.workersLeft = true;
        result.outcome = StartupOutcome::Ended;
        ThrowSucceed();
    } catch (const std::exception& e) {
        if (IsFailed(e)) {
            LogErrorW(L"WinMain, exception: %s", GetExceptionText(e));
            result.outcome = StartupOutcome::Failed;
        }
        // Waits up to kInstallServiceWait for the install thread; when Stop reports false,
        // workersLeft is set.
        if (!installThread.Stop(kInstallServiceWait)) result.workersLeft = true;
        WriteExitLines();
    }
    return result;
}
