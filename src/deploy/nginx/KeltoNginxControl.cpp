// The nginx configurator's steps around the configuration edit: the
// certificate files, the backup, and stopping and starting the server.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/CreatedEntries.h"
#include "deploy/nginx/KeltoNginx.h"
#include "deploy/PathInside.h"
#include "deploy/ServerControl.h"
#include "deploy/ServerStop.h"
#include "deploy/ServerWait.h"
#include "platform/TrustedProgram.h"

namespace {

// nginx's own commands are short; the wait bounds a daemon that hangs.
ServerCommandOutcome RunNginx(const std::vector<std::string>& argv, const std::string& workDir, int waitMs) {
    return RunServerProgram(argv, workDir, std::chrono::milliseconds(waitMs));
}

}  // namespace

std::vector<std::string> KeltoNginx::NginxCommand(const std::vector<std::string>& extra) const {
    const std::string program = Run().exePath.empty() ? WideToUtf8(Run().webRoot) + "nginx" : WideToUtf8(Run().exePath);
    const std::string prefix = WideToUtf8(prefixDir.empty() ? Run().webRoot : prefixDir);
    const std::string conf = configPath.empty() ? std::string("conf/nginx.conf") : WideToUtf8(configPath);
    // The master's own options, given whole so that no blank in a path is
    // read apart; its -g and -e as it had them (a pid file, say).
    std::vector<std::string> argv{program, "-p", prefix, "-c", conf};
    const NginxCommandLine& cl = master.commandLine;
    if (cl.errorLog) argv.insert(argv.end(), {"-e", *cl.errorLog});
    if (cl.globals) argv.insert(argv.end(), {"-g", *cl.globals});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

void KeltoNginx::GetCertificate() {
    try {
        LogTraceW(L"KeltoNginx::GetCertificate");
        // What the edit cannot do right fails here, before the gateway is
        // asked and before anything is written.
        LoadConfig();
        if (!confLoaded) ThrowEx(L"cannot read %s", configPath);
        if (Run().detectedSites.empty()) ThrowEx(L"no site of %s was found; nothing was changed", configPath);
        RequireAllWellFormed();
        NotePatternServedNames();
        OpenCertificateRequest(WebInfo{L"nginx", L"0.0.0.0"}, KeyProtection::None);
        RequireVerifyFolders();
        // The certificate folder is the configuration's: root's alone.
        const std::wstring certDir = CertFolder();
        const CertFiles files(certDir, Run().certName, CertFileForm::FullChain);
        crtFilePath = files.CertPath();
        keyFilePath = files.KeyPath();

        createdEntries.Watch({crtFilePath, keyFilePath}, Run().selectedSites, [this] { KeltoBase::GetCertificate(); });

        // Made only now: the folders the run writes to are judged before the
        // gateway is asked, and nothing may appear in them before that.
        createdEntries.CreateFolder(certDir, 0700);
        const IssuedCert issued = Issued();
        fullChainPem = JoinCertAndChain(issued.certPem, issued.chainPem);
        // A file that cannot be written would leave the configuration naming
        // an old certificate: that is a failure, not a skipped step. The key
        // is ours alone whoever owned a file of that name.
        files.Write(issued, kServerCertFileLevels, 0);
        files.RemoveUnused(kServerCertFileLevels);
        createdEntries.NoteWatched();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

bool KeltoNginx::TestWebConfig(std::wstring& output) {
    LogTraceW(L"KeltoNginx::TestWebConfig");
    ServerCommandOutcome r = RunNginx(NginxCommand({"-t"}), WideToUtf8(Run().webRoot), kStartWaitMs);
    output = Utf8ToWideLenient(r.output);
    return r.exited && r.exitCode == 0;
}

void KeltoNginx::BackupWeb() {
    try {
        LogTraceW(L"KeltoNginx::BackupWeb");
        LoadConfig();
        // The main file and every file of the tree that holds a site: the
        // edit may change any of them. One outside the tree is never edited.
        BackupFileMap files{{configPath, L""}};
        const std::vector<std::wstring> folders = ConfigFolders();
        for (const FileBlock& fb : ScanAllSites()) {
            const std::wstring& path = confFiles[fb.file].path;
            if (StaysInsideAny(path, folders)) files.emplace(path, L"");
        }
        BackupWebConfig(files);
        RecordCreatedEntries(createdEntries);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoNginx::StopWebService() {
    try {
        LogTraceW(L"KeltoNginx::StopWebService");
        supervisor = SupervisorOf(static_cast<pid_t>(Run().pid), supervisor ? supervisor : Run().recordedSupervisor);
        ServerStopPlan plan;
        plan.server = L"nginx";
        plan.master = static_cast<pid_t>(Run().pid);
        plan.deadline = std::chrono::milliseconds(Run().stopWaitMs);
        plan.supervisor = supervisor;
        // nginx reads its configuration before it passes the request on; one
        // it refuses leaves the process tree to be ended straight away.
        plan.request = [this](std::chrono::milliseconds wait) {
            const ServerCommandOutcome r =
                RunServerProgram(NginxCommand({"-s", "stop"}), WideToUtf8(Run().webRoot), wait);
            const bool taken = r.exited && r.exitCode == 0;
            if (!taken) LogWarn("nginx -s stop: exit %d, %s", r.exitCode, r.output);
            return taken;
        };
        StopServer(plan);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoNginx::StartMasterAgain() {
    // As the master was started: its options, folder and environment.
    std::vector<std::string> argv = NginxCommand({});
    std::string why;
    if (!platform::IsTrustedProgram(argv.front(), ::geteuid(), &why)) {
        ThrowEx(L"nginx could not be started: refusing to run %s: %s", argv.front(), why);
    }
    if (!master.environment.empty()) {
        std::vector<std::string> withEnv{"/usr/bin/env", "-i"};
        for (const auto& [name, value] : master.environment) withEnv.push_back(name + "=" + value);
        argv.insert(argv.begin(), withEnv.begin(), withEnv.end());
    }
    const std::string workDir = master.workDir.empty() ? WideToUtf8(Run().webRoot) : master.workDir;
    ServerCommandOutcome r = RunNginx(argv, workDir, kStartWaitMs);
    if (!r.started) ThrowEx(L"nginx could not be started: %s", r.output);
    if (r.exited && r.exitCode != 0) {
        ThrowEx(L"nginx did not start (exit code %d): %s", r.exitCode, r.output);
    }
}

void KeltoNginx::StartWebService() {
    try {
        LogTraceW(L"KeltoNginx::StartWebService");
        // Started means listening again on one of the site ports (under a
        // supervisor: its own master, and for long enough).
        std::uint32_t listener = 0;
        if (supervisor) {
            std::string why;
            if (!SupervisorStart(*supervisor,
                                 {{Run().httpPort, Run().httpsPort}, ListenOn::AnyPort, std::chrono::milliseconds(kStartWaitMs)},
                                 &listener, &why))
                ThrowEx(L"nginx could not be started through %s: %s", supervisor->Describe(), why);
        } else {
            StartMasterAgain();
            if (!WaitForListeners({Run().httpPort, Run().httpsPort}, 0, std::chrono::milliseconds(kStartWaitMs),
                                  listener, 0, ListenOn::AnyPort)) {
                ThrowEx(L"nginx did not come back: nothing listens on port %d or %d", Run().httpPort, Run().httpsPort);
            }
        }
        ServerNowRuns(static_cast<int>(listener));
        LogInfoW(L"nginx started, pid %d", Run().pid);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
