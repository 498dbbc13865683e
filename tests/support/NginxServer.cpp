/*
 * Drives a real nginx kept in one root folder. Layout creates the installed tree. Conf and Expand
 * build configuration text. Start writes the files once ports are chosen and launches nginx
 * through StartServer. Stop, Pid and ConfigAccepted all use the same pid file and conf path below
 * the root. The destructor stops the server unless Release was called.
 */
#include "support/NginxServer.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Spawn.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A "/" is appended unless folder already ends in one or is empty, so "a/b" and "a/b/" both give
// "a/b/".
NginxServer::NginxServer(const std::string& folder) : root_(folder + "/") {
    if (folder.empty() || folder.back() == '/') root_ = folder;
}

NginxServer::~NginxServer() {
    if (!released_) Stop();
}

void NginxServer::Layout() {
    for (const char* d : {"conf", "html", "logs", "temp"}) fs::create_directories(root_ + d);
    // The workers run as an unprivileged user when started as root: they must
    // reach the site folder (the folders above the root are the caller's).
    for (const std::string& d : {root_, root_ + "html"}) chmod(d.c_str(), 0755);
    if (!fs::exists(root_ + "nginx")) CopyFileForTest("/usr/sbin/nginx", root_ + "nginx");
    if (!fs::exists(root_ + "html/index.html")) WriteFileForTest(root_ + "html/index.html", "plain site\n");
}

std::string NginxServer::Conf(const std::string& servers) const {
    return "worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n    access_log logs/access.log;\n    default_type text/plain;\n"
           "    client_body_temp_path temp/body; proxy_temp_path temp/proxy;\n"
           "    fastcgi_temp_path temp/fastcgi; uwsgi_temp_path temp/uwsgi;\n"
           "    scgi_temp_path temp/scgi;\n" +
           servers + "}\n";
}

std::string NginxServer::Expand(const std::string& text) const {
    // @ROOT@ drops root_'s trailing "/", so "/t/nginx/" becomes "/t/nginx". The ports are those of
    // the last start, or zero before any start.
    return ExpandPlaceholders(text, {{"@ROOT@", root_.substr(0, root_.size() - 1)},
                                     {"@HTTP@", std::to_string(ports_.http)},
                                     {"@HTTPS@", std::to_string(ports_.https)},
                                     {"@ALT@", std::to_string(ports_.extra)}});
}

bool NginxServer::Start(const std::map<std::string, std::string>& files, std::string* why, ServerPorts ports) {
    // This is checked before Layout, so a call without nginx.conf creates and writes nothing.
    if (!files.count("conf/nginx.conf")) {
        // The paths are below the root, not below conf/.
        if (why) *why = "no conf/nginx.conf among the files to write (their paths are below the server's root)";
        return false;
    }
    Layout();
    
    ServerStart start{"nginx",
                      [&](const ServerPorts& chosen) {
                          // The files are written from inside this callback, with the ports
                          // StartServer chose. Their placeholders therefore get the ports nginx
                          // actually listens on.
                          ports_ = chosen;
                          WriteFilesBelow(root_, files, [this](const std::string& text) { return Expand(text); });
                      },
                      {root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf"},
                      [this] { return Pid(); },
                      [this] { Stop(); }};
    // On failure the reason is followed by the current nginx.conf and error log.
    if (StartServer(start, ports, &ports_, why)) return true;
    if (why) *why += "\n" + Diagnostics();
    return false;
}

pid_t NginxServer::Pid() const { return PidFromFile(root_ + "logs/nginx.pid"); }

void NginxServer::Stop() {
    // SIGTERM is nginx's fast shutdown; its workers go with the tree.
    StopMasterByPidFile(root_ + "logs/nginx.pid", SIGTERM, 5s, 10s);
}

bool NginxServer::ConfigAccepted(std::string* output) const {
    // Uses the same program, prefix and conf as Start and waits up to 20 seconds. It succeeds only
    // on a normal exit with code 0, and the output is filled either way.
    auto r = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf", "-t"}, 20s);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
}

std::string NginxServer::Diagnostics() const {
    return "--- nginx.conf\n" + ReadFileForTest(root_ + "conf/nginx.conf") + "--- error.log\n" +
           ReadFileForTest(root_ + "logs/error.log");
}

}  // namespace testsupport
