// The Apache configurator's steps around the configuration edit: the
// certificate files, the backup, the configuration test and restarting the
// server.
#include <unistd.h>

#include <chrono>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/Process.h"
#include "deploy/CertFiles.h"
#include "deploy/ConfigCommit.h"
#include "deploy/PathInside.h"
#include "deploy/ServerControl.h"
#include "deploy/ServerWait.h"
#include "deploy/apache/KeltoApache.h"

namespace {

ServerCommandOutcome RunHttpd(const std::vector<std::string>& argv, const std::string& workDir, int waitMs) {
    return RunServerProgram(argv, workDir, std::chrono::milliseconds(waitMs));
}

}  // namespace

std::vector<std::string> KeltoApache::HttpdCommand(const std::vector<std::string>& extra) const {
    const std::string root = WideToUtf8(webRoot);
    std::vector<std::string> argv{WideToUtf8(exePath), "-d", root, "-f", "conf/httpd.conf"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

std::vector<std::string> KeltoApache::BuiltInModules() const {
    // What `httpd -l` lists ("  mod_so.c"): an <IfModule> of a module built
    // into the program holds without a LoadModule line.
    std::vector<std::string> names;
    if (exePath.empty()) return names;
    const ServerCommandOutcome r = RunHttpd(HttpdCommand({"-l"}), WideToUtf8(webRoot), kStartWaitMs);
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
    if (exePath.empty()) return L"";
    // "Server version: Apache/2.4.62 (Debian)": the numbers after the slash.
    // The program runs only when it passes the trusted-program check.
    const ServerCommandOutcome r = RunHttpd(HttpdCommand({"-v"}), WideToUtf8(webRoot), kStartWaitMs);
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

void KeltoApache::MakeUniqueCertName() {
    // Certificate files a site already names are never overwritten.
    certName = UniqueCertName(certName, certLinesInUse);
}

void KeltoApache::GetCertificate() {
    try {
        LogTraceW(L"KeltoApache::GetCertificate");
        keyPassPhrase.clear();
        ConstructSelSiteInfo();
        // The gateway learns the version the program reports, when it does.
        const bool numbered = !apacheVersion.empty() && apacheVersion != L"2.0";
        SetWebInfo(WebInfo{L"apache", numbered ? apacheVersion : std::wstring(L"0.0.0.0")});
        MakeUniqueCertName();
        // Certificate and chain as separate files, the form Apache reads.
        const CertFiles files(webRoot + kServerCertFolder, certName, CertFileForm::SeparateChain);
        crtFilePath = files.CertPath();
        keyFilePath = files.KeyPath();
        chainFilePath = files.ChainPath();
        CheckEditableFiles();
        SetCertParam(CertParam{keyPassPhrase, certName, certType});
        KeltoBase::GetCertificate();
        // The configuration will name these files: one that cannot be written
        // is a failure here, not a server that later refuses to start. The
        // key is ours alone (the master reads it before it drops its rights).
        // A certificate issued without intermediates has no chain file and
        // no chain directive: httpd refuses one naming an empty file.
        const bool chained = Issued().chainPem.find_first_not_of(" \t\r\n") != std::string_view::npos;
        if (!chained) chainFilePath.clear();
        const CertFiles written(webRoot + kServerCertFolder, certName,
                                chained ? CertFileForm::SeparateChain : CertFileForm::FullChain);
        written.Write(Issued(), kServerCertFileLevels, 0);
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
            LogErrorW(L"KeltoApache, %s must be edited and leads outside %s", path, webRoot);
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
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoApache::CommitConfig() {
    // httpd.conf and the SSL files change together or not at all.
    ConfigCommit commit(ConfigFolders());
    // httpd reads every file of a folder it includes, dot files too: the
    // temporaries wait beside the main file, in a folder nothing includes.
    const std::size_t slash = configPath.find_last_of(L'/');
    if (slash != std::wstring::npos) commit.StageIn(configPath.substr(0, slash + 1) + L".vantreo-staging");
    for (ApacheConfFile& f : conf.files) {
        if (f.text == f.asRead) continue;
        commit.Add(f.path, f.text.Bytes());
    }
    commit.Commit();
}

bool KeltoApache::TestWebConfig(std::wstring& output) {
    LogTraceW(L"KeltoApache::TestWebConfig");
    ServerCommandOutcome r = RunHttpd(HttpdCommand({"-t"}), WideToUtf8(webRoot), kStartWaitMs);
    output = Utf8ToWideLenient(r.output);
    return r.exited && r.exitCode == 0;
}

void KeltoApache::ApplyConfig() {
    try {
        LogTraceW(L"KeltoApache::ApplyConfig");
        if (isService && pid > 0) {
            // The supervisor keeps the master; httpd reloads in place.
            ServerCommandOutcome r = RunHttpd(HttpdCommand({"-k", "restart"}), WideToUtf8(webRoot), kStartWaitMs);
            if (!r.exited || r.exitCode != 0) ThrowEx(L"httpd -k restart failed (exit code %d): %s", r.exitCode, r.output);
            std::uint32_t listener = 0;
            if (!WaitForListeners({httpPort}, 0, std::chrono::milliseconds(kStartWaitMs), listener)) {
                ThrowEx(L"httpd did not come back: nothing listens on port %d", httpPort);
            }
            pid = static_cast<int>(listener);
            ThrowSucceed();
        }
        StopWebService();
        StartWebService();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoApache::StopWebService() {
    try {
        LogTraceW(L"KeltoApache::StopWebService");
        if (pid <= 0) ThrowSucceed();  // nothing of this server is running
        // httpd's own stop first: the master ends its children; what is left
        // after half the wait is ended from outside.
        const std::chrono::milliseconds wait(stopWaitMs);
        const auto logSignal = [](pid_t target, int sig) { LogInfoW(L"httpd stop: signal %d to pid %d", sig, target); };
        if (!platform::StopProcessTree(static_cast<pid_t>(pid), wait / 2, wait, logSignal)) ThrowEx(L"stop process timeout");
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoApache::StartWebService() {
    try {
        LogTraceW(L"KeltoApache::StartWebService");
        const std::uint32_t old = static_cast<std::uint32_t>(pid > 0 ? pid : 0);
        ServerCommandOutcome r = RunHttpd(HttpdCommand({"-k", "start"}), WideToUtf8(webRoot), kStartWaitMs);
        if (!r.started) ThrowEx(L"httpd could not be started: %s", r.output);
        if (!r.exited || r.exitCode != 0) ThrowEx(L"httpd did not start (exit code %d): %s", r.exitCode, r.output);
        // Started means a new master listening again on the HTTP port.
        std::uint32_t listener = 0;
        if (!WaitForListeners({httpPort}, old, std::chrono::milliseconds(kStartWaitMs), listener)) {
            ThrowEx(L"httpd did not come back: nothing listens on port %d", httpPort);
        }
        pid = static_cast<int>(listener);
        LogInfoW(L"httpd started, pid %d", pid);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
