// A whole one-button deployment of one site of an nginx that has ten, as
// the window runs it (DeploymentRun: the server's sites read, the name
// chosen, key, gateway, edit, restart, checks), against the local test
// gateway, beside its floor: generating its two keys (the gateway client's
// and the certificate's, RSA 2048 both) and restarting nginx, each timed
// alone. nginx runs as an administrator started it (nothing would start
// it again if it died) or, with "runsv", under a runit supervisor that
// restarts it; only there does a start have to be watched for a while.
//
//   scripts/testns build/bench/bench_nginx_deploy_run [plain|runsv]... [--sites N] [--runs N]
//
// BENCH_LOG=1 in the environment prints each deployment's run log.
// The deployment runs in a copy of this program in a folder of its own (the
// program's Config/ lies beside it), so nothing is written beside the build.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Utf8Conv.h"
#include "deploy/DeploymentRun.h"
#include "deploy/KeltoFactory.h"
#include "platform/SelfPath.h"
#include "platform/Spawn.h"
#include "support/KeltoTestAccess.h"
#include "support/NginxServer.h"
#include "support/RunitSupervisor.h"
#include "support/TestGateway.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Names tests/support/hosts resolves to loopback.
std::string SiteName(int i) { return "s" + std::to_string(i + 1) + ".test"; }

std::string ServerBlocks(int sites) {
    std::string s;
    for (int i = 0; i < sites; ++i) {
        s += "    server {\n        listen @HTTP@;\n        server_name " + SiteName(i) +
             ";\n        location / { root html; index index.html; }\n    }\n";
    }
    return s;
}

// In the copy: one deployment, then its two key generations and a restart alone.
int Child(const std::string& gateway, int http, int https) {
    const DeploymentSettings settings = DeploymentSettings::Read();
    std::unique_ptr<KeltoBase> kelto;
    DeploymentRunHooks hooks;
    hooks.create = [&](WebServerType t) -> KeltoBase& {
        kelto = CreateKelto(t, settings);
        kelto->UseSettings(settings);
        return *kelto;
    };
    hooks.gateway = [&](KeltoBase&) { return Utf8ToWideLenient(gateway); };
    DeploymentRun run(L"bench", std::move(hooks));
    auto t = Clock::now();
    const DeploymentRecord record =
        run.Execute(DeploymentRequest{kWebServerNginx, http, https, 1, SiteChoice::Typed, {Utf8ToWide(SiteName(0))}});
    const double deploy = Ms(t);

    std::string csr;
    t = Clock::now();
    for (int i = 0; i < 2; ++i) KeltoTestAccess::CreateCRS(*kelto, csr, WideToUtf8(record.sites.front()), "bench");
    const double key = Ms(t);
    t = Clock::now();
    kelto->ApplyConfig();
    const double restart = Ms(t);
    SiteAddrList sites;
    kelto->GetSitesInfo(sites);
    std::printf("%zu %.1f %.1f %.1f\n", sites.size(), deploy, key, restart);
    return 0;
}

struct Figures {
    int sites = 0;
    double deploy = 0, key = 0, restart = 0;
};

// Lays out the program folder, runs the copy there and reads its figures.
bool Deploy(const std::string& base, const std::string& machineRoot, const std::string& gateway, int http,
            int https, Figures* f) {
    const std::string app = base + "/app/";
    fs::remove_all(app);
    fs::create_directories(app + "Config/Backup");
    fs::create_directories(app + "Config/Key");
    testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", app + "Config/Trace.xml");
    testsupport::CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Backup/Backup.xml",
                                 app + "Config/Backup/Backup.xml");
    testsupport::CopyFileForTest(platform::SelfExecutablePath(), app + "bench");
    ::chmod((app + "bench").c_str(), 0755);
    const platform::CommandResult r = platform::RunCommand(
        {"/usr/bin/env", "VANTREO_ROOT=" + machineRoot, app + "bench", "--child", gateway, std::to_string(http),
         std::to_string(https)},
        std::chrono::seconds(180));
    if (!r.exited || r.exitCode != 0 ||
        std::sscanf(r.output.c_str(), "%d %lf %lf %lf", &f->sites, &f->deploy, &f->key, &f->restart) != 4) {
        std::fprintf(stderr, "the deployment failed:\n%s\n--- run log\n%s\n", r.output.c_str(),
                     testsupport::ReadFileForTest(app + "RunLog/bench.log").c_str());
        return false;
    }
    if (std::getenv("BENCH_LOG"))
        std::fprintf(stderr, "%s\n", testsupport::ReadFileForTest(app + "RunLog/bench.log").c_str());
    return true;
}

void Print(const char* how, const Figures& f) {
    const double floor = f.key + f.restart;
    std::printf("%-6s sites %3d | deployment %8.1f ms | floor: 2 keys %7.1f ms + restart %7.1f ms = %7.1f ms | "
                "%5.1f x the floor\n",
                how, f.sites, f.deploy, f.key, f.restart, floor, f.deploy / floor);
}

bool Measure(bool underRunsv, int sites, int runs) {
    testsupport::GatewayTempDir temp;
    const std::string base = temp.Path();
    ::chmod(base.c_str(), 0755);
    testsupport::TestGateway gateway;
    testsupport::NginxServer nginx(base + "/nginx");
    std::string why;
    if (!nginx.Start({{"conf/nginx.conf", nginx.Conf(ServerBlocks(sites))}}, &why)) {
        std::fprintf(stderr, "nginx: %s\n", why.c_str());
        return false;
    }
    std::unique_ptr<RunitSupervisor> runit;
    std::string machineRoot = base + "/machine";
    fs::create_directories(machineRoot);
    if (underRunsv) {
        // The same nginx, in the foreground under runsv.
        nginx.Stop();
        runit = std::make_unique<RunitSupervisor>();
        if (!runit->ok()) {
            std::fprintf(stderr, "runit: %s\n", runit->error().c_str());
            return false;
        }
        machineRoot = runit->root();
        runit->AddService("nginx", "#!/bin/sh\nexec 2>&1\nexec " + nginx.Root() + "nginx -p " + nginx.Root() +
                                       " -c conf/nginx.conf -g 'daemon off;'\n");
        pid_t runsv = 0;
        if (MasterUnderRunsv(nginx.Root() + "logs/nginx.pid", &runsv, std::chrono::seconds(15)) == 0) {
            std::fprintf(stderr, "nginx did not start under runsv\n");
            return false;
        }
    }
    for (int i = 0; i < runs; ++i) {
        Figures f;
        if (!Deploy(base, machineRoot, gateway.Url(), nginx.HttpPort(), nginx.HttpsPort(), &f)) return false;
        Print(underRunsv ? "runsv" : "plain", f);
    }
    if (!underRunsv) nginx.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        try {
            return Child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        } catch (const std::exception& e) {
            std::printf("failed: %s\n", e.what());
            return 1;
        }
    }
    std::vector<std::string> modes;
    int sites = 10, runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sites" && i + 1 < argc) sites = std::clamp(std::atoi(argv[++i]), 1, 10);
        else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else modes.push_back(arg);
    }
    if (modes.empty()) modes = {"plain", "runsv"};
    for (const std::string& mode : modes) {
        try {
            if (!Measure(mode == "runsv", sites, runs)) return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
            return 1;
        }
    }
    return 0;
}
