// The Apache configurator's steps around the configuration edit: the
// certificate files, the backup, the configuration test and restarting the
// server.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/ExceptionEx.h"
#include "common/AtomicFile.h"
#include "common/FileIo.h"
#include "common/XmlDocument.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/ConfigCommit.h"
#include "deploy/PathInside.h"
#include "deploy/ServerLaunch.h"
#include "deploy/ServerControl.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerStop.h"
#include "deploy/ServerWait.h"
#include "deploy/apache/ApacheStartForm.h"
#include "deploy/apache/KeltoApache.h"
#include "platform/TrustedProgram.h"

namespace {

constexpr const char* kEnvProgram = "/usr/bin/env";

// Runs an httpd command of ours, judged first as a start form would be: the
// program, the environment it is given and the directives of its -C and -c
// must load nothing another user could have placed.
ServerCommandOutcome RunHttpd(const std::vector<std::string>& argv, const std::string& workDir, int waitMs) {
    platform::UserLaunch command;
    command.uid = ::geteuid();
    command.gid = ::getegid();
    command.workDir = workDir;
    auto word = argv.begin();
    if (word != argv.end() && *word == kEnvProgram) {
        for (++word; word != argv.end() && (*word == "-i" || word->find('=') != std::string::npos); ++word) {
            if (*word != "-i") command.environment.push_back(*word);
        }
    }
    command.argv.assign(word, argv.end());
    command.program = command.argv.empty() ? std::string() : command.argv.front();
    std::string why;
    const ApacheStartForm form;
    if (command.program.empty() || command.program.front() != '/' || !IsLaunchTrusted(command, {}, &why, &form)) {
        ServerCommandOutcome refused;
        refused.output = "refusing to run " + (command.program.empty() ? std::string("httpd") : command.program) +
                         ": " + (why.empty() ? std::string("no program named") : why);
        LogError("KeltoApache, %s", refused.output);
        return refused;
    }
    return RunServerProgram(argv, workDir, std::chrono::milliseconds(waitMs));
}

// The names ${NAME} stands for in a configuration file.
void AddReferencedNames(const std::string& text, std::set<std::string>& names) {
    for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
        const std::size_t close = text.find_first_of("}\n", at + 2);
        if (close != std::string::npos && text[close] == '}' && close > at + 2)
            names.insert(text.substr(at + 2, close - at - 2));
    }
}

// A master that ran in the foreground was held there by whatever started it;
// started again by us it must detach, or the start would never return.
std::vector<std::string> Detached(std::vector<std::string> argv) {
    static const std::set<std::string> kForeground{"FOREGROUND", "NO_DETACH", "ONE_PROCESS"};
    for (auto it = argv.begin(); it != argv.end() && it + 1 != argv.end();) {
        if (*it == "-D" && kForeground.count(*(it + 1)) != 0) it = argv.erase(it, it + 2);
        else ++it;
    }
    return argv;
}

}  // namespace

std::vector<std::string> KeltoApache::HttpdCommand(const std::vector<std::string>& extra, HttpdUse use) const {
    // As the master was started: its environment (Debian's envvars), its
    // root and file, and its defines. Of the environment only what httpd
    // needs to read its files: the search path, the locale, the package's
    // APACHE_* and what the configuration names; never a variable that makes
    // it load code, which would run with our rights.
    std::set<std::string> named;
    if (use == HttpdUse::Configuration && !serverEnv.empty()) {
        try {
            // An undo tests the restored files before they were read here.
            const ApacheConfTree read =
                confLoaded ? ApacheConfTree{} : LoadApacheConfTree(Run().webRoot, MainConf(), {}, serverEnv);
            for (const ApacheConfFile& f : (confLoaded ? conf : read).files) {
                AddReferencedNames(f.asRead.Bytes(), named);
            }
        } catch (const std::exception& e) {
            LogWarnW(L"KeltoApache, the configuration's variables cannot be read: %s", GetExceptionText(e));
        }
    }
    auto needed = [&](const std::string& name) {
        if (IsLoaderVariable(name)) return false;
        return name == "PATH" || name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.rfind("LC_", 0) == 0 ||
               name.rfind("APACHE_", 0) == 0 || named.count(name) != 0;
    };
    std::vector<std::string> argv;
    if (!serverEnv.empty()) {
        argv = {kEnvProgram, "-i"};
        for (const auto& [name, value] : serverEnv) {
            if (needed(name)) argv.push_back(name + "=" + value);
        }
    }
    argv.insert(argv.end(), {WideToUtf8(Run().exePath), "-d", WideToUtf8(Run().webRoot), "-f", WideToUtf8(MainConf())});
    // A question about the program itself (-v, -l) reads no configuration.
    if (use == HttpdUse::Configuration) {
        const std::vector<std::string>& defines = master.commandLine.confOptions;
        argv.insert(argv.end(), defines.begin(), defines.end());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

std::vector<std::string> KeltoApache::BuiltInModules() const {
    // What `httpd -l` lists ("  mod_so.c"): an <IfModule> of a module built
    // into the program holds without a LoadModule line.
    std::vector<std::string> names;
    if (Run().exePath.empty()) return names;
    const ServerCommandOutcome r =
        RunHttpd(HttpdCommand({"-l"}, HttpdUse::Program), WideToUtf8(Run().webRoot), kStartWaitMs);
    if (!r.exited || r.exitCode != 0) return names;
    std::size_t at = 0;
    while (at < r.output.size()) {
        std::size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(at, end - at);
        at = end + 1;
        const std::size_t b = line.find_first_not_of(" \t");
        const std::size_t e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos) continue;
        line = line.substr(b, e + 1 - b);
        if (line.size() > 2 && line.compare(line.size() - 2, 2, ".c") == 0) names.push_back(ApacheModuleName(line));
    }
    return names;
}

std::wstring KeltoApache::ProgramVersion() const {
    if (Run().exePath.empty()) return L"";
    // "Server version: Apache/2.4.62 (Debian)": the numbers after the slash.
    // The program runs only when it passes the trusted-program check.
    const ServerCommandOutcome r =
        RunHttpd(HttpdCommand({"-v"}, HttpdUse::Program), WideToUtf8(Run().webRoot), kStartWaitMs);
    if (!r.exited || r.exitCode != 0) return L"";
    const std::size_t line = r.output.find("Server version:");
    const std::size_t slash = line == std::string::npos ? line : r.output.find('/', line);
    if (slash == std::string::npos) return L"";
    std::string version;
    for (std::size_t i = slash + 1; i < r.output.size() && version.size() < 32; ++i) {
        const char c = r.output[i];
        if ((c < '0' || c > '9') && c != '.') break;
        version += c;
    }
    if (version.empty() || version.front() == '.') return L"";
    return Utf8ToWide(version);
}

ServerStartPlan KeltoApache::StartPlan() const {
    ServerStartPlan plan;
    plan.server = L"httpd";
    plan.supervisor = supervisor;
    plan.listen = {{Run().httpPort}, ListenOn::EveryPort, std::chrono::milliseconds(kStartWaitMs)};
    plan.old = static_cast<std::uint32_t>(Run().pid > 0 ? Run().pid : 0);
    plan.launch = LaunchToStart();
    plan.how = LaunchWait::UntilExit;
    plan.adjust = [](platform::UserLaunch& launch) { launch.argv = Detached(std::move(launch.argv)); };
    plan.formReader = std::make_shared<ApacheStartForm>(WideToUtf8(Run().webRoot));
    // Down with no launch recorded: the program with this root, file and environment.
    plan.fallback = [this]() -> pid_t {
        const ServerCommandOutcome r =
            RunHttpd(Detached(HttpdCommand({"-k", "start"})), WideToUtf8(Run().webRoot), kStartWaitMs);
        if (!r.started) ThrowEx(L"httpd could not be started: %s", r.output);
        if (!r.exited || r.exitCode != 0) ThrowEx(L"httpd did not start (exit code %d): %s", r.exitCode, r.output);
        return 0;
    };
    return plan;
}

void KeltoApache::GetCertificate() {
    try {
        LogTraceW(L"KeltoApache::GetCertificate");
        // The gateway learns the version the program reports, when it does.
        const bool numbered = !apacheVersion.empty() && apacheVersion != L"2.0";
        CheckServerLaunchEarly(StartPlan(), static_cast<pid_t>(Run().pid));
        NoteWildcardServedNames();
        OpenCertificateRequest(WebInfo{L"apache", numbered ? apacheVersion : std::wstring(L"0.0.0.0")},
                               KeyProtection::None);
        // Certificate and chain as separate files, the form Apache reads.
        const std::wstring certDir = CertFolder();
        const CertFiles files(certDir, Run().certName, CertFileForm::SeparateChain);
        crtFilePath = files.CertPath();
        keyFilePath = files.KeyPath();
        chainFilePath = files.ChainPath();
        CheckEditableFiles();
        createdEntries.Watch({crtFilePath, keyFilePath, chainFilePath}, [this] { KeltoBase::GetCertificate(); });
        // Made only now: the folders the run writes to were judged before
        // the gateway was asked, and nothing may appear in them before that.
        // The key is ours alone (the master reads it before it drops its
        // rights).
        createdEntries.CreateFolder(certDir, 0700);
        // The configuration will name these files: one that cannot be written
        // is a failure here, not a server that later refuses to start.
        // A certificate issued without intermediates has no chain file and
        // no chain directive: httpd refuses one naming an empty file.
        const bool chained = Issued().chainPem.find_first_not_of(" \t\r\n") != std::string_view::npos;
        if (!chained) chainFilePath.clear();
        const CertFiles written(certDir, Run().certName,
                                chained ? CertFileForm::SeparateChain : CertFileForm::FullChain);
        WriteCertFiles(written, kServerCertFileLevels, 0);
        createdEntries.NoteWatched();
        issuedCertPem = std::string(Issued().certPem);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoApache::CheckEditableFiles() {
    const std::vector<std::wstring> folders = ConfigFolders();
    for (const std::wstring& path : PlanConfigEdit()) {
        if (!StaysInsideAny(path, folders)) {
            LogErrorW(L"KeltoApache, %s must be edited and leads outside %s", path, Run().webRoot);
            ThrowEx(kTextOutsideTree, path);
        }
    }
}

void KeltoApache::BackupWeb() {
    try {
        LogTraceW(L"KeltoApache::BackupWeb");
        LoadConfig();
        // Every file in force in the server's folders is saved, and every
        // one the edit changes (a file it brings in force included). A file
        // elsewhere that the edit leaves alone needs no copy.
        const std::vector<std::wstring> folders = ConfigFolders();
        BackupFileMap files;
        for (const ApacheConfFile& f : conf.files) {
            if (StaysInsideAny(f.path, folders)) files.emplace(f.path, L"");
        }
        for (const std::wstring& path : PlanConfigEdit()) files.emplace(path, L"");
        BackupWebConfig(files);
        RecordCreatedEntries(createdEntries);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

FileChanges KeltoApache::ChangedFiles() {
    // httpd.conf and the SSL files change together or not at all, and the
    // module links made for them go again when the files cannot be written.
    FileChanges changes;
    // httpd reads every file of a folder it includes, dot files too: the
    // temporaries wait beside the main file, in a folder nothing includes.
    const std::size_t slash = configPath.find_last_of(L'/');
    if (slash != std::wstring::npos) changes.StageIn(configPath.substr(0, slash + 1) + L".vantreo-staging");
    for (ApacheConfFile& f : conf.files) {
        if (f.text == f.asRead || conf.plannedLinks.count(f.path) != 0) continue;
        changes.Add(f.path, f.text.Bytes());
    }
    if (conf.plannedLinks.empty()) return changes;
    const std::vector<std::wstring> folders = ConfigFolders();
    // Recorded before they exist: an interrupted run is undone all the same.
    for (const auto& [link, target] : conf.plannedLinks) {
        if (!EntryStaysInsideAny(link, folders)) ThrowEx(kTextOutsideTree, link);
        createdEntries.Add(link);
        // Relative, as the layout's own tool makes them.
        changes.AddLink(link, "../" + WideToUtf8(target).substr(WideToUtf8(Run().webRoot).size()));
    }
    RecordCreatedEntries(createdEntries);
    return changes;
}

void KeltoApache::ConfigEditsCommitted() {
    // The module links are made by the commit: ours once identified.
    createdEntries.Identify();
    try {
        RecordCreatedEntries(createdEntries);
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoApache, the module links are not recorded as ours; the undo leaves them: %s", GetExceptionText(e));
    }
    // A failed run puts the record from before back with the files.
    try {
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        WriteMadeSections(doc, madeAfter);
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8(doc.GetDocumentText()));
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoApache, the TLS sections this run wrote are not noted as ours; a later run updates them where "
                 L"they stand: %s",
                 GetExceptionText(e));
    }
}

std::optional<std::string> KeltoApache::ConfigTextInForce() {
    try {
        std::string text;
        for (const ApacheConfFile& f : LoadApacheConfTree(Run().webRoot, MainConf(), {}, serverEnv).files) {
            text += f.asRead.Bytes();
        }
        return text;
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoApache, the configuration in force cannot be read: %s", GetExceptionText(e));
        return std::nullopt;
    }
}

UndoOutcome KeltoApache::RestoreWeb() {
    UndoOutcome outcome = UndoOutcome::Undone;
    try {
        outcome = KeltoBase::RestoreWeb();
        if (outcome == UndoOutcome::NothingToUndo) ThrowSucceed();
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        // What the restored configuration names stays: it is in use again.
        std::string inForce;
        try {
            for (const ApacheConfFile& f : LoadApacheConfTree(Run().webRoot, MainConf(), {}, serverEnv).files) {
                inForce += f.asRead.Bytes();
            }
        } catch (const std::exception& e) {
            LogWarnW(L"KeltoApache::RestoreWeb, the restored configuration cannot be read: %s", GetExceptionText(e));
        }
        const std::vector<std::wstring> links =
            CreatedEntries::RemoveRecorded(doc, inForce, ConfigFolders(), L"KeltoApache");
        // The server was restarted while the module links still stood: it
        // starts once more on the tree as it was before the deployment.
        std::wstring output;
        if (!links.empty() && Run().pid > 0) {
            if (!TestWebConfig(output)) ThrowEx(L"the web server refuses the restored configuration: %s", output);
            ApplyConfig();
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
    return outcome;
}

bool KeltoApache::TestWebConfig(std::wstring& output) {
    LogTraceW(L"KeltoApache::TestWebConfig");
    ServerCommandOutcome r = RunHttpd(HttpdCommand({"-t"}), WideToUtf8(Run().webRoot), kStartWaitMs);
    output = Utf8ToWideLenient(r.output);
    return r.exited && r.exitCode == 0;
}

void KeltoApache::StopWebService() {
    try {
        LogTraceW(L"KeltoApache::StopWebService");
        // Found while the master runs, kept for the start that follows.
        supervisor = SupervisorOf(static_cast<pid_t>(Run().pid), supervisor ? supervisor : Run().recordedSupervisor);
        if (Run().pid <= 0 && !supervisor) ThrowSucceed();  // nothing of this server is running
        // What would keep it from starting again is found while it still runs.
        CheckServerLaunch(StartPlan());
        // SIGTERM is httpd's own stop: the master ends its children.
        ServerStopPlan plan;
        plan.server = L"httpd";
        plan.master = static_cast<pid_t>(Run().pid > 0 ? Run().pid : 0);
        plan.deadline = std::chrono::milliseconds(Run().stopWaitMs);
        plan.supervisor = supervisor;
        StopServer(plan);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoApache::StartWebService() {
    try {
        LogTraceW(L"KeltoApache::StartWebService");
        const StartedServer started = StartServer(StartPlan());
        ServerNowRuns(started);
        LogInfoW(L"httpd started, pid %d", Run().pid);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
