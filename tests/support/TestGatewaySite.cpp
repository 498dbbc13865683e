#include "support/TestGatewaySite.h"

#include "support/NginxServer.h"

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
    // Walks from the site upward, collecting folders. The collected folders are opened to 0755
    // only if one of them carries the temporary-folder prefix; otherwise no folder above the site
    // is touched.
    std::vector<fs::path> chain;
    for (fs::path p = root; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        chain.push_back(p);
        if (p.filename().string().rfind("vantreo-gw.", 0) == 0) {
            for (const auto& dir : chain) chmod(dir.c_str(), 0755);
            break;
        }
    }
    chmod(root.c_str(), 0755);
    // Everything below the site becomes readable: folders 0755, files 0644.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

}  // namespace

GatewayTempDir::GatewayTempDir() {
    std::string pattern = "/tmp/vantreo-gw.XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

GatewayTempDir::~GatewayTempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

TestGatewaySite::TestGatewaySite(const std::string& siteRoot) {
    MakeReadable(siteRoot);
    nginx_ = std::make_unique<NginxServer>(prefix_.Path() + "/nginx");
    std::string why;
    // A single server block with server_name _ serves every host name from siteRoot.
    if (!nginx_->Start({{"conf/nginx.conf", nginx_->Conf("    server {\n        listen 127.0.0.1:@HTTP@;\n"
                                                         "        server_name _;\n        root \"" + siteRoot +
                                                         "\";\n    }\n")}},
                       &why)) {
        throw std::runtime_error("nginx did not come up: " + why);
    }
}

TestGatewaySite::~TestGatewaySite() = default;

int TestGatewaySite::Port() const { return nginx_->HttpPort(); }

std::string TestGatewaySite::ErrorLog() const { return ReadFileForTest(nginx_->Root() + "logs/error.log"); }

GatewayChild SpawnWithOutput(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child, and dup2 onto descriptor 1 gives the child a
    // copy without that flag. The parent then closes its write end, so reads see end-of-file once
    // the child's output closes.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    GatewayChild child;
    // argv[0] is used as the program path exactly as given, without a PATH search.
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
    // The pipe is closed before waiting, so a child still writing gets SIGPIPE or EPIPE instead of
    // blocking on a full pipe. A child killed by signal 15 returns 143.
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
    // A file that cannot be opened yields an empty string, the same as an empty file.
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
