/*
 * Builds each deployment test's temporary tree: a machine root and an application folder holding
 * demo_deploy and its configuration. DemoArgv and Demo run that program through env, with
 * VANTREO_ROOT set to the machine root and with the sandbox's ports. ServesPlainSite polls until a
 * server returns the default page. On failure, tear-down prints the backup record and the run log.
 */
#include "support/DeploySandbox.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Trace.xml and Backup.xml come from the source tree and demo_deploy from the build tree, made
// executable.
std::string DeploySandbox::MakeAppFolder(const std::string& name) {
    const std::string app = base_ + "/" + name + "/";
    fs::create_directories(app + "Config/Backup");
    fs::create_directories(app + "Config/Key");
    CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Trace.xml", app + "Config/Trace.xml");
    CopyFileForTest(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Backup/Backup.xml",
                    app + "Config/Backup/Backup.xml");
    CopyFileForTest(std::string(VANTREO_BINARY_DIR) + "/tests/demo_deploy", app + "demo_deploy");
    chmod((app + "demo_deploy").c_str(), 0755);
    return app;
}

void DeploySandbox::SetUp() {
    base_ = temp_.Path();
    machineRoot_ = base_ + "/machine";
    fs::create_directories(machineRoot_);
    // The servers' workers run as an unprivileged user when the tests run as
    // root: they must pass through to the server folders below.
    chmod(base_.c_str(), 0755);
    app_ = MakeAppFolder("app");
}

void DeploySandbox::TearDown() {
    if (HasFailure()) {
        std::cerr << "--- Backup.xml\n" << ReadFileForTest(app_ + "Config/Backup/Backup.xml") << "--- run log\n"
                  << ReadFileForTest(app_ + "RunLog/demo_deploy.log") << "\n";
    }
}

std::vector<std::string> DeploySandbox::DemoArgv(const std::string& mode, const std::vector<std::string>& domains,
                                                 const std::string& gatewayUrl, const std::string& app,
                                                 const std::vector<std::string>& extra) const {
    // An empty app selects the folder SetUp made.
    const std::string folder = app.empty() ? app_ : app;
    // The ports are whatever the sandbox holds at this moment, as StartApache sets them in the
    // Apache sandbox.
    std::vector<std::string> argv{"/usr/bin/env", "VANTREO_ROOT=" + machineRoot_, folder + "demo_deploy", mode,
                                  "--gateway", gatewayUrl, "--http", std::to_string(httpPort_),
                                  "--https", std::to_string(httpsPort_)};
    for (const std::string& d : domains) {
        argv.push_back("--domain");
        argv.push_back(d);
    }
    // Extra arguments go last, after every --domain pair.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

platform::CommandResult DeploySandbox::Demo(const std::string& mode, const std::vector<std::string>& domains,
                                            const std::string& gatewayUrl, const std::string& app,
                                            const std::vector<std::string>& extra) {
    // Each run is given a limit of 180 seconds.
    return platform::RunCommand(DemoArgv(mode, domains, gatewayUrl, app, extra), 180s);
}

bool DeploySandbox::ServesPlainSite(const std::string& name) {
    // Up to 100 tries 50 ms apart, about five seconds, for a server that has just started or
    // restarted.
    for (int i = 0; i < 100; ++i) {
        Fetch f = Get(Url("http", name, httpPort_));
        // The body must match the index.html that Layout writes, byte for byte.
        if (f.status == 200 && f.body == "plain site\n") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void DeploySandbox::WriteSettings(const std::string& elements) {
    // The elements are wrapped in <settings>, replacing any earlier file.
    fs::create_directories(machineRoot_ + "/etc/vantreo");
    WriteFileForTest(machineRoot_ + "/etc/vantreo/Settings.xml", "<settings>" + elements + "</settings>\n");
}

}  // namespace testsupport
