// Stopping and starting Tomcat: through its bin/shutdown.sh and
// bin/startup.sh when a JVM runs it, through the service or the process
// otherwise. A stop counts once the old JVM is gone (ended by force when the
// shutdown port cannot do it), a start once Tomcat answers again on its
// configured site ports.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/PathTool.h"
#include "common/ProcessManager.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/ServerStartJudge.h"
#include "deploy/ServerStop.h"
#include "deploy/ServerWait.h"
#include "deploy/SupervisedUser.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "deploy/tomcat/TomcatAnswers.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Spawn.h"
#include "platform/TrustedProgram.h"

namespace {

std::wstring ServiceNameOf(const std::wstring& exePath) {
    const std::wstring name = exePath.substr(exePath.rfind(L'/') + 1);
    return CPathTool::RemoveExtension(name);
}

std::string Tail(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    constexpr std::size_t kMax = 600;
    return text.size() <= kMax ? text : "..." + text.substr(text.size() - kMax);
}

// File that catalina.sh writes the new JVM's process id into.
std::string PidFilePath() { return WideToUtf8(CPathTool::GetTempFilePath(L"catalina.pid")); }

}  // namespace

void KeltoTomcat::RunControlScript(const std::string& script, std::chrono::milliseconds wait) const {
    const std::string home = WideToUtf8(catalinaHome);
    const std::string path = home + "bin/" + script;
    // Run with our rights: only when no other user could have placed or
    // changed the script or the catalina.sh it hands over to.
    // catalina.sh sources setenv.sh of the base, else of the home, and the
    // JVM it starts reads the base's configuration and webapps.
    std::string base = WideToUtf8(Run().webRoot);
    for (const std::string& program :
         {path, home + "bin/catalina.sh", base + "bin/setenv.sh", home + "bin/setenv.sh"}) {
        std::string why;
        if (::access(program.c_str(), F_OK) == 0 && !platform::IsTrustedProgram(program, geteuid(), &why)) {
            LogErrorW(L"KeltoTomcat, refusing to run %s: %s", program, why);
            ThrowEx(L"refusing to run %s: %s", program, why);
        }
    }
    for (const std::string& folder : {home, base}) {
        std::string why;
        if (!platform::IsTrustedFolder(folder, geteuid(), &why)) {
            LogErrorW(L"KeltoTomcat, refusing to run Tomcat's scripts for %s: %s", folder, why);
            ThrowEx(L"refusing to run Tomcat's scripts with our rights for %s: %s", folder, why);
        }
    }
    if (base.size() > 1) base.pop_back();
    std::string homeNoSlash = home;
    if (homeNoSlash.size() > 1) homeNoSlash.pop_back();
    // A clean environment: the instance's folders, the JVM that ran it, and
    // where catalina.sh records the new JVM.
    std::vector<std::string> argv{"/usr/bin/env", "-i",
                                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "CATALINA_HOME=" + homeNoSlash, "CATALINA_BASE=" + base};
    // The JVM that ran the server had a locale; without one the next JVM
    // reads file names as ASCII and cannot open a path with é or 中.
    if (scriptLocale.empty()) argv.push_back("LANG=C.UTF-8");
    argv.insert(argv.end(), scriptLocale.begin(), scriptLocale.end());
    // catalina.sh stop refuses to run when the file it is given is missing.
    if (script == "startup.sh") argv.push_back("CATALINA_PID=" + PidFilePath());
    const std::string java = WideToUtf8(Run().exePath);
    const std::string::size_type bin = java.rfind("/bin/java");
    if (bin != std::string::npos && bin > 0) argv.push_back("JAVA_HOME=" + java.substr(0, bin));
    argv.push_back(path);
    platform::RunOptions options;
    options.workDir = WideToUtf8(Run().webRoot);
    options.newSession = true;
    options.outputLimit = 65536;
    const platform::CommandResult r = platform::RunCommand(argv, wait, options);
    if (!r.started) {
        FailUndefined(L"KeltoTomcat::RunControlScript", L"cannot run " + Utf8ToWideLenient(path) + L": errno " + std::to_wstring(r.error));
    }
    if (!r.exited || r.exitCode != 0) {
        ThrowEx(L"%s failed (exit code %d): %s", script, r.exitCode, Tail(r.output));
    }
}

std::optional<platform::UserLaunch> KeltoTomcat::JvmLaunch() const {
    if (supervisor || !useBatScripts) return std::nullopt;
    return LaunchToStart();
}

std::vector<ServerReader> KeltoTomcat::JvmReaders() const {
    if (Run().pid > 0) {
        std::vector<ServerReader> readers = ProcessReaders(static_cast<pid_t>(Run().pid));
        if (!readers.empty()) return readers;
    }
    // Down: how it ran last and, under a supervisor, how that would run it
    // now (its run script or unit may have changed since); both must read.
    std::vector<ServerReader> readers;
    if (const std::optional<platform::UserLaunch> launch = LaunchToStart()) readers.push_back(ReaderOf(*launch));
    if (supervisor) {
        if (const std::optional<ServerReader> user = SupervisedUser(*supervisor)) readers.push_back(*user);
        else if (readers.empty()) LogWarnW(L"KeltoTomcat, the user %s runs Tomcat as is not known", supervisor->Describe());
        return readers;
    }
    if (!readers.empty()) return readers;
    // Started again by its scripts, or its program, as we run.
    if (useBatScripts || !Run().isService) return {ServerReader{::geteuid(), ::getegid(), {}}};
    return {};
}

ServerStartPlan KeltoTomcat::StartPlan() const {
    ServerStartPlan plan;
    plan.server = L"Tomcat";
    plan.supervisor = supervisor;
    plan.old = Run().pid > 0 ? static_cast<std::uint32_t>(Run().pid) : 0;
    // The site ports that server.xml on disk configures.
    std::vector<int> ports;
    CXmlDocument doc;
    if (doc.LoadFile(serverXmlPath)) {
        try {
            for (int port : TomcatConnectorPorts(doc)) {
                if ((port == Run().httpPort || port == Run().httpsPort) &&
                    std::find(ports.begin(), ports.end(), port) == ports.end()) {
                    ports.push_back(port);
                }
            }
        } catch (const std::exception&) {
        }
    }
    if (ports.empty()) ports.push_back(Run().httpPort);
    plan.listen = {ports, ListenOn::EveryPort, std::chrono::milliseconds(kStartWaitMs)};
    plan.launch = JvmLaunch();
    plan.how = LaunchWait::LeaveRunning;
    plan.rootFolders = {WideToUtf8(catalinaHome), WideToUtf8(Run().webRoot)};
    // The JVM reads server.xml and the keystore it names as its own user.
    plan.mustRead = {WideToUtf8(serverXmlPath)};
    for (const CertFile& f : keystoreFiles) plan.mustRead.push_back(WideToUtf8(f.path));
    // Started by its service manager: the service's main process counts.
    if (Run().isService && !useBatScripts && !plan.launch) {
        plan.alsoOurs = [](pid_t pid) { return CProcessManager::IsServiceProcess(static_cast<std::uint32_t>(pid)); };
    }
    plan.fallback = [this]() -> pid_t {
        if (useBatScripts) {
            const std::string pidFile = PidFilePath();
            std::error_code ec;
            std::filesystem::remove(pidFile, ec);
            RunControlScript("startup.sh", std::chrono::milliseconds(kScriptWaitMs));
            std::string text;
            pid_t started = 0;
            if (ReadFileBytes(pidFile, text, 64)) started = static_cast<pid_t>(std::strtoul(text.c_str(), nullptr, 10));
            std::filesystem::remove(pidFile, ec);
            return started;
        }
        if (Run().isService) {
            std::unique_ptr<platform::ServiceManager> manager = platform::OpenServiceManager();
            if (!manager || manager->Start(WideToUtf8(ServiceNameOf(Run().exePath))) != 0)
                FailUndefined(L"KeltoTomcat::StartWebService",
                              L"the service " + ServiceNameOf(Run().exePath) + L" did not start");
            return 0;
        }
        int error = 0;
        if (!platform::StartDetached({WideToUtf8(Run().exePath)}, WideToUtf8(Run().webRoot + L"bin/"), &error)) {
            FailUndefined(L"KeltoTomcat::StartWebService",
                          L"cannot start " + Run().exePath + L": errno " + std::to_wstring(error));
        }
        return 0;
    };
    return plan;
}

void KeltoTomcat::StopWebService() {
    try {
        LogTraceW(L"KeltoTomcat::StopWebService");
        const pid_t old = Run().pid > 0 ? static_cast<pid_t>(Run().pid) : 0;
        // Asked again: after a restart the JVM is another process.
        supervisor = SupervisorOf(old, supervisor);
        // What would keep it from starting again is found while it still runs.
        CheckServerLaunch(StartPlan());
        const bool launched = JvmLaunch().has_value();
        if (!supervisor && !launched && !useBatScripts && Run().isService) {
            CProcessManager::StopService(ServiceNameOf(Run().exePath), 10000);
            ThrowSucceed();
        }
        // A JVM takes its time: stopWaitMs for it to end after the request
        // (SIGTERM runs its shutdown hook), as long again for ending it.
        ServerStopPlan plan;
        plan.server = L"Tomcat";
        plan.master = old;
        plan.deadline = std::chrono::milliseconds(2 * Run().stopWaitMs);
        plan.supervisor = supervisor;
        // Started from a JVM's own command line, no script of the instance
        // runs with our rights; SIGTERM is the request then.
        if (!launched && useBatScripts) {
            plan.request = [this](std::chrono::milliseconds wait) {
                try {
                    RunControlScript("shutdown.sh", wait);
                    return true;
                } catch (const std::exception& e) {
                    // A Server without a shutdown port, for one: the JVM is ended.
                    LogWarnW(L"KeltoTomcat, %s", GetExceptionText(e));
                    return false;
                }
            };
        }
        StopServer(plan);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoTomcat::StartWebService() {
    try {
        LogTraceW(L"KeltoTomcat::StartWebService");
        const auto since = std::chrono::steady_clock::now();
        const StartedServer started = StartServer(StartPlan(), [this](pid_t pid) {
            // Whatever did start is what the next stop must end.
            ServerNowRuns(static_cast<int>(pid));
            LogErrorW(L"KeltoTomcat, Tomcat did not come back (see %slogs/catalina.out)", Run().webRoot);
        });
        ServerNowRuns(started);
        // Its ports were bound before it deployed its applications: it is up
        // once it answers, within the same bound as its start.
        int silent = 0;
        if (!WaitUntilTomcatAnswers(
                started.ports, since + std::chrono::milliseconds(kStartWaitMs), kServedHandshakeMs,
                [&started] { return platform::IsSameProcess(started.server); }, &silent)) {
            LogErrorW(L"KeltoTomcat, Tomcat listens on port %d but does not answer (see %slogs/catalina.out)", silent,
                      Run().webRoot);
            ThrowEx(L"Tomcat listens on port %d but did not answer within %d seconds", silent, kStartWaitMs / 1000);
        }
        LogInfoW(L"Tomcat started, pid %d", Run().pid);
        // Tomcat makes a new Host's folder as it starts it.
        RecordIdentifiedEntries();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
