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
#include "deploy/ServerLaunch.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerStop.h"
#include "deploy/ServerLocate.h"
#include "deploy/ServerWait.h"
#include "deploy/nginx/NginxLocate.h"
#include "deploy/nginx/NginxStartForm.h"
#include "platform/TrustedProgram.h"

namespace {

// nginx's own commands are short; the wait bounds a daemon that hangs. The
// master's -g goes with them, so they are judged first as a start form
// would be: a load_module there would run another user's code as ours.
ServerCommandOutcome RunNginx(const std::vector<std::string>& argv, const std::string& workDir,
                              std::chrono::milliseconds wait) {
    platform::UserLaunch command;
    command.program = argv.empty() ? std::string() : argv.front();
    command.argv = argv;
    command.uid = ::geteuid();
    command.gid = ::getegid();
    command.workDir = workDir;
    std::string why;
    const NginxStartForm form;
    if (!command.program.empty() && command.program.front() == '/' && !IsLaunchTrusted(command, {}, &why, &form)) {
        ServerCommandOutcome refused;
        refused.output = "refusing to run " + command.program + ": " + why;
        LogError("KeltoNginx, %s", refused.output);
        return refused;
    }
    return RunServerProgram(argv, workDir, wait);
}

ServerCommandOutcome RunNginx(const std::vector<std::string>& argv, const std::string& workDir, int waitMs) {
    return RunNginx(argv, workDir, std::chrono::milliseconds(waitMs));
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
        CheckServerLaunchEarly(StartPlan(), static_cast<pid_t>(Run().pid));
        NotePatternServedNames();
        OpenCertificateRequest(WebInfo{L"nginx", L"0.0.0.0"}, KeyProtection::None);
        RequireVerifyFolders();
        RequireCurrentNamesKept();
        // The certificate folder is the configuration's: root's alone.
        const std::wstring certDir = CertFolder();
        const CertFiles files(certDir, Run().certName, CertFileForm::FullChain);
        crtFilePath = files.CertPath();
        keyFilePath = files.KeyPath();

        createdEntries.Watch({crtFilePath, keyFilePath}, [this] { KeltoBase::GetCertificate(); });

        // Made only now: the folders the run writes to are judged before the
        // gateway is asked, and nothing may appear in them before that.
        createdEntries.CreateFolder(certDir, 0700);
        const IssuedCert issued = Issued();
        fullChainPem = JoinCertAndChain(issued.certPem, issued.chainPem);
        // A file that cannot be written would leave the configuration naming
        // an old certificate: that is a failure, not a skipped step. The key
        // is ours alone whoever owned a file of that name.
        WriteCertFiles(files, kServerCertFileLevels, 0);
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
        // What would keep it from starting again is found while it still runs.
        CheckServerLaunch(StartPlan());
        ServerStopPlan plan;
        plan.server = L"nginx";
        plan.master = static_cast<pid_t>(Run().pid);
        plan.deadline = std::chrono::milliseconds(Run().stopWaitMs);
        plan.supervisor = supervisor;
        // nginx reads its configuration before it passes the request on; one
        // it refuses leaves the process tree to be ended straight away.
        plan.request = [this](std::chrono::milliseconds wait) {
            const ServerCommandOutcome r = RunNginx(NginxCommand({"-s", "stop"}), WideToUtf8(Run().webRoot), wait);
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

std::optional<platform::UserLaunch> KeltoNginx::ReadLaunchOf(pid_t pid) const {
    std::optional<platform::UserLaunch> launch = KeltoBase::ReadLaunchOf(pid);
    if (!launch) return launch;
    // The master's title is its command line joined by blanks; nginx's own
    // options tell its words apart again.
    const NginxCommandLine cl = ParseNginxCommandLine(serverlocate::ReadProcCmdline(pid));
    if (!cl.parsed) return std::nullopt;
    launch->argv = {cl.program};
    launch->argv.insert(launch->argv.end(), cl.args.begin(), cl.args.end());
    // The title may have overwritten the start of its environment.
    std::erase_if(launch->environment, [](const std::string& entry) { return !IsEnvironmentEntry(entry); });
    // nginx writes its title over its arguments and then its environment:
    // with less environment left than the title needs, the new master's
    // title, and with it the command line later runs read, would be cut.
    // Bash's own "_" variable makes the room.
    // The title and its ending NUL, with a byte to spare.
    std::size_t title = std::string("nginx: master process ").size() + 2, room = 0;
    for (const std::string& word : launch->argv) {
        title += word.size() + 1;
        room += word.size() + 1;
    }
    for (const std::string& entry : launch->environment) room += entry.size() + 1;
    if (room < title) {
        std::erase_if(launch->environment, [](const std::string& entry) { return entry.rfind("_=", 0) == 0; });
        std::string filler = "_=" + launch->program;
        if (filler.size() + 1 < title - room) filler.append(title - room - (filler.size() + 1), '/');
        launch->environment.push_back(filler);
    }
    return launch;
}

ServerStartPlan KeltoNginx::StartPlan() const {
    ServerStartPlan plan;
    plan.server = L"nginx";
    plan.supervisor = supervisor;
    plan.listen = {{Run().httpPort, Run().httpsPort}, ListenOn::AnyPort, std::chrono::milliseconds(kStartWaitMs)};
    plan.launch = LaunchToStart();
    plan.how = LaunchWait::UntilExit;
    plan.formReader = std::make_shared<NginxStartForm>(WideToUtf8(prefixDir), WideToUtf8(configPath));
    // Down with no launch recorded: the program with this root and configuration.
    plan.fallback = [this]() -> pid_t {
        std::vector<std::string> argv = NginxCommand({});
        const ServerCommandOutcome r = RunNginx(argv, WideToUtf8(Run().webRoot), kStartWaitMs);
        if (!r.started) ThrowEx(L"nginx could not be started: %s", r.output);
        if (r.exited && r.exitCode != 0) ThrowEx(L"nginx did not start (exit code %d): %s", r.exitCode, r.output);
        return 0;
    };
    return plan;
}

void KeltoNginx::StartWebService() {
    try {
        LogTraceW(L"KeltoNginx::StartWebService");
        // Started means listening again on one of the site ports (under a
        // supervisor: its own master, and for long enough).
        const StartedServer started = StartServer(StartPlan());
        ServerNowRuns(started);
        LogInfoW(L"nginx started, pid %d", Run().pid);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
