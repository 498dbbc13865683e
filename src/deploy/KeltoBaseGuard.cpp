// What keeps a deployment from leaving the web server down, whatever the
// server: one deployment or undo at a time on the machine, a record in
// Backup.xml of a deployment under way, its repair by the next run or undo,
// the server's own test of a written configuration, and the way back to the
// old configuration when the server does not come up on the new one.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <system_error>
#include <sys/stat.h>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/Format.h"
#include "common/NetManager.h"
#include "common/PathTool.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/KeltoBase.h"
#include "deploy/ServerLaunch.h"
#include "deploy/SupervisorRecord.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerWait.h"
#include "platform/NamedLock.h"
#include "platform/Process.h"

namespace {

// A server's own messages can be long; the failure text stays readable.
std::wstring Shortened(const std::wstring& text) {
    constexpr std::size_t kMax = 600;
    return text.size() <= kMax ? text : text.substr(0, kMax) + L"...";
}

// The supervisor attributes of the deployment element the document is in.
SupervisorText RecordedSupervisor(const CXmlDocument& doc) {
    return SupervisorText{doc.GetAttribute(L"supervisor"), doc.GetAttribute(L"supervisorName"),
                          doc.GetAttribute(L"supervisorRun")};
}

}  // namespace

bool KeltoBase::TestWebConfig(std::wstring&) { return true; }

bool KeltoBase::IsConfigChangedSinceRead() { return false; }

std::unique_ptr<platform::NamedLock> KeltoBase::TakeDeploymentLock() {
    int error = 0;
    std::string why;
    std::unique_ptr<platform::NamedLock> lock = platform::NamedLock::TryAcquire(kDeploymentLockName, &error, &why);
    if (lock) return lock;
    if (error == EWOULDBLOCK) {
        const long waitSeconds = run.runSettings.deployLockWaitSeconds;
        LogInfoW(L"KeltoBase, another deployment is running; waiting up to %d seconds", waitSeconds);
        lock = platform::NamedLock::Acquire(kDeploymentLockName, std::chrono::seconds(waitSeconds), &error, &why);
        if (lock) return lock;
    }
    if (error == EWOULDBLOCK || error == ETIMEDOUT) {
        LogErrorW(L"KeltoBase, %s", kTextDeploymentBusy);
        ThrowEx(kTextDeploymentBusy);
    }
    const std::string failure = platform::NamedLockFailure(error, why);
    LogErrorW(L"KeltoBase, cannot take the deployment lock: %s", failure);
    ThrowEx(L"cannot take the deployment lock: %s", failure);
}

void KeltoBase::MarkDeployment(bool running) {
    // Without the installed record there is no backup either: nothing to
    // repair from, so nothing to mark.
    struct stat st {};
    if (::stat(WideToUtf8(BackupXmlPath()).c_str(), &st) != 0) {
        LogWarnW(L"KeltoBase, no %s to record the deployment in", BackupXmlPath());
        return;
    }
    CXmlDocument doc;
    LoadBackupRecord(doc, true);
    NoteDeploymentState(doc, running);
    ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8Lenient(doc.GetDocumentText()));
}

void KeltoBase::NoteDeploymentState(CXmlDocument& doc, bool running) {
    doc.Reset();
    if (!doc.FindElement(L"config") || !doc.EnterElement())
        FailUndefined(L"KeltoBase::MarkDeployment", L"no element config in " + BackupXmlPath());
    if (!doc.FindElement(L"deployment")) {
        doc.Reset();
        if (!doc.FindElement(L"config") || !doc.AddChildElement(L"deployment") || !doc.EnterElement())
            FailUndefined(L"KeltoBase::MarkDeployment", L"cannot add element deployment to " + BackupXmlPath());
    }
    // The server's root too: a configurator that finds its folders through
    // the running server finds them here while it is down, and what runs
    // it, so that it is started again through that. A server that is down
    // keeps what was recorded while it ran.
    SupervisorText supervisor = RecordedSupervisor(doc);
    std::wstring launch = doc.GetAttribute(L"launch");
    if (run.pid > 0) {
        const std::optional<ServerSupervisor> found = FindServerSupervisor(static_cast<pid_t>(run.pid));
        supervisor = found ? RecordOfSupervisor(*found) : SupervisorText{};
        launch = run.launch ? LaunchRecordText(*run.launch) : std::wstring();
    }
    // A record put back after its undo stays undone: its copies are gone,
    // and "done" would send the next undo looking for them.
    const bool undone = !running && doc.GetAttribute(L"state") == kStateUndone;
    if (!doc.SetAttribute(L"state", running ? L"running" : undone ? kStateUndone : L"done") ||
        !doc.SetAttribute(L"exePath", run.exePath) ||
        !doc.SetAttribute(L"webRoot", run.webRoot) || !doc.SetAttribute(L"httpPort", run.httpPort) ||
        !doc.SetAttribute(L"httpsPort", run.httpsPort) || !doc.SetAttribute(L"supervisor", supervisor.kind) ||
        !doc.SetAttribute(L"supervisorName", supervisor.name) ||
        !doc.SetAttribute(L"supervisorRun", supervisor.identity) || !doc.SetAttribute(L"launch", launch)) {
        FailUndefined(L"KeltoBase::MarkDeployment", L"cannot set the attributes of element deployment in " + BackupXmlPath());
    }
    doc.Reset();
    if (!doc.FindElement(L"config") || !doc.EnterElement())
        FailUndefined(L"KeltoBase::MarkDeployment", L"no element config in " + BackupXmlPath());
}

bool KeltoBase::ReadDeploymentRecord(std::wstring& recordedExePath, bool& running) {
    recordedExePath.clear();
    running = false;
    CXmlDocument doc;
    if (!doc.LoadFile(BackupXmlPath()) || !doc.FindElement(L"config") || !doc.EnterElement() ||
        !doc.FindElement(L"deployment")) {
        return false;
    }
    recordedExePath = doc.GetAttribute(L"exePath");
    running = doc.GetAttribute(L"state") == L"running";
    // What ran another server (or the same program with another root) is
    // not this server's supervisor.
    const std::wstring recordedRoot = doc.GetAttribute(L"webRoot");
    const bool sameServer =
        recordedExePath == run.exePath && (run.webRoot.empty() || recordedRoot.empty() || recordedRoot == run.webRoot);
    run.recordedSupervisor = sameServer ? SupervisorFromRecord(RecordedSupervisor(doc)) : std::nullopt;
    // Checked again (deploy/ServerStart.h) before it is used.
    run.recordedLaunch = LaunchFromRecordText(doc.GetAttribute(L"launch"));
    return !recordedExePath.empty();
}

void KeltoBase::RepairInterruptedRun() {
    std::wstring recorded;
    bool running = false;
    if (!ReadDeploymentRecord(recorded, running) || !running) return;
    if (recorded != run.exePath) {
        LogWarnW(L"KeltoBase, an interrupted deployment of %s is recorded; this server is %s and is left alone",
                 recorded, run.exePath);
        return;
    }
    LogWarnW(L"KeltoBase, an earlier deployment was interrupted; its backed-up configuration is put back");
    std::vector<std::wstring> refused;
    try {
        RestoreBackupFiles(refused);
    } catch (const std::exception& e) {
        ThrowEx(L"an interrupted deployment could not be set right: %s; its record stays, so the next run or undo "
                L"tries again",
                GetExceptionText(e));
    }
    ApplyConfig();
    ReturnToRecordBefore();
    MarkDeployment(false);
    RemoveWhatFailedRunMade();
    LogInfoW(L"KeltoBase, the interrupted deployment was repaired");
}

bool KeltoBase::PutBackupBack(std::wstring& why) {
    try {
        std::vector<std::wstring> refused;
        RestoreBackupFiles(refused);
        if (!refused.empty()) {
            why = FormatW(kTextOutsideTree, refused.front());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        why = GetExceptionText(e);
        return false;
    }
}

void KeltoBase::TakeBackConfig() {
    std::wstring why;
    if (!PutBackupBack(why)) {
        // The record stays "running", so the next run or undo tries again.
        LogErrorW(L"KeltoBase, the backed-up configuration could not be put back: %s", why);
        return;
    }
    ReturnToRecordBefore();
    try {
        MarkDeployment(false);
    } catch (const std::exception& e) {
        LogErrorW(L"KeltoBase, %s", GetExceptionText(e));
    }
}

void KeltoBase::RefreshServerProcess() {
    if (run.started) {
        // What a start of this run accepted is the server for as long as it
        // is that same process; a listener that took its place is not.
        const StartedServer& s = *run.started;
        const std::uint32_t listener = ListenerInTree(s.ports, s.need, s.server.pid);
        run.pid = !platform::IsSameProcess(s.server) ? 0 : listener != 0 ? static_cast<int>(listener) : s.server.pid;
        return;
    }
    if (run.exePath.empty()) return;
    // Whatever else listens on a port now is no process of this server and
    // never ours to stop.
    for (int port : {run.httpsPort, run.httpPort}) {
        std::uint32_t found = 0;
        if (ListenerOf(port, found) && CPathTool::ProcessPidToPath(found) == run.exePath) {
            run.pid = static_cast<int>(found);
            return;
        }
    }
    run.pid = 0;
}

void KeltoBase::CheckConfigInForce() {
    std::wstring output;
    if (TestWebConfig(output)) return;
    while (!output.empty() && std::iswspace(output.back())) output.pop_back();
    LogErrorW(L"KeltoBase, the configuration in force already fails the web server's own test: %s", output);
    ThrowEx(kTextConfigInForceFails, Shortened(output));
}

void KeltoBase::CheckWrittenConfig() {
    std::wstring output;
    if (TestWebConfig(output)) return;
    LogErrorW(L"KeltoBase, the web server refuses the new configuration: %s", output);
    TakeBackConfig();
    ThrowEx(L"the web server refuses the new configuration, which was taken back: %s", Shortened(output));
}

void KeltoBase::ApplyConfigOrRollBack() {
    std::wstring failure;
    try {
        ApplyConfig();
        VerifyServedNames();
        RequireServerStayedUp();
        return;
    } catch (const std::exception& e) {
        failure = GetExceptionText(e);
    }
    LogErrorW(L"KeltoBase, the web server does not serve the new configuration: %s", failure);
    RollBack(failure, L"the previous configuration",
             [this](std::wstring& why) {
                 if (!PutBackupBack(why)) return false;
                 // Gone before the restart: a server started while the run's
                 // module links stand would load them.
                 RemoveRunMadeFromTree();
                 return true;
             },
             [this] {
                 ReturnToRecordBefore();
                 // A record left "running" only makes the next run or undo put
                 // back this same configuration again.
                 try {
                     MarkDeployment(false);
                 } catch (const std::exception& e) {
                     LogErrorW(L"KeltoBase, %s", GetExceptionText(e));
                 }
             });
}

void KeltoBase::RollBack(const std::wstring& failure, const std::wstring& what,
                         const std::function<bool(std::wstring&)>& putBack, const std::function<void()>& done) {
    std::wstring again;
    if (!putBack(again)) {
        LogErrorW(L"KeltoBase, %s could not be put back: %s", what, again);
        ThrowEx(L"%s; %s could not be put back: %s", Shortened(failure), what, Shortened(again));
    }
    try {
        // What was put back is held to the same test as what it replaces: a
        // server that comes up and dies again does not run on it.
        ApplyConfig();
        RequireServerStayedUp();
    } catch (const std::exception& e) {
        again = GetExceptionText(e);
    }
    if (!again.empty()) {
        // The record stays as it is: the next run or undo tries again.
        LogErrorW(L"KeltoBase, %s did not start either: %s", what, again);
        ThrowEx(L"%s; %s did not start either: %s", Shortened(failure), what, Shortened(again));
    }
    done();
    ThrowEx(L"%s; %s was put back and the web server runs on it", Shortened(failure), what);
}

void KeltoBase::RecordRunDone() {
    std::wstring failure;
    try {
        MarkDeployment(false);
        return;
    } catch (const std::exception& e) {
        failure = GetExceptionText(e);
    }
    LogErrorW(L"KeltoBase, the run cannot be recorded as done: %s", failure);
    std::wstring why;
    if (!PutBackupBack(why)) {
        LogErrorW(L"KeltoBase, the run could not be rolled back: %s", why);
        ThrowEx(L"the run could not be recorded as done: %s; putting back the configuration from before failed too "
                L"(%s), so the new certificate is in force, and the next run or undo will put back the "
                L"configuration from before",
                Shortened(failure), Shortened(why));
    }
    try {
        ApplyConfig();
        RequireServerStayedUp();
    } catch (const std::exception& e) {
        why = GetExceptionText(e);
    }
    if (why.empty()) {
        ReturnToRecordBefore();
        RemoveWhatFailedRunMade();
        LogErrorW(L"KeltoBase, the run was rolled back: the web server runs on the configuration from before");
        ThrowEx(L"the run could not be recorded as done: %s; so it was rolled back: the configuration from before "
                L"was put back and the web server runs on it",
                Shortened(failure));
    }
    LogErrorW(L"KeltoBase, the web server did not start on the configuration put back: %s", why);
    ThrowEx(L"the run could not be recorded as done: %s; the configuration from before was put back, but the web "
            L"server did not start on it (%s); the next run or undo will start it on that configuration again",
            Shortened(failure), Shortened(why));
}

void KeltoBase::RequireServerStayedUp() {
    if (!run.started) return;
    std::string why;
    if (ServerStayedUp(*run.started, run.started->settle, &why)) return;
    LogErrorW(L"KeltoBase, the web server did not stay up after the start: %s", why);
    ThrowEx(L"the web server did not stay up after the start: %s", why);
}

bool KeltoBase::AreNamesOfOneSite(const std::wstring&, const std::wstring&) { return false; }

bool KeltoBase::ServesRestoredConfig(std::wstring& why) {
    RefreshServerProcess();
    if (AnyPortListening()) return true;
    why = FormatW(L"the web server does not listen on port %d or %d after the restart", run.httpPort, run.httpsPort);
    return false;
}

UndoOutcome KeltoBase::RestoreWeb() {
    UndoOutcome outcome = UndoOutcome::Undone;
    try {
        LogTraceW(L"KeltoBase::RestoreWeb");
        const std::unique_ptr<platform::NamedLock> lock = TakeDeploymentLock();
        RemoveOwnLeftovers();
        ClearVerifyLeftovers();
        {
            // Fails with the file's name when the record is damaged.
            CXmlDocument doc;
            LoadBackupRecord(doc, false);
            // No deployment since the last undo, or none that succeeded: the
            // server keeps running on what it runs on, untouched.
            if (!RecordHoldsSomethingToUndo(doc)) {
                LogInfoW(L"KeltoBase::RestoreWeb, %s holds nothing left to undo; the web server is not touched",
                         BackupXmlPath());
                outcome = UndoOutcome::NothingToUndo;
                ThrowSucceed();
            }
        }
        std::vector<std::wstring> refused;
        std::vector<FileBefore> before;
        std::vector<std::wstring> restored;
        try {
            restored = RestoreBackupFiles(refused, &before);
        } catch (const std::exception& e) {
            // Nothing was restarted and the record stays as it was, copies
            // and all.
            ThrowEx(L"%s; the web server was not touched, and the undo can be run again", GetExceptionText(e));
        }
        // Whatever the server runs on now stays until what the undo would
        // start has passed the server's own test.
        std::wstring output;
        if (!TestWebConfig(output)) {
            LogErrorW(L"KeltoBase::RestoreWeb, the web server refuses the restored configuration: %s", output);
            std::wstring why;
            if (!PutFilesBack(before, why)) {
                ThrowEx(L"the web server refuses the restored configuration: %s; the files as they were could not be "
                        L"put back: %s",
                        Shortened(output), Shortened(why));
            }
            LeaveRecordDone();
            ThrowEx(L"the web server refuses the restored configuration, so the configuration it runs on was kept "
                    L"and the server was not touched: %s",
                    Shortened(output));
        }
        std::wstring failure;
        try {
            ApplyConfig();
            if (ServesRestoredConfig(failure)) RequireServerStayedUp();
        } catch (const std::exception& e) {
            failure = GetExceptionText(e);
        }
        if (!failure.empty()) {
            // What served a moment before comes back; the copies stay, so
            // the undo can be tried again once the cause is mended.
            LogErrorW(L"KeltoBase::RestoreWeb, the web server does not serve the restored configuration: %s", failure);
            RollBack(failure, L"the configuration that served before the undo",
                     [this, &before](std::wstring& why) { return PutFilesBack(before, why); },
                     [this] { LeaveRecordDone(); });
        }
        // Copies go only once the server runs on the restored files, so a
        // failed restart can be undone again; and only once the record says
        // so, so that a later undo knows their absence for what it is.
        if (MarkUndone()) {
            for (const std::wstring& copy : restored) {
                std::error_code ec;
                std::filesystem::remove(WideToUtf8(copy), ec);
            }
        }
        // An entry that could not be put back leaves that file as the
        // deployment made it: the undo did not do its job.
        if (!refused.empty()) ThrowEx(kTextOutsideTree, refused.front());
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
    return outcome;
}

bool KeltoBase::MarkUndone() noexcept {
    try {
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        if (!doc.FindElement(L"deployment")) {
            doc.ResetCurrent();
            while (doc.FindElement()) {
            }
            if (!doc.AddElement(L"deployment")) ThrowEx(L"cannot add element deployment to %s", BackupXmlPath());
        }
        if (doc.GetAttribute(L"state") == kStateUndone) return true;
        if (!doc.SetAttribute(L"state", kStateUndone))
            ThrowEx(L"cannot set the state of element deployment in %s", BackupXmlPath());
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8Lenient(doc.GetDocumentText()));
        return true;
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoBase::RestoreWeb, the undo record keeps its backup copies: %s", GetExceptionText(e));
        return false;
    }
}

void KeltoBase::LeaveRecordDone() {
    std::wstring recorded;
    bool running = false;
    if (ReadDeploymentRecord(recorded, running) && running) MarkDeployment(false);
}
