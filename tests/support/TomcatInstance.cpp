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
#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDebianHome = "/usr/share/tomcat10";
constexpr const char* kDebianConf = "/usr/share/tomcat10/etc";

// The instance's own scripts: whoever runs them reaches this folder.
std::string Script(const std::string& root, const std::string& base, const char* command) {
    return "#!/bin/sh\n# This test instance, whoever calls.\nCATALINA_HOME=\"" + root.substr(0, root.size() - 1) +
           "\"\nCATALINA_BASE=\"" + base.substr(0, base.size() - 1) +
           "\"\n"
           "export CATALINA_HOME CATALINA_BASE\nexec \"$CATALINA_HOME/bin/catalina.sh\" " +
           command + " \"$@\"\n";
}

}  // namespace

TomcatInstance::TomcatInstance(std::string root, std::string base)
    : root_(std::move(root)), base_(base.empty() ? root_ : std::move(base)) {}

TomcatInstance::~TomcatInstance() { Stop(); }

bool TomcatInstance::Available() {
    return ::access((std::string(kDebianHome) + "/bin/catalina.sh").c_str(), X_OK) == 0;
}

void TomcatInstance::Layout() {
    for (const char* d : {"bin", "lib"}) fs::create_directories(root_ + d);
    for (const char* d : {"conf", "logs", "temp", "work", "webapps/ROOT"}) fs::create_directories(base_ + d);
    const std::string home = kDebianHome;
    for (const char* f : {"catalina.sh", "setclasspath.sh", "bootstrap.jar", "tomcat-juli.jar"}) {
        CopyFileForTest(fs::canonical(home + "/bin/" + f).string(), root_ + "bin/" + f);
    }
    chmod((root_ + "bin/catalina.sh").c_str(), 0755);
    chmod((root_ + "bin/setclasspath.sh").c_str(), 0755);
    WriteFileForTest(root_ + "bin/startup.sh", Script(root_, base_, "start"));
    WriteFileForTest(root_ + "bin/shutdown.sh", Script(root_, base_, "stop"));
    chmod((root_ + "bin/startup.sh").c_str(), 0755);
    chmod((root_ + "bin/shutdown.sh").c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(home + "/lib")) {
        const std::string name = entry.path().filename().string();
        const fs::path target = fs::canonical(entry.path());
        if (name == "catalina.jar") CopyFileForTest(target.string(), root_ + "lib/" + name);
        else fs::create_symlink(target, root_ + "lib/" + name);
    }
    for (const char* f : {"web.xml", "logging.properties", "catalina.properties", "context.xml", "tomcat-users.xml",
                          "jaspic-providers.xml"}) {
        CopyFileForTest(std::string(kDebianConf) + "/" + f, base_ + "conf/" + f);
    }
    WriteFileForTest(base_ + "webapps/ROOT/index.html", "plain site\n");
}

bool TomcatInstance::RunScript(const std::string& name, std::string* output) {
    platform::RunOptions options;
    options.workDir = root_;
    options.newSession = true;
    auto r = platform::RunCommand({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", root_ + "bin/" + name},
                                  60s, options);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
}

int TomcatInstance::JvmPid() const {
    // Whichever JVM holds this instance's ports now (a deployment restarts it).
    for (int port : {shutdownPort_, httpPort_, httpsPort_}) {
        std::uint32_t pid = 0;
        if (port > 0 && CNetManager::GetListeningPortPid(static_cast<unsigned>(port), pid)) return static_cast<int>(pid);
    }
    return 0;
}

void TomcatInstance::Prepare(const std::string& serverXml) {
    if (!fs::exists(root_ + "bin/catalina.sh")) Layout();
    do {
        httpPort_ = FreePort();
        httpsPort_ = FreePort();
        shutdownPort_ = FreePort();
    } while (httpPort_ == httpsPort_ || httpPort_ == shutdownPort_ || httpsPort_ == shutdownPort_);
    serverXml_ = ReplaceAll(ReplaceAll(ReplaceAll(serverXml, "@HTTP@", std::to_string(httpPort_)), "@HTTPS@",
                                       std::to_string(httpsPort_)),
                            "@SHUTDOWN@", std::to_string(shutdownPort_));
    WriteFileForTest(base_ + "conf/server.xml", serverXml_);
}

bool TomcatInstance::Start(const std::string& serverXml, std::string* why) {
    // Another process may take a port between the pick and the bind: try again.
    std::string reason;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Prepare(serverXml);
        std::string output;
        if (!RunScript("startup.sh", &output)) {
            reason = "startup.sh failed: " + output;
            continue;
        }
        for (int i = 0; i < 1200 && !HttpPortAccepts(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        if (HttpPortAccepts()) return true;
        reason = "Tomcat did not listen on port " + std::to_string(httpPort_);
        Stop();
    }
    if (why) *why = reason + "\n" + Logs();
    return false;
}

void TomcatInstance::Stop() {
    const pid_t pid = JvmPid();
    if (pid <= 1 || kill(pid, 0) != 0) return;
    RunScript("shutdown.sh", nullptr);
    for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
}

bool TomcatInstance::HttpPortAccepts() const { return LoopbackPortAccepts(httpPort_, httpAddress_); }

std::string TomcatInstance::Logs() const {
    std::string log = ReadFileForTest(base_ + "logs/catalina.out");
    constexpr std::size_t kTail = 6000;
    return log.size() <= kTail ? log : log.substr(log.size() - kTail);
}

}  // namespace testsupport
