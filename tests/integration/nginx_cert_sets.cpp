// Our older certificate sets go once a deployment is recorded done, and only they:
// three deployments into a real nginx, each row with what others put in the
// certificate folder before and what may name a set. Files that are not ours
// keep their content in every row; our oldest set goes only where every file
// that could name it was read whole; the undo then serves the certificate of
// the run before, and nginx tested the configuration once a run (and once
// more without the sets that go).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

class CertSetsRow;

struct Row {
    const char* what;
    std::string extraBlocks;                      // beside site.test's
    std::function<void(CertSetsRow&)> afterFirst;  // once the first run wrote our oldest set
    bool prunes;                                  // our oldest set goes
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class CertSetsRow : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<Row> {
public:
    // Another program whose backup copy names our oldest set, listed in the
    // machine's list of backup folders after, or among, many others.
    void OtherProgramsBackup(const std::string& before, const std::string& after) {
        other_ = machineRoot() + "opt/other/Config/Backup/";
        fs::create_directories(other_);
        WriteFileForTest(other_ + "nginx.conf.1", ReadFileForTest(root_ + "conf/nginx.conf"));
        fs::create_directories(fs::path(ListPath()).parent_path());
        WriteFileForTest(ListPath(), before + other_ + "\n" + after);
    }
    std::string ListPath() const { return machineRoot() + "var/lib/vantreo/BackupFolders"; }
    std::string root() const { return root_; }
    std::string machineRoot() const { return machineRoot_ + "/"; }

protected:
    std::string other_;
};

// Put there by others before any deployment: another program's pair (named
// in its own configuration, outside the server's tree), other names, ours in
// form only, and a hard link whose partner lies elsewhere.
const char* const kTheirs[] = {"site.test.crt",     "site.test.key",      "mail.test.crt",
                               "mail.test.key",     "mail.test.chain.crt", "SITE.TEST.crt",
                               "NorvaneSSLCertificate.crt", "example.test(3).pfx", "www.site.test.key",
                               "c.test.crt"};

TEST_P(CertSetsRow, OnlyOursThatNothingNamesGo) {
    const Row& row = GetParam();
    fs::create_directories(base_ + "/shared");
    WriteFileForTest(base_ + "/shared/tls.conf", "# filled in later\n");
    StartNginx(std::string(testsupport::kSiteTestBlock) + row.extraBlocks);
    if (HasFatalFailure()) return;
    const std::string certs = root_ + "conf/sslcert/";
    fs::create_directories(certs);
    for (const char* name : kTheirs) {
        if (std::string(name) != "c.test.crt") WriteFileForTest(certs + name, std::string("theirs ") + name);
    }
    WriteFileForTest(base_ + "partner.crt", "theirs c.test.crt");
    fs::create_hard_link(base_ + "partner.crt", certs + "c.test.crt");

    for (int i = 0; i < 3; ++i) {
        auto run = Demo("deploy", {"site.test"}, gateway_->Url());
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        if (i == 0) {
            ASSERT_TRUE(fs::exists(certs + "site.test(1).crt"));
            if (row.afterFirst) row.afterFirst(*this);
        }
    }
    ASSERT_EQ(gateway_->Issued().size(), 3u);
    // site.test(1), then (2), then (3): the backup copy names (2).
    ASSERT_NE(ReadFileForTest(root_ + "conf/nginx.conf").find("sslcert/site.test(3).crt"), std::string::npos);
    EXPECT_EQ(fs::exists(certs + "site.test(1).crt"), !row.prunes);
    EXPECT_EQ(fs::exists(certs + "site.test(1).key"), !row.prunes);
    EXPECT_TRUE(fs::exists(certs + "site.test(2).key"));
    for (const auto& e : fs::directory_iterator(certs)) {
        EXPECT_NE(e.path().filename().string().rfind(".pruning-", 0), 0u) << e.path();
    }
    EXPECT_EQ(testsupport::Der(testsupport::PresentedCertificate(httpsPort_, "site.test")),
              testsupport::Der(gateway_->Issued()[2]));
    // Two tests of the configuration a run (the one in force before the
    // gateway is asked, the edited one), and one more without the sets about
    // to go, once the run that removes them is recorded done.
    EXPECT_EQ(Count(ReadFileForTest(app_ + "RunLog/demo_deploy.log"), "KeltoNginx::TestWebConfig"),
              row.prunes ? 7u : 6u);
    if (!other_.empty()) {
        EXPECT_NE(ReadFileForTest(ListPath()).find(other_ + "\n"), std::string::npos);
    }

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_EQ(testsupport::Der(testsupport::PresentedCertificate(httpsPort_, "site.test")),
              testsupport::Der(gateway_->Issued()[1]));
    EXPECT_TRUE(ServesPlainSite());
    for (const char* name : kTheirs) {
        EXPECT_EQ(ReadFileForTest(certs + name), std::string("theirs ") + name) << name;
    }
}

std::string ManyFolders(CertSetsRow& t, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
        const std::string dir = t.machineRoot() + "opt/program" + std::to_string(i) + "/Config/Backup/";
        fs::create_directories(dir);
        lines += dir + "\n";
    }
    return lines;
}

const Row kRows[] = {
    {"ours", "", nullptr, true},
    // Loaded per handshake: nginx -t passes whatever the folder holds.
    {"variable", "    server {\n        listen @ALT@ ssl;\n        server_name a.test;\n"
                 "        ssl_certificate sslcert/$ssl_server_name.crt;\n"
                 "        ssl_certificate_key sslcert/$ssl_server_name.key;\n    }\n",
     nullptr, false},
    // A snippet from outside the server's tree names our oldest set once
    // the first run wrote it.
    {"snippet outside the tree",
     "    server {\n        listen @ALT@;\n        server_name a.test;\n"
     "        include @ROOT@/../shared/tls.conf;\n    }\n",
     [](CertSetsRow& t) {
         WriteFileForTest(t.root() + "../shared/tls.conf",
                          "ssl_certificate " + t.root() + "conf/sslcert/site.test(1).crt;\nssl_certificate_key " +
                              t.root() + "conf/sslcert/site.test(1).key;\n");
     },
     false},
    {"large", "", [](CertSetsRow& t) { WriteFileForTest(t.root() + "conf/mime.extra", std::string(5u << 20, '#')); },
     false},
    {"ten programs", "", [](CertSetsRow& t) { t.OtherProgramsBackup("", ManyFolders(t, 10)); }, false},
    {"long list", "",
     [](CertSetsRow& t) {
         std::string gone;
         while (gone.size() < (70u << 10)) gone += "/opt/removed" + std::to_string(gone.size()) + "/Config/Backup/\n";
         t.OtherProgramsBackup(gone, "");
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Rows, CertSetsRow, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string name = info.param.what;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

}  // namespace
