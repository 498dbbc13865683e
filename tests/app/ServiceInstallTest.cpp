// The file steps of the service installation on real folders: what a later
// start replaces, keeps and empties in the service folder. And its stops,
// with those after a deployment and an undo: none of them takes down what
// the service started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../common/FoundationTestUtil.h"
#include "app/AppConstants.h"
#include "app/RenewalService.h"
#include "app/ServiceInstall.h"
#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "support/StateModes.h"
#include "support/TempRoot.h"

using foundation_test::Exists;
using foundation_test::ReadFile;
using foundation_test::TempDir;
using foundation_test::WriteFile;

namespace {

namespace fs = std::filesystem;

const char* kIdleTrace =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<process curStep=\"\" succeed=\"yes\" "
    "isRecvedInfo=\"true\"/>\n\t<demand webType=\"\"/>\n</config>\n";
const char* kDeferredTrace =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<process curStep=\"requestDeferCert\" succeed=\"no\" "
    "isRecvedInfo=\"true\"/>\n\t<demand webType=\"nginx\"/>\n</config>\n";

class ServiceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = dir_ / "program/";
        service_ = dir_ / "service/";
        for (const std::string& d : {program_ + "Config/Backup", service_ + "Config/Backup", service_ + "RunLog"})
            fs::create_directories(d);
        WriteFile(program_ + "Kestrane", "new program");
        WriteFile(program_ + "Config/Trace.xml", kIdleTrace);
        WriteFile(program_ + "Config/Backup/Backup.xml", "<config/>\n");
        WriteFile(program_ + "Config/Kestrane.xml", "shipped record");
        WriteFile(program_ + WideToUtf8(kUserManualPath), "manual");

        WriteFile(service_ + "Kestrane", "old program");
        WriteFile(service_ + "Config/Kestrane.xml", "deployed record");
        WriteFile(service_ + "Config/Backup/Backup.xml", "<config><operate/></config>\n");
        WriteFile(service_ + "Config/Backup/nginx.conf", "backup copy");
        WriteFile(service_ + "RunLog/Kestrane.log", "old log");
    }

    void Install(bool keepState) {
        DeleteKestraneFiles(Utf8ToWide(service_), keepState);
        CopyKestraneFiles(Utf8ToWide(program_), Utf8ToWide(service_), keepState);
    }

    TempDir dir_;
    std::string program_, service_;
};

}  // namespace

TEST_F(ServiceFiles, LaterStartReplacesProgramAndStateAndKeepsTheRecord) {
    WriteFile(service_ + "Config/Trace.xml", std::string(kIdleTrace) + "<!-- the service's own -->\n");
    ASSERT_FALSE(IsServiceRequestUnderWay(Utf8ToWide(service_)));
    Install(false);
    EXPECT_EQ(ReadFile(service_ + "Config/Trace.xml"), kIdleTrace);
    EXPECT_EQ(ReadFile(service_ + "Kestrane"), "new program");
    EXPECT_EQ(ReadFile(service_ + "Config/Kestrane.xml"), "deployed record");
    EXPECT_EQ(ReadFile(service_ + "Config/Backup/Backup.xml"), "<config/>\n");
    EXPECT_EQ(ReadFile(service_ + WideToUtf8(kUserManualPath)), "manual");
    EXPECT_FALSE(Exists(service_ + "Config/Backup/nginx.conf"));
    EXPECT_FALSE(Exists(service_ + "RunLog/Kestrane.log"));
    EXPECT_TRUE(fs::is_directory(service_ + "RunLog"));
}

TEST_F(ServiceFiles, FirstInstallationGetsTheShippedRecordAndMissingFilesAreSkipped) {
    fs::remove_all(service_);
    fs::remove(program_ + WideToUtf8(kUserManualPath));
    Install(false);
    EXPECT_EQ(ReadFile(service_ + "Config/Kestrane.xml"), "shipped record");
    EXPECT_EQ(ReadFile(service_ + "Config/Trace.xml"), kIdleTrace);
    EXPECT_FALSE(Exists(service_ + WideToUtf8(kUserManualPath)));
    EXPECT_EQ(ReadFile(service_ + "Kestrane"), "new program");
}

TEST_F(ServiceFiles, RequestUnderWayKeepsTheServiceState) {
    WriteFile(service_ + "Config/Trace.xml", kDeferredTrace);
    ASSERT_TRUE(IsServiceRequestUnderWay(Utf8ToWide(service_)));
    Install(true);
    EXPECT_EQ(ReadFile(service_ + "Config/Trace.xml"), kDeferredTrace);
    EXPECT_EQ(ReadFile(service_ + "Config/Backup/Backup.xml"), "<config><operate/></config>\n");
    EXPECT_EQ(ReadFile(service_ + "Config/Backup/nginx.conf"), "backup copy");
    EXPECT_EQ(ReadFile(service_ + "Kestrane"), "new program");
    EXPECT_FALSE(Exists(service_ + "RunLog/Kestrane.log"));
}

TEST_F(ServiceFiles, ProgramFolderWithoutTheServiceProgramLeavesTheInstalledOne) {
    fs::remove(program_ + "Kestrane");
    Install(false);
    EXPECT_EQ(ReadFile(service_ + "Kestrane"), "old program");
}

// An older program folder and service folder left their state open to every
// local user; the copies and what the service kept become root's alone, while
// the programs and the manual stay readable.
TEST_F(ServiceFiles, StateCopiedAndKeptIsPrivateProgramAndManualStayReadable) {
    for (bool keepState : {false, true}) {
        SCOPED_TRACE(keepState ? "request under way" : "idle");
        SetUp();
        if (keepState) WriteFile(service_ + "Config/Trace.xml", kDeferredTrace);
        WriteFile(service_ + "Config/Key/pvk.txt", "key");
        fs::permissions(program_ + "Kestrane", fs::perms(0755));
        testsupport::OpenUpState(program_);
        testsupport::OpenUpState(service_);
        Install(keepState);
        EXPECT_EQ(testsupport::OpenStateEntries(service_), "");
        const auto mode = [](const std::string& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
        EXPECT_EQ(mode(service_ + WideToUtf8(kUserManualPath)), 0644u);
        EXPECT_EQ(mode(service_ + "Config"), 0755u);
        EXPECT_EQ(mode(service_ + "Kestrane") & 0555u, 0555u);
    }
}

// An earlier version registered the service with systemd's default stop,
// which ends every process of the service, a web server it had started
// again among them. Each stop of ours limits the unit to the service's own
// process first; where no systemd runs, as here, that shows in the unit's
// text, the rest of it as it was, and with no systemd to confirm the limit
// the service is not stopped: a stop path that stops says why it did not.
TEST(ServiceStop, EarlierUnitIsLimitedBeforeEveryStopOfOurs) {
    const std::string head =
        "[Unit]\nDescription=Kestrane certificate renewal\n\n[Service]\nType=notify\nNotifyAccess=main\n"
        "ExecStart=\"/var/lib/kestrane/Kestrane\"\nWorkingDirectory=/var/lib/kestrane/\nRestart=no\n";
    const std::string tail = "\n[Install]\nWantedBy=multi-user.target\n";
    struct StopPath {
        const char* what;
        std::function<void(const std::wstring& serviceDir)> stop;
    } paths[] = {
        {"the installation at the window's start", [](const std::wstring& dir) { StopKestraneService(dir); }},
        {"the restart after a deployment", [](const std::wstring&) { RestartRenewalService(std::chrono::milliseconds(100)); }},
        {"the stop after an undo", [](const std::wstring&) { StopRenewalService(); }},
    };
    for (const StopPath& path : paths) {
        SCOPED_TRACE(path.what);
        TempRoot root;
        fs::create_directories(root.path() + "run/systemd/system");  // the systemd backend is chosen
        const std::string unit = root.path() + "etc/systemd/system/" + WideToUtf8(kServiceName) + ".service";
        root.Write("etc/systemd/system/" + WideToUtf8(kServiceName) + ".service", head + tail);
        try {
            path.stop(Utf8ToWide(root.path() + "var/lib/kestrane/"));
        } catch (const std::exception& e) {
            EXPECT_NE(GetExceptionText(e).find(L"not stopped"), std::wstring::npos) << GetExceptionText(e);
        }
        EXPECT_EQ(ReadFile(unit), head + "KillMode=process\n" + tail);
    }
}

// A service program still running after the stop (run by hand, or left by
// an older supervisor) is ended, and it alone: what it started, as a web
// server it started again, serves on.
TEST(ServiceStop, ServiceProgramLeftRunningIsEndedAloneWhatItStartedRunsOn) {
    using namespace std::chrono_literals;
    TempRoot root;
    TempDir dir;
    const std::string service = std::string(dir / "service/");
    fs::create_directories(service);
    // A shell under the service program's name stands in for it.
    fs::copy_file("/bin/sh", service + "Kestrane");
    fs::permissions(service + "Kestrane", fs::perms(0755));
    const pid_t program = platform::SpawnProcess(
        {service + "Kestrane", "-c", "sleep 60 & echo $! > started.tmp && mv started.tmp started; wait"},
        {.workDir = service});
    ASSERT_GT(program, 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!Exists(service + "started") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(Exists(service + "started"));
    const pid_t child = static_cast<pid_t>(std::stol(ReadFile(service + "started")));
    ASSERT_TRUE(platform::IsProcessAlive(child));

    StopKestraneService(Utf8ToWide(service));
    EXPECT_EQ(platform::WaitForChild(program, 10s), platform::WaitOutcome::Exited);
    EXPECT_TRUE(platform::IsProcessAlive(child)) << "the stop ended what the service program had started";
    ::kill(child, SIGKILL);
}
