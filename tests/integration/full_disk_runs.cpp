// Deployments into a real nginx and a real Apache whose disk fills up during
// the run: the server's configuration folder with a few blocks left, an I/O
// error at the fsync of a certificate file, or the program's own folder (its
// records and run log) full at each point in turn. A run that fails leaves
// the server's folders and the site's folder as they were (nothing it made
// stays), says which file it could not write and why, and once there is room
// again the next run deploys under the certificate's own name and its undo
// puts the configuration back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/ApacheSandbox.h"
#include "support/NginxSandbox.h"
#include "support/OldPairSites.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::PlaceOldPair;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TreeDifferences;
using testsupport::TreeSnapshot;

// What a server gives the rounds below.
struct Server {
    std::string confDir;  // the folder the certificate folder is made in, ending in "/"
    std::string webRoot;  // where the domain check's auth/ goes
    std::string confPath;
    std::string programDir;  // the driver's own folder (records, run log)
    std::vector<std::string> extra;  // the driver's switches for this server
    std::function<bool(std::string*)> configAccepted;
    std::function<bool()> servesPlainSite;
    std::function<platform::CommandResult(const std::string& mode, const std::vector<std::string>& extra)> demo;
    int httpsPort = 0;
};

// The text after "result: failed: ".
std::string FailureText(const std::string& output) {
    const std::string mark = "result: failed: ";
    const std::size_t at = output.rfind(mark);
    if (at == std::string::npos) return "";
    const std::size_t end = output.find('\n', at);
    return output.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
}

class DiskRounds {
public:
    explicit DiskRounds(Server s) : s_(std::move(s)) {}

    // One run with `switches` making the disk full or failing, which must
    // fail reporting `error` (or, with mayPass, succeed: false is returned
    // then). serverTreeKept: the run fails before anything of it may be in
    // force.
    bool FailingRun(const std::vector<std::string>& switches, int error, bool serverTreeKept, bool mayPass = false) {
        const auto conf = TreeSnapshot(s_.confDir);
        const auto web = TreeSnapshot(s_.webRoot);
        const std::set<std::string> certsBefore = CertFiles();
        const std::string presented = Der(PresentedCertificate(s_.httpsPort, "site.test"));
        const platform::CommandResult run = Deploy(switches);
        if (run.exited && run.exitCode == 0) {
            EXPECT_TRUE(mayPass) << run.output;
            return false;
        }
        // The window and the command line show the cause even where the run
        // log is on the same full disk: a file and the system's reason.
        const std::string why = FailureText(run.output);
        EXPECT_NE(why, "undefined") << run.output;
        EXPECT_NE(why.find('/'), std::string::npos) << "no file named: " << why;
        EXPECT_NE(why.find(std::strerror(error)), std::string::npos) << why;
        // Nothing made for the domain check stays in the site's folder.
        EXPECT_EQ(TreeDifferences(web, TreeSnapshot(s_.webRoot)), "");
        if (serverTreeKept) {
            EXPECT_EQ(TreeDifferences(conf, TreeSnapshot(s_.confDir)), "");
            EXPECT_EQ(Der(PresentedCertificate(s_.httpsPort, "site.test")), presented);
        } else {
            // Whether or not it failed with its configuration in force, no
            // certificate file of this run stays that the configuration does
            // not name. (One an earlier run left in force is the repair's.)
            const std::string inForce = ReadFileForTest(s_.confPath);
            for (const std::string& name : CertFiles()) {
                if (certsBefore.count(name)) continue;
                EXPECT_NE(inForce.find(name), std::string::npos) << name << " is named by no configuration\n"
                                                                 << run.output;
            }
        }
        std::string output;
        EXPECT_TRUE(s_.configAccepted(&output)) << output;
        EXPECT_TRUE(s_.servesPlainSite());
        return true;
    }

    // With room again: the set keeps the certificate's own name, is
    // presented, and the undo puts the configuration of before back.
    void RoomAgain(const std::string& before) {
        const platform::CommandResult run = Deploy({});
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        const std::string conf = ReadFileForTest(s_.confPath);
        EXPECT_NE(conf.find("sslcert/site.test.crt"), std::string::npos) << conf;
        EXPECT_TRUE(fs::exists(s_.confDir + "sslcert/site.test.crt"));
        const platform::CommandResult undo = s_.demo("restore", s_.extra);
        ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
        EXPECT_EQ(ReadFileForTest(s_.confPath), before);
    }

    platform::CommandResult Deploy(const std::vector<std::string>& switches) {
        std::vector<std::string> all = s_.extra;
        all.insert(all.end(), switches.begin(), switches.end());
        return s_.demo("deploy", all);
    }

    const Server& server() const { return s_; }

    // The names in the certificate folder.
    std::set<std::string> CertFiles() const {
        std::set<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(s_.confDir + "sslcert", ec), end; !ec && it != end; it.increment(ec)) {
            names.insert(it->path().filename().string());
        }
        return names;
    }

private:
    Server s_;
};

// The server's configuration folder full with so many blocks left, or an
// I/O error at the nth fsync of a file in it: each time the certificate set
// of the run cannot be completed, or the configuration naming it not be
// written.
struct TreeCase {
    const char* what;
    long freeBlocks;  // -1: room
    long failedFsync;  // 0: none
    int error;
};
const TreeCase kTreeCases[] = {
    {"no block left: the certificate folder cannot be made", 0, 0, ENOSPC},
    {"the folder made, its first file fails", 1, 0, ENOSPC},
    {"one file written, the next fails", 2, 0, ENOSPC},
    {"two files written, the next write fails", 3, 0, ENOSPC},
    {"the first file's fsync fails", -1, 1, EIO},
    {"the second file's fsync fails", -1, 2, EIO},
};

void ServerTreeRounds(DiskRounds& rounds) {
    const Server& s = rounds.server();
    const std::string before = ReadFileForTest(s.confPath);
    for (const TreeCase& c : kTreeCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> switches;
        if (c.freeBlocks >= 0) switches = {"--disk-free", std::to_string(c.freeBlocks) + ":" + s.confDir};
        if (c.failedFsync > 0) switches = {"--fsync-error", std::to_string(c.failedFsync) + ":" + s.confDir};
        rounds.FailingRun(switches, c.error, true);
        EXPECT_FALSE(fs::exists(s.confDir + "sslcert")) << "the certificate folder the run made stays";
    }
    rounds.RoomAgain(before);
}

// The program's own folder (its records and run log) full at each point of
// a run in turn, from no block left until the run has room enough.
void ProgramFolderRounds(DiskRounds& rounds) {
    const Server& s = rounds.server();
    const std::string before = ReadFileForTest(s.confPath);
    constexpr long kEnough = 400;
    long blocks = 0;
    for (; blocks < kEnough; ++blocks) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks left in the program's folder");
        const std::vector<std::string> switches{"--disk-free", std::to_string(blocks) + ":" + s.programDir};
        if (!rounds.FailingRun(switches, ENOSPC, false, true)) break;
        if (::testing::Test::HasFailure()) return;
    }
    ASSERT_LT(blocks, kEnough) << "the run never had room enough";
    std::cout << "  the run succeeded with " << blocks << " blocks\n";
    // What the failed runs made is gone once a run succeeds: every
    // certificate file there is one the configuration names.
    const std::string inForce = ReadFileForTest(s.confPath);
    for (const std::string& name : rounds.CertFiles()) {
        EXPECT_NE(inForce.find(name), std::string::npos) << name << " is named by no configuration";
    }
    const platform::CommandResult undo = s.demo("restore", s.extra);
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(ReadFileForTest(s.confPath), before);
}

class NginxFullDisk : public testsupport::NginxWithGateway {
protected:
    DiskRounds Rounds() {
        PlaceOldPair(root_ + "conf/");
        StartNginx(testsupport::NginxOldPairServers());
        return DiskRounds(Server{
            root_ + "conf/", root_ + "html", root_ + "conf/nginx.conf", app_, {},
            [this](std::string* out) { return ConfigAccepted(out); }, [this] { return ServesPlainSite(); },
            [this](const std::string& mode, const std::vector<std::string>& extra) {
                return Demo(mode, mode == "deploy" ? std::vector<std::string>{"site.test"} : std::vector<std::string>{},
                            gateway_->Url(), "", extra);
            },
            httpsPort_});
    }
};

TEST_F(NginxFullDisk, ACertificateSetThatCannotBeCompletedLeavesNothing) {
    DiskRounds rounds = Rounds();
    if (HasFatalFailure()) return;
    ServerTreeRounds(rounds);
}

TEST_F(NginxFullDisk, AFullProgramFolderAtAnyPointNamesTheFileAndLeavesTheSiteAlone) {
    DiskRounds rounds = Rounds();
    if (HasFatalFailure()) return;
    ProgramFolderRounds(rounds);
}

class ApacheFullDisk : public testsupport::ApacheWithGateway {
protected:
    DiskRounds Rounds() {
        const std::string root = apache_->Root();
        PlaceOldPair(root + "conf/");
        StartApache({{"conf/httpd.conf", testsupport::ApacheOldPairConf(apache_->BaseConf())}});
        return DiskRounds(Server{
            root + "conf/", root + "htdocs", root + "conf/httpd.conf", app_, {"--web-type", "1"},
            [this](std::string* out) { return apache_->ConfigAccepted(out); }, [this] { return ServesPlainSite(); },
            [this](const std::string& mode, const std::vector<std::string>& extra) {
                return Demo(mode, mode == "deploy" ? std::vector<std::string>{"site.test"} : std::vector<std::string>{},
                            gateway_->Url(), "", extra);
            },
            httpsPort_});
    }
};

TEST_F(ApacheFullDisk, ACertificateSetThatCannotBeCompletedLeavesNothing) {
    DiskRounds rounds = Rounds();
    if (HasFatalFailure()) return;
    ServerTreeRounds(rounds);
}

TEST_F(ApacheFullDisk, AFullProgramFolderAtAnyPointNamesTheFileAndLeavesTheSiteAlone) {
    DiskRounds rounds = Rounds();
    if (HasFatalFailure()) return;
    ProgramFolderRounds(rounds);
}

}  // namespace
