#include "support/TestGatewaySite.h"

#include "support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// nginx's workers run as an unprivileged user when the tests run as root.
// Folders above the site are opened up only inside our own temporary folder.
void MakeReadable(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<fs::path> chain;
    for (fs::path p = root; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        chain.push_back(p);
        if (p.filename().string().rfind("vantreo-gw.", 0) == 0) {
            for (const auto& dir : chain) chmod(dir.c_str(), 0755);
            break;
        }
    }
    chmod(root.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

}  // namespace

GatewayTempDir::GatewayTempDir() {
    std::string pattern = "/tmp/vantreo-gw.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

GatewayTempDir::~GatewayTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestGatewaySite::TestGatewaySite(const std::string& siteRoot) {
    MakeReadable(siteRoot);
    const std::string dir = prefix_.Path();
    std::filesystem::create_directories(dir + "/logs");
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = FreePort();
        std::ostringstream conf;
        conf << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/logs/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n  access_log " << dir << "/logs/access.log;\n"
             << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n"
             << "  default_type text/plain;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    server_name _;\n"
             << "    root " << siteRoot << ";\n  }\n}\n";
        WriteFileForTest(dir + "/nginx.conf", conf.str());
        const std::string prefixArg = dir + "/";
        const std::string confArg = dir + "/nginx.conf";
        const std::string errArg = dir + "/logs/error.log";
        std::vector<const char*> args = {"/usr/sbin/nginx", "-p", prefixArg.c_str(), "-c",
                                         confArg.c_str(),   "-e", errArg.c_str(),    nullptr};
        pid_t pid;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, const_cast<char* const*>(args.data()), environ) != 0)
            throw std::runtime_error("cannot start /usr/sbin/nginx");
        for (int i = 0; i < 250; ++i) {
            if (LoopbackPortAccepts(port_)) {
                pid_ = pid;
                break;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // port taken meanwhile: try another
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) throw std::runtime_error("nginx did not come up: " + ErrorLog());
}

TestGatewaySite::~TestGatewaySite() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string TestGatewaySite::ErrorLog() const {
    return ReadFileForTest(prefix_.Path() + "/logs/error.log");
}

GatewayChild SpawnWithOutput(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    GatewayChild child;
    int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    child.out = fds[0];
    return child;
}

std::string ReadRest(GatewayChild& child) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while (child.out >= 0 && (n = read(child.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string ReadLine(GatewayChild& child) {
    std::string line;
    char c;
    while (child.out >= 0 && read(child.out, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int WaitExit(GatewayChild& child) {
    if (child.out >= 0) close(child.out);
    child.out = -1;
    int status = 0;
    if (child.pid > 0) waitpid(child.pid, &status, 0);
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CopyFileForTest(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string ReadFileForTest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileForTest(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
