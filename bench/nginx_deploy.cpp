// Our own share of an nginx deployment, next to nginx's own work: for a
// configuration of 10 and of 10,000 server blocks, a real nginx on loopback
// is started, then the configurator lists the sites (GetSitesInfo) and runs
// ConfigCert (its rescans, name look-ups and the whole-file write), nginx
// tests the file (nginx -t) and the configurator restarts it (stop, wait for
// the process, start, wait for the port) and checks the end of the run (the
// new certificate served, the server still the one it started). Issuance is
// not part of it.
//
//   bench_nginx_deploy [blocks...]      (default: 10 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Utf8Conv.h"
#include "deploy/ServerControl.h"
#include "deploy/nginx/KeltoNginx.h"
#include "platform/UniqueFd.h"
#include "support/KeltoTestAccess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

int FreePort() {
    const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// The configurator as discovery leaves it: root, ports and the running master.
class BenchNginx : public KeltoNginx {
public:
    BenchNginx(const std::wstring& root, int http, int https) {
        StateOf(*this).webRoot = root;
        StateOf(*this).httpPort = http;
        StateOf(*this).httpsPort = https;
    }
    void Request(const std::wstring& domain) {
        StateOf(*this).requestedDomains = {domain};
        StateOf(*this).certName = domain;
        crtFilePath = StateOf(*this).webRoot + L"conf/sslcert/" + domain + L".crt";
        keyFilePath = StateOf(*this).webRoot + L"conf/sslcert/" + domain + L".key";
    }
    void SetPid(int p) { StateOf(*this).pid = p; }
    void Issued(const std::string& certPem) { StateOf(*this).certPem = certPem; }
};

std::string Conf(int blocks, int http) {
    std::string s = "worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n    access_log off;\n"
                    "    server_names_hash_max_size 65536;\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        s += "    server {\n        listen " + std::to_string(http) + ";\n        server_name s" + n +
             ".test;\n        location / { root html; index index.html; }\n    }\n";
    }
    return s + "}\n";
}

bool Run(const std::vector<std::string>& argv, const std::string& dir) {
    const ServerCommandOutcome r = RunServerProgram(argv, dir, std::chrono::seconds(60));
    if (!r.exited || r.exitCode != 0) std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), r.output.c_str());
    return r.exited && r.exitCode == 0;
}

int ReadPid(const std::string& root) {
    std::ifstream in(root + "logs/nginx.pid");
    int pid = 0;
    in >> pid;
    return pid;
}

bool Measure(int blocks) {
    char tmpl[] = "/tmp/bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    const std::string root = std::string(tmpl) + "/";
    ::chmod(tmpl, 0755);
    for (const char* d : {"conf/sslcert", "html", "logs"}) fs::create_directories(root + d);
    fs::copy_file("/usr/sbin/nginx", root + "nginx");
    std::ofstream(root + "html/index.html") << "plain\n";
    const int http = FreePort(), https = FreePort();
    std::ofstream(root + "conf/nginx.conf") << Conf(blocks, http);
    // A certificate for the site the run configures, so nginx can load it.
    if (!Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=s0.test", "-days",
              "1", "-keyout", root + "conf/sslcert/s0.test.key", "-out", root + "conf/sslcert/s0.test.crt"},
             root)) {
        return false;
    }

    auto t = Clock::now();
    if (!Run({root + "nginx", "-p", root, "-c", "conf/nginx.conf"}, root)) return false;
    const double firstStart = Ms(t);

    BenchNginx k(Utf8ToWide(root), http, https);
    k.SetPid(ReadPid(root));
    SiteAddrList sites;
    t = Clock::now();
    k.GetSitesInfo(sites);
    const double list = Ms(t);
    k.Request(L"s0.test");
    t = Clock::now();
    k.ConfigCert();
    const double edit = Ms(t);

    t = Clock::now();
    if (!Run({root + "nginx", "-p", root, "-c", "conf/nginx.conf", "-t"}, root)) return false;
    const double test = Ms(t);
    t = Clock::now();
    k.ApplyConfig();
    const double restart = Ms(t);
    // Once more with the checks that end a run; nginx alone runs it, so
    // nothing would hide its death by starting it again.
    std::string pem;
    std::ifstream certIn(root + "conf/sslcert/s0.test.crt");
    pem.assign(std::istreambuf_iterator<char>(certIn), std::istreambuf_iterator<char>());
    k.Issued(pem);
    t = Clock::now();
    KeltoTestAccess::RestartAndCheck(k);
    const double checked = Ms(t);

    const double ours = list + edit;
    const double total = ours + test + checked;
    std::printf("blocks %6d  sites %6zu | ours: list %8.1f ms  edit %8.1f ms  = %8.1f ms (%4.1f %%) | nginx: "
                "test %8.1f ms  restart %8.1f ms  (first start %8.1f ms) | restart and end checks %8.1f ms | "
                "total %8.1f ms\n",
                blocks, sites.size(), list, edit, ours, 100.0 * ours / total, test, restart, firstStart, checked,
                total);

    Run({root + "nginx", "-p", root, "-c", "conf/nginx.conf", "-s", "stop"}, root);
    EndServerProcess(ReadPid(root), std::chrono::seconds(5), std::chrono::seconds(10));
    fs::remove_all(root);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10, 10000};
    for (int n : sizes) {
        try {
            if (!Measure(n)) return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "blocks %d: %s\n", n, e.what());
            return 1;
        }
    }
    return 0;
}
