// A disk that fills up or fails under a run, into a real nginx and a real
// Apache, each configured in two files: every call that writes, flushes,
// links or renames a file in one folder is made to fail in turn (ENOSPC, and
// EIO at a flush), as a full or broken file system does.
//
// An undo whose files cannot all be put back (the server's folder is full, a
// backup copy is gone) fails naming the file and the cause, changes no file,
// leaves the server presenting what it presented and the undo record as it
// was, so that the undo works once the cause is gone.
//
// A deployment whose undo record cannot be written (the program's folder is
// full) reports the state the server is in: a success presents the new
// certificate, a failure either presents the old one with the files and the
// record as before the run, or says that the new certificate is in force.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/ApacheSandbox.h"
#include "support/InterruptedRuns.h"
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

// One point where a write fails: the call's number among those listed in
// the folder, and the error it gets.
struct FailPoint {
    long call = 0;
    int error = ENOSPC;
    std::string text;  // "<call> <paths>"
};

// Every listed call fails with ENOSPC in one row, and every flush with EIO
// in another.
std::vector<FailPoint> ReadFailPoints(const std::string& list) {
    std::vector<FailPoint> points;
    for (const testsupport::ListedCall& c : testsupport::ReadListedCalls(list)) {
        FailPoint p{c.number, ENOSPC, c.text};
        points.push_back(p);
        if (p.text.rfind("fsync ", 0) == 0 || p.text.rfind("fdatasync ", 0) == 0) {
            p.error = EIO;
            points.push_back(p);
        }
    }
    return points;
}

std::string FailSwitch(long call, int error, const std::string& folder) {
    return std::to_string(call) + (error == EIO ? ":EIO:" : ":ENOSPC:") + folder;
}

bool Succeeded(const platform::CommandResult& r) { return r.exited && r.exitCode == 0; }

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The run's last line ("result: ..."), shown with each row.
std::string ResultLine(const std::string& output) {
    const std::size_t at = output.rfind("result: ");
    return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
}

using Runner = std::function<platform::CommandResult(const std::string& mode, const std::vector<std::string>& domains,
                                                      const std::vector<std::string>& extra)>;

// What one server gives the rounds.
struct Server {
    std::string confDir;                // the server's configuration folder, ending with "/"
    std::vector<std::string> confFiles;  // the files a deployment edits or backs up
    std::string backupDir;              // the program's Config/Backup/
    std::vector<std::string> demoExtra;
    std::function<bool(std::string*)> configAccepted;
    Runner demo;
    int httpsPort = 0;
};

class FullDisk {
public:
    explicit FullDisk(Server server) : s_(std::move(server)) {}

    std::string Presented() const { return Der(PresentedCertificate(s_.httpsPort, "site.test")); }
    std::string Record() const { return ReadFileForTest(s_.backupDir + "Backup.xml"); }
    std::map<std::string, std::string> ConfFiles() const {
        std::map<std::string, std::string> files;
        for (const std::string& f : s_.confFiles) files[f] = ReadFileForTest(f);
        return files;
    }

    platform::CommandResult Run(const std::string& mode, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> all = s_.demoExtra;
        all.insert(all.end(), extra.begin(), extra.end());
        return s_.demo(mode, mode == "deploy" ? std::vector<std::string>{"site.test"} : std::vector<std::string>{},
                       all);
    }

    // The undo after a deployment, failed at each write in the server's
    // folder in turn, then with a backup copy gone; then undone for good.
    void UndoRound(const std::string& listPath) {
        const auto treeBefore = TreeSnapshot(s_.confDir);
        const std::string oldCert = Presented();
        ASSERT_FALSE(oldCert.empty());
        auto deployed = Run("deploy");
        ASSERT_TRUE(Succeeded(deployed)) << deployed.output;
        auto listed = Run("restore", {"--fail-at-call", FailSwitch(0, ENOSPC, s_.confDir), "--list-calls", listPath});
        ASSERT_TRUE(Succeeded(listed)) << listed.output;
        ASSERT_EQ(TreeDifferences(treeBefore, TreeSnapshot(s_.confDir)), "");
        const std::vector<FailPoint> points = ReadFailPoints(listPath);
        ASSERT_FALSE(points.empty()) << "the undo wrote nothing in " << s_.confDir;
        deployed = Run("deploy");
        ASSERT_TRUE(Succeeded(deployed)) << deployed.output;

        int failed = 0;
        for (const FailPoint& p : points) {
            SCOPED_TRACE(std::string(std::strerror(p.error)) + " at call " + std::to_string(p.call) + ": " + p.text);
            std::cout << "  " << std::strerror(p.error) << " at call " << p.call << ": " << p.text << "\n";
            const auto treeDeployed = TreeSnapshot(s_.confDir);
            const std::string record = Record();
            const std::string newCert = Presented();
            ASSERT_NE(newCert, oldCert);
            auto undo = Run("restore", {"--fail-at-call", FailSwitch(p.call, p.error, s_.confDir)});
            std::cout << "    " << ResultLine(undo.output) << "\n";
            if (Succeeded(undo)) {
                // The failed call was none the undo depends on: all is back.
                EXPECT_EQ(TreeDifferences(treeBefore, TreeSnapshot(s_.confDir)), "") << undo.output;
                EXPECT_EQ(Presented(), oldCert);
                auto again = Run("deploy");
                ASSERT_TRUE(Succeeded(again)) << again.output;
                continue;
            }
            ++failed;
            ExpectUntouched(undo, std::strerror(p.error), treeDeployed, record, newCert);
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(failed, 0) << "no failed write made the undo fail";

        // A backup copy gone: the same, naming the copy.
        const std::vector<std::string> copies = CopiesNamed(Record());
        ASSERT_FALSE(copies.empty()) << Record();
        for (const std::string& copy : copies) {
            SCOPED_TRACE("backup copy gone: " + copy);
            const auto treeDeployed = TreeSnapshot(s_.confDir);
            const std::string record = Record();
            const std::string newCert = Presented();
            fs::rename(copy, copy + ".aside");
            auto undo = Run("restore");
            fs::rename(copy + ".aside", copy);
            EXPECT_FALSE(Succeeded(undo)) << undo.output;
            EXPECT_TRUE(Contains(undo.output, copy)) << undo.output;
            ExpectUntouched(undo, std::strerror(ENOENT), treeDeployed, record, newCert);
        }

        // Once the cause is gone, the undo works.
        auto undo = Run("restore");
        ASSERT_TRUE(Succeeded(undo)) << undo.output;
        EXPECT_EQ(TreeDifferences(treeBefore, TreeSnapshot(s_.confDir)), "");
        EXPECT_EQ(Presented(), oldCert);
        std::string output;
        EXPECT_TRUE(s_.configAccepted(&output)) << output;
    }

    // Deployments failed at each write in the program's backup folder in
    // turn: what each reports is what the server presents.
    void DeployRound(const std::string& listPath) {
        auto warm = Run("deploy");
        ASSERT_TRUE(Succeeded(warm)) << warm.output;
        auto listed = Run("deploy", {"--fail-at-call", FailSwitch(0, ENOSPC, s_.backupDir), "--list-calls", listPath});
        ASSERT_TRUE(Succeeded(listed)) << listed.output;
        const std::vector<FailPoint> points = ReadFailPoints(listPath);
        ASSERT_FALSE(points.empty()) << "the deployment wrote nothing in " << s_.backupDir;
        for (const FailPoint& p : points) {
            SCOPED_TRACE(std::string(std::strerror(p.error)) + " at call " + std::to_string(p.call) + ": " + p.text);
            std::cout << "  " << std::strerror(p.error) << " at call " << p.call << ": " << p.text << "\n";
            const auto filesBefore = ConfFiles();
            const std::string certBefore = Presented();
            auto run = Run("deploy", {"--fail-at-call", FailSwitch(p.call, p.error, s_.backupDir)});
            std::cout << "    " << ResultLine(run.output) << "\n";
            const std::string presented = Presented();
            std::string output;
            EXPECT_TRUE(s_.configAccepted(&output)) << output;
            const bool underWay = Contains(Record(), "state=\"running\"");
            if (Succeeded(run)) {
                EXPECT_NE(presented, certBefore) << run.output;
                EXPECT_FALSE(underWay) << Record();
            } else if (presented == certBefore) {
                // Failed, with the server as before the run: files and
                // record say so too.
                EXPECT_FALSE(Contains(run.output, "new certificate is in force")) << run.output;
                EXPECT_EQ(ConfFiles(), filesBefore) << run.output;
                EXPECT_FALSE(underWay) << Record();
            } else {
                // Failed with the new certificate in force: said plainly.
                EXPECT_TRUE(Contains(run.output, "new certificate is in force")) << run.output;
                EXPECT_TRUE(Contains(run.output, std::strerror(p.error))) << run.output;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    // An undo that failed: it says why, and nothing changed.
    void ExpectUntouched(const platform::CommandResult& undo, const std::string& cause,
                         const std::map<std::string, std::string>& tree, const std::string& record,
                         const std::string& presented) {
        EXPECT_TRUE(Contains(undo.output, cause)) << undo.output;
        EXPECT_TRUE(Contains(undo.output, s_.confDir)) << "names no file: " << undo.output;
        EXPECT_TRUE(Contains(undo.output, "can be run again")) << undo.output;
        EXPECT_EQ(TreeDifferences(tree, TreeSnapshot(s_.confDir)), "") << "a file was left half put back";
        EXPECT_EQ(Record(), record) << "the undo record changed";
        EXPECT_EQ(Presented(), presented) << "the server no longer presents the deployed certificate";
        std::string output;
        EXPECT_TRUE(s_.configAccepted(&output)) << output;
    }

    static std::vector<std::string> CopiesNamed(const std::string& record) {
        static const std::regex copy(R"re(<operate [^>]*bakFilePath="([^"]+)")re");
        std::vector<std::string> copies;
        for (auto it = std::sregex_iterator(record.begin(), record.end(), copy); it != std::sregex_iterator(); ++it)
            copies.push_back((*it)[1]);
        return copies;
    }

    Server s_;
};

class NginxFullDisk : public testsupport::NginxWithGateway {
protected:
    NginxFullDisk() {
        confFiles_["conf/sites/site.conf"] =
            "server { listen @HTTPS@ ssl; server_name site.test; root html;\n"
            "         ssl_certificate old/old.crt; ssl_certificate_key old/old.key; }\n";
    }
    FullDisk Start() {
        PlaceOldPair(root_ + "conf/");
        StartNginx(std::string(testsupport::kSiteTestBlock) + "    include sites/*.conf;\n");
        return FullDisk(Server{root_ + "conf/",
                               {root_ + "conf/nginx.conf", root_ + "conf/sites/site.conf"},
                               app_ + "Config/Backup/",
                               {},
                               [this](std::string* out) { return ConfigAccepted(out); },
                               [this](const std::string& mode, const std::vector<std::string>& domains,
                                      const std::vector<std::string>& extra) {
                                   return Demo(mode, domains, gateway_->Url(), "", extra);
                               },
                               httpsPort_});
    }
};

TEST_F(NginxFullDisk, UndoThatCannotPutEveryFileBackChangesNothingAndSaysWhy) {
    FullDisk round = Start();
    if (HasFatalFailure()) return;
    round.UndoRound(base_ + "/calls");
}

TEST_F(NginxFullDisk, DeploymentReportsWhatTheServerPresentsWhenItsRecordCannotBeWritten) {
    FullDisk round = Start();
    if (HasFatalFailure()) return;
    round.DeployRound(base_ + "/calls");
}

class ApacheFullDisk : public testsupport::ApacheWithGateway {
protected:
    FullDisk Start() {
        const std::string root = apache_->Root();
        PlaceOldPair(root + "conf/");
        StartApache({{"conf/httpd.conf", apache_->BaseConf() + "LoadModule ssl_module modules/mod_ssl.so\n"
                                             "Listen @HTTP@\nListen @HTTPS@\nServerName site.test\n"
                                             "<VirtualHost *:@HTTP@>\n  ServerName site.test\n"
                                             "  DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"
                                             "Include conf/extra/ssl-site.conf\n"},
                     {"conf/extra/ssl-site.conf", "<VirtualHost *:@HTTPS@>\n  ServerName site.test\n"
                                                  "  DocumentRoot \"@ROOT@/htdocs\"\n  SSLEngine on\n"
                                                  "  SSLCertificateFile conf/old/old.crt\n"
                                                  "  SSLCertificateKeyFile conf/old/old.key\n</VirtualHost>\n"}});
        return FullDisk(Server{root + "conf/",
                               {root + "conf/httpd.conf", root + "conf/extra/ssl-site.conf"},
                               app_ + "Config/Backup/",
                               {"--web-type", "1"},
                               [this](std::string* out) { return apache_->ConfigAccepted(out); },
                               [this](const std::string& mode, const std::vector<std::string>& domains,
                                      const std::vector<std::string>& extra) {
                                   return Demo(mode, domains, gateway_->Url(), "", extra);
                               },
                               httpsPort_});
    }
};

TEST_F(ApacheFullDisk, UndoThatCannotPutEveryFileBackChangesNothingAndSaysWhy) {
    FullDisk round = Start();
    if (HasFatalFailure()) return;
    round.UndoRound(base_ + "/calls");
}

TEST_F(ApacheFullDisk, DeploymentReportsWhatTheServerPresentsWhenItsRecordCannotBeWritten) {
    FullDisk round = Start();
    if (HasFatalFailure()) return;
    round.DeployRound(base_ + "/calls");
}

}  // namespace
