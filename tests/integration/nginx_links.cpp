// Links planted in the server's tree by a site's owner never make the
// deployment (which runs as root) write through them: each target stays as it
// was, the server keeps serving, and the deployment either replaces the link
// with its own file or stops with a clear failure before the gateway is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/NginxSandbox.h"
#include "support/TestGateway.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::NginxSandbox;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

struct LinkCase {
    const char* name;
    const char* link;     // below the server root
    bool toFolder;        // the link points to a folder (else to a file)
    bool deploys;         // the deployment succeeds (the link is left alone)
    const char* failure;  // else part of its failure text
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<LinkCase> {};
using NginxLinks = testsupport::NginxWithGateway;

TEST_P(PlantedLink, TargetStaysUnchanged) {
    const LinkCase& c = GetParam();
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    // What the link points to: a file or folder of another user outside the tree.
    const std::string victim = base_ + "/victim";
    fs::create_directories(victim);
    WriteFileForTest(victim + "/file", "belongs to someone else\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chown((victim + "/file").c_str(), 65534, 65534), 0);
    }
    const std::string link = root_ + c.link;
    fs::create_directories(fs::path(link).parent_path());
    if (std::string(c.link) == "conf/nginx.conf") {
        WriteFileForTest(victim + "/file", original_);
        fs::remove(link);
    }
    fs::create_symlink(c.toFolder ? victim : victim + "/file", link);
    const std::string before = ReadFileForTest(victim + "/file");

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    EXPECT_TRUE(run.exited) << run.output;
    if (c.deploys) {
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ASSERT_FALSE(gateway_->Issued().empty());
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
        struct stat st {};
        const bool present = lstat(link.c_str(), &st) == 0;
        if (std::string(c.link).ends_with("auth.txt")) {
            // Set aside while the proof stood in its place, and back as it was.
            ASSERT_TRUE(present);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(fs::read_symlink(link), fs::path(victim + "/file"));
            EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "html/auth"), fs::directory_iterator()), 1)
                << "the verification file was left in the site";
        } else {
            // Never written through: the new set takes a name no file in the
            // folder has, so the link is left as it was, named by nothing.
            ASSERT_TRUE(present);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(fs::read_symlink(link), fs::path(victim + "/file"));
            const std::string conf = ReadFileForTest(root_ + "conf/nginx.conf");
            EXPECT_EQ(conf.find(c.link), std::string::npos) << conf;
        }
    } else {
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.failure), std::string::npos) << run.output;
        // Refused before the gateway was asked: nothing was issued for it.
        EXPECT_TRUE(gateway_->Exchanges().empty());
    }
    EXPECT_EQ(ReadFileForTest(victim + "/file"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    EXPECT_TRUE(ServesPlainSite());
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLink,
    ::testing::Values(LinkCase{"auth_txt", "html/auth/auth.txt", false, true, ""},
                      LinkCase{"auth_folder", "html/auth", true, false, "cannot be written safely"},
                      LinkCase{"certificate", "conf/sslcert/site.test.crt", false, true, ""},
                      LinkCase{"key", "conf/sslcert/site.test.key", false, true, ""},
                      LinkCase{"certificate_folder", "conf/sslcert", true, false, "cannot be written safely"},
                      LinkCase{"nginx_conf", "conf/nginx.conf", false, false, "cannot be written safely"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The administrator's own link inside the tree (nginx.conf kept in another
// folder of the server) is no planted one: the deployment edits the file it
// names, and the undo gives that file back its bytes, the link still a link.
TEST_F(NginxLinks, AdministratorsLinkInsideTheTreeSurvivesDeployAndUndo) {
    StartNginx(testsupport::kSiteTestBlock);
    if (HasFatalFailure()) return;
    const std::string real = root_ + "conf/main/nginx.conf";
    fs::create_directories(root_ + "conf/main");
    fs::rename(root_ + "conf/nginx.conf", real);
    fs::create_symlink("main/nginx.conf", root_ + "conf/nginx.conf");

    auto run = Demo("deploy", {"site.test"}, gateway_->Url());
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "site.test")), Der(gateway_->Issued().back()));
    EXPECT_NE(ReadFileForTest(real), original_);

    auto undo = Demo("restore", {}, gateway_->Url());
    ASSERT_TRUE(undo.exited && undo.exitCode == 0) << undo.output;
    EXPECT_TRUE(fs::is_symlink(root_ + "conf/nginx.conf"));
    EXPECT_EQ(fs::read_symlink(root_ + "conf/nginx.conf"), "main/nginx.conf");
    EXPECT_EQ(ReadFileForTest(real), original_);
    EXPECT_TRUE(ServesPlainSite());
}

}  // namespace
