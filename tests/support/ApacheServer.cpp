/*
 * Runs a real httpd from a folder of its own: Layout fills in the installed tree from the system's
 * Apache, and Start writes the given files and hands the launch, the pid lookup and the stop to
 * StartServer. The file writer runs only once the ports are chosen, so @HTTP@ and @HTTPS@ expand
 * to the ports actually used. Stop goes by the pid file each time and removes the file once no
 * process runs under it. ConfigAccepted and Diagnostics read what is on disk.
 */
#include "support/ApacheServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Spawn.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ApacheServer::ApacheServer(const std::string& folder) : root_(folder + "/") {
    // An empty folder or one ending in / is kept as it is; otherwise a / is added, so "x" becomes
    // "x/".
    if (folder.empty() || folder.back() == '/') root_ = folder;
}

ApacheServer::~ApacheServer() {
    if (!released_) Stop();
}

void ApacheServer::Layout() {
    // Existing folders and files are left alone, so Layout can run in set-up and again inside
    // Start.
    for (const char* d : {"bin", "conf", "conf/extra", "htdocs", "logs"}) fs::create_directories(root_ + d);
    // The workers run as www-data when started as root: they must reach the
    // site folder.
    for (const std::string& d : {root_, root_ + "htdocs"}) chmod(d.c_str(), 0755);
    if (!fs::exists(root_ + "bin/httpd")) CopyFileForTest("/usr/sbin/apache2", root_ + "bin/httpd");
    if (!fs::is_symlink(root_ + "modules")) fs::create_symlink("/usr/lib/apache2/modules", root_ + "modules");
    if (!fs::exists(root_ + "htdocs/index.html")) WriteFileForTest(root_ + "htdocs/index.html", "plain site\n");
}

std::string ApacheServer::Expand(const std::string& text) const {
    // @ROOT@ drops the trailing /, so configuration text can write @ROOT@/logs.
    return ExpandPlaceholders(text, {{"@ROOT@", root_.substr(0, root_.size() - 1)},
                                     {"@HTTP@", std::to_string(ports_.http)},
                                     {"@HTTPS@", std::to_string(ports_.https)}});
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
    // Only a root process switches the workers to www-data.
    if (geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    return conf;
}

bool ApacheServer::Start(const std::map<std::string, std::string>& files, std::string* why, ServerPorts ports) {
    if (!files.count("conf/httpd.conf")) {
        // The paths are below the root, not below conf/.
        if (why) *why = "no conf/httpd.conf among the files to write (their paths are below the server's root)";
        return false;
    }
    Layout();
    // -1 asks StartServer for no third port, whatever the caller passed.
    ports.extra = -1;  // no third port
    ServerStart start{"httpd",
                      [&](const ServerPorts& chosen) {
                          // ports_ must be set before the files are written, because Expand reads
                          // it.
                          ports_ = chosen;
                          WriteFilesBelow(root_, files, [this](const std::string& text) { return Expand(text); });
                      },
                      {root_ + "bin/httpd", "-d", root_, "-f", "conf/httpd.conf", "-k", "start"},
                      [this] { return Pid(); },
                      [this] { Stop(); }};
    if (StartServer(start, ports, &ports_, why)) return true;
    // The configuration files and the error log are added to the reason.
    if (why) *why += "\n" + Diagnostics();
    return false;
}

pid_t ApacheServer::Pid() const { return PidFromFile(root_ + "logs/httpd.pid"); }

void ApacheServer::Stop() {
    StopMasterByPidFile(root_ + "logs/httpd.pid", SIGTERM, 10s, 15s);
    // A pid file left by a killed master would name a stranger later.
    if (!ProcessRuns(Pid())) {
        std::error_code ec;
        fs::remove(root_ + "logs/httpd.pid", ec);
    }
}

bool ApacheServer::ConfigAccepted(std::string* output) const {
    auto r = platform::RunCommand({root_ + "bin/httpd", "-d", root_, "-f", "conf/httpd.conf", "-t"}, 20s);
    if (output) *output = r.output;
    // A run that times out or ends by a signal counts as not accepted, as does any non-zero exit.
    return r.exited && r.exitCode == 0;
}

std::string ApacheServer::Diagnostics() const {
    std::string out;
    std::error_code ec;
    // The error_code keeps a missing conf folder from throwing; no configuration files are then
    // listed.
    for (const auto& e : fs::recursive_directory_iterator(root_ + "conf", ec)) {
        if (e.is_regular_file()) out += "--- " + e.path().string() + "\n" + ReadFileForTest(e.path().string());
    }
    return out + "--- error_log\n" + ReadFileForTest(root_ + "logs/error_log");
}

}  // namespace testsupport
