// The cost of removing our older certificate sets, next to a whole nginx
// configuration test, for a configuration of 10 and of 10,000 server blocks:
//   before: the sets were set aside after the run was served and nginx
//           tested its configuration a second time to be sure none was
//           needed (PruneOldCertSets with a test of its own);
//   after:  they are set aside before the run's one test of the new
//           configuration, which covers them, and removed once the run is
//           served (SetAsideOldCertSets, then Remove).
// The reading of the configuration and the backup copies is in both.
//
//   bench_cert_set_prune [blocks...]      (default: 10 10000)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Utf8Conv.h"
#include "deploy/CertSetPrune.h"
#include "deploy/ServerControl.h"
#include "deploy/WrittenFiles.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

std::string Conf(int blocks) {
    std::string s = "worker_processes 1;\npid logs/nginx.pid;\nerror_log logs/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n    access_log off;\n"
                    "    server_names_hash_max_size 65536;\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        s += "    server {\n        listen 127.0.0.1:8;\n        server_name s" + n +
             ".test;\n        location / { root html; index index.html; }\n    }\n";
    }
    return s + "}\n";
}

bool NginxTest(const std::string& root) {
    const ServerCommandOutcome r =
        RunServerProgram({root + "nginx", "-p", root, "-c", "conf/nginx.conf", "-t"}, root, std::chrono::seconds(60));
    if (!r.exited || r.exitCode != 0) std::fprintf(stderr, "nginx -t: %s\n", r.output.c_str());
    return r.exited && r.exitCode == 0;
}

// Five old sets of ours that nothing names, recorded as written.
std::vector<WrittenFile> OldSets(const std::string& certs) {
    std::vector<WrittenFile> written;
    for (int i = 1; i <= 5; ++i) {
        for (const char* suffix : {".crt", ".key"}) {
            const std::string path = certs + "s0.test(" + std::to_string(i) + ")" + suffix;
            std::ofstream(path) << "pem\n";
            written.push_back(WrittenFile{WrittenFile::Kind::File, path, ContentDigest("pem\n")});
        }
    }
    std::ofstream(certs + "s0.test.crt") << "new\n";
    return written;
}

bool Measure(int blocks) {
    char tmpl[] = "/tmp/bench-prune-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    const std::string root = std::string(tmpl) + "/";
    for (const char* d : {"conf/sslcert", "html", "logs", "backup"}) fs::create_directories(root + d);
    fs::copy_file("/usr/sbin/nginx", root + "nginx");
    std::ofstream(root + "conf/nginx.conf") << Conf(blocks);
    std::ofstream(root + "backup/nginx.conf.1") << Conf(blocks);

    CertSetPruneRequest request;
    request.certFolder = Utf8ToWide(root + "conf/sslcert/");
    request.keepName = L"s0.test";
    request.configFolders = {Utf8ToWide(root + "conf/")};
    request.backupFolders = {Utf8ToWide(root + "backup/")};

    auto t = Clock::now();
    if (!NginxTest(root)) return false;
    const double test = Ms(t);

    request.written = OldSets(root + "conf/sslcert/");
    request.stillValid = [&] { return NginxTest(root); };
    t = Clock::now();
    const CertSetPruneResult before = PruneOldCertSets(request);
    const double beforeMs = Ms(t);

    request.written = OldSets(root + "conf/sslcert/");
    request.stillValid = nullptr;
    t = Clock::now();
    CertSetsAside aside = SetAsideOldCertSets(request);
    const std::size_t removed = aside.Remove().size();
    const double afterMs = Ms(t);

    std::printf("blocks %6d | nginx -t %8.1f ms | removal before: %8.1f ms (%zu files) | after: %8.1f ms (%zu files)\n",
                blocks, test, beforeMs, before.removed.size(), afterMs, removed);
    fs::remove_all(root);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10, 10000};
    for (int n : sizes) {
        if (!Measure(n)) return 1;
    }
    return 0;
}
