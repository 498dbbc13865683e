/*
 * Builds a private Tomcat installation in a test folder out of Debian's tomcat10 files and runs it
 * through its own start and stop scripts. Layout runs only when bin/catalina.sh is absent, so a
 * folder is laid out once; Prepare and Start then pick ports and write conf/server.xml from a
 * template. Start hands port picking, the start script and the JVM lookup to StartServer, while
 * Stop and the destructor shut down whichever JVM JvmPid finds on the recorded ports.
 */
#include "support/TomcatInstance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/NetManager.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDebianHome = "/usr/share/tomcat10";
constexpr const char* kDebianConf = "/usr/share/tomcat10/etc";

// The instance's own scripts: whoever runs them reaches this folder.
std::string Script(const std::string& root, const char* command) {
    // root_ ends in '/' for any non-empty folder, so dropping its last character gives the folder
    // without a trailing slash: root "/tmp/t/" sets CATALINA_HOME="/tmp/t".
    return "#!/bin/sh\n# This test instance, whoever calls.\nCATALINA_HOME=\"" + root.substr(0, root.size() - 1) +
           "\"\nCATALINA_BASE=\"$CATALINA_HOME\"\n"
           "export CATALINA_HOME CATALINA_BASE\nexec \"$CATALINA_HOME/bin/catalina.sh\" " +
           command + " \"$@\"\n";
}

}  // namespace

TomcatInstance::TomcatInstance(const std::string& folder) : root_(folder + "/") {
    // A folder already ending in '/' is kept as it is, so "/tmp/t" and "/tmp/t/" both give root
    // "/tmp/t/".
    if (folder.empty() || folder.back() == '/') root_ = folder;
}

TomcatInstance::~TomcatInstance() { Stop(); }

bool TomcatInstance::Available() {
    return ::access((std::string(kDebianHome) + "/bin/catalina.sh").c_str(), X_OK) == 0;
}

void TomcatInstance::Layout() {
    for (const char* d : {"bin", "lib", "conf", "logs", "temp", "work", "webapps/ROOT"}) {
        fs::create_directories(root_ + d);
    }
    const std::string home = kDebianHome;
    for (const char* f : {"catalina.sh", "setclasspath.sh", "bootstrap.jar", "tomcat-juli.jar"}) {
        // canonical resolves any links in Debian's bin folder, so the real file contents are
        // copied.
        CopyFileForTest(fs::canonical(home + "/bin/" + f).string(), root_ + "bin/" + f);
    }
    chmod((root_ + "bin/catalina.sh").c_str(), 0755);
    chmod((root_ + "bin/setclasspath.sh").c_str(), 0755);
    WriteFileForTest(root_ + "bin/startup.sh", Script(root_, "start"));
    WriteFileForTest(root_ + "bin/shutdown.sh", Script(root_, "stop"));
    chmod((root_ + "bin/startup.sh").c_str(), 0755);
    chmod((root_ + "bin/shutdown.sh").c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(home + "/lib")) {
        const std::string name = entry.path().filename().string();
        // Each link points at the resolved target rather than at Debian's own link; only
        // catalina.jar becomes a real copy.
        const fs::path target = fs::canonical(entry.path());
        if (name == "catalina.jar") CopyFileForTest(target.string(), root_ + "lib/" + name);
        else fs::create_symlink(target, root_ + "lib/" + name);
    }
    for (const char* f : {"web.xml", "logging.properties", "catalina.properties", "context.xml", "tomcat-users.xml",
                          "jaspic-providers.xml"}) {
        CopyFileForTest(std::string(kDebianConf) + "/" + f, root_ + "conf/" + f);
    }
    WriteFileForTest(root_ + "webapps/ROOT/index.html", "plain site\n");
}

platform::RunOptions TomcatInstance::ScriptOptions() const {
    platform::RunOptions options;
    options.workDir = root_;
    options.newSession = true;
    return options;
}

std::vector<std::string> TomcatInstance::ScriptCommand(const std::string& name) const {
    // env -i empties the environment, so the scripts see only this fixed PATH and none of the test
    // process's variables.
    return {"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", root_ + "bin/" + name};
}

int TomcatInstance::JvmPid() const {
    // Whichever JVM holds this instance's ports now (a deployment restarts it).
    for (int port : {ports_.extra, ports_.http, ports_.https}) {
        std::uint32_t pid = 0;
        if (port > 0 && CNetManager::GetListeningPortPid(static_cast<unsigned>(port), pid)) return static_cast<int>(pid);
    }
    return 0;
}

void TomcatInstance::WriteServerXml(const std::string& serverXml) {
    // @ROOT@ gets the root without its trailing slash; the expanded text is kept in serverXml_ for
    // ServerXml().
    serverXml_ = ExpandPlaceholders(serverXml, {{"@ROOT@", root_.substr(0, root_.size() - 1)},
                                                {"@HTTP@", std::to_string(ports_.http)},
                                                {"@HTTPS@", std::to_string(ports_.https)},
                                                {"@SHUTDOWN@", std::to_string(ports_.extra)}});
    WriteFileForTest(root_ + "conf/server.xml", serverXml_);
}

void TomcatInstance::Prepare(const std::string& serverXml, ServerPorts ports) {
    if (!fs::exists(root_ + "bin/catalina.sh")) Layout();
    ports_ = PickPorts(ports);
    WriteServerXml(serverXml);
}

bool TomcatInstance::Start(const std::string& serverXml, std::string* why, ServerPorts ports) {
    if (!fs::exists(root_ + "bin/catalina.sh")) Layout();
    ServerStart start{"Tomcat",
                      [&](const ServerPorts& chosen) {
                          // Called with each set of ports StartServer tries, so server.xml names
                          // the ports of the current attempt.
                          ports_ = chosen;
                          WriteServerXml(serverXml);
                      },
                      ScriptCommand("startup.sh"),
                      // The JVM is found by its ports, so only once it has bound them.
                      [this] { return static_cast<pid_t>(JvmPid()); },
                      [this] { Stop(); },
                      ScriptOptions(),
                      60s};
    if (StartServer(start, ports, &ports_, why)) return true;
    // Only a non-null why gets the diagnostics appended after StartServer's reason.
    if (why) *why += "\n" + Diagnostics();
    return false;
}

void TomcatInstance::Stop() {
    // JvmPid is evaluated before StopMaster runs, so the wait and kill target the JVM that held
    // the ports when Stop began.
    StopMaster(
        JvmPid(), [this] { platform::RunCommand(ScriptCommand("shutdown.sh"), 60s, ScriptOptions()); }, 15s, 20s);
}

std::string TomcatInstance::Diagnostics() const {
    std::string log = ReadFileForTest(root_ + "logs/catalina.out");
    constexpr std::size_t kTail = 6000;
    // Keeps the last 6000 bytes: a 10000-byte log yields bytes 4000 to 9999.
    if (log.size() > kTail) log = log.substr(log.size() - kTail);
    return "--- server.xml\n" + ReadFileForTest(root_ + "conf/server.xml") + "--- catalina.out\n" + log;
}

}  // namespace testsupport
