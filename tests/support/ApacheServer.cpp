#include "support/ApacheServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ApacheServer::ApacheServer(const std::string& folder) : root_(folder + "/") {
    for (const char* d : {"bin", "conf", "conf/extra", "htdocs", "logs"}) fs::create_directories(root_ + d);
    // The workers run as www-data when the tests run as root: they must reach
    // the site folders.
    chmod(fs::path(folder).parent_path().c_str(), 0755);
    chmod(folder.c_str(), 0755);
    chmod((root_ + "htdocs").c_str(), 0755);
    CopyFileForTest("/usr/sbin/apache2", root_ + "bin/httpd");
    fs::create_symlink("/usr/lib/apache2/modules", root_ + "modules");
    WriteFileForTest(root_ + "htdocs/index.html", "plain site\n");
}

ApacheServer::~ApacheServer() { Stop(); }

std::string ApacheServer::Expand(const std::string& text) const {
    std::string root = root_;
    root.pop_back();
    return ReplaceAll(ReplaceAll(ReplaceAll(text, "@ROOT@", root), "@HTTP@", std::to_string(httpPort_)), "@HTTPS@",
                      std::to_string(httpsPort_));
}

std::string ApacheServer::BaseConf() const {
    std::string conf =
        "ServerRoot \"@ROOT@\"\n"
        "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
        "LoadModule authz_core_module modules/mod_authz_core.so\n"
        "LoadModule mime_module modules/mod_mime.so\n"
        "LoadModule dir_module modules/mod_dir.so\n"
        "LoadModule socache_shmcb_module modules/mod_socache_shmcb.so\n"
        "PidFile logs/httpd.pid\n"
        "DefaultRuntimeDir logs\n"
        "ErrorLog logs/error_log\n"
        "LogLevel warn\n"
        "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
        "TypesConfig /etc/mime.types\n"
        "DirectoryIndex index.html\n";
    if (geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    return conf;
}

bool ApacheServer::Start(const std::map<std::string, std::string>& confFiles) {
    // Another process may take a port between the pick and the bind: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        httpPort_ = FreePort();
        httpsPort_ = FreePort();
        if (httpPort_ == httpsPort_) continue;
        for (const auto& [name, text] : confFiles) WriteFileForTest(root_ + "conf/" + name, Expand(text));
        auto r = platform::RunCommand({root_ + "bin/httpd", "-d", root_, "-f", "conf/httpd.conf", "-k", "start"}, 20s);
        if (r.exited && r.exitCode == 0) {
            for (int i = 0; i < 400 && !LoopbackPortAccepts(httpPort_); ++i) std::this_thread::sleep_for(25ms);
            if (LoopbackPortAccepts(httpPort_)) return true;
        }
        Stop();
    }
    return false;
}

pid_t ApacheServer::Pid() const {
    return static_cast<pid_t>(std::atoi(ReadFileForTest(root_ + "logs/httpd.pid").c_str()));
}

void ApacheServer::Stop() {
    const pid_t pid = Pid();
    if (pid <= 1) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 400 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    // The master leads its own session and group: its children go with it.
    if (kill(pid, 0) == 0) kill(-pid, SIGKILL);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    std::error_code ec;
    fs::remove(root_ + "logs/httpd.pid", ec);
}

bool ApacheServer::ConfigAccepted(std::string* output) const {
    auto r = platform::RunCommand({root_ + "bin/httpd", "-d", root_, "-f", "conf/httpd.conf", "-t"}, 20s);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
}

std::string ApacheServer::Diagnostics() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "conf", ec)) {
        if (e.is_regular_file()) out += "--- " + e.path().string() + "\n" + ReadFileForTest(e.path().string());
    }
    return out + "--- error_log\n" + ReadFileForTest(root_ + "logs/error_log");
}

}  // namespace testsupport
