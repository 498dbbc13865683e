// Layouts of nginx.conf that a deployment once got wrong while reporting
// success. Each runs the whole deployment against a real nginx and the local
// test gateway and ends one of two ways: every requested name is served on
// the HTTPS port with the new certificate (checked by a TLS handshake per
// name, and nginx -t accepts the file without a warning), or the run fails
// with a clear text, the configuration and site folders hold exactly what they
// held (no certificate, key or folder of the failed run left behind), and the
// server still serves and presents what it presented before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/Spawn.h"
#include "support/NginxSandbox.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Der;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::TreeDifferences;
using testsupport::TreeSnapshot;

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOldCert = "ssl_certificate old/old.crt; ssl_certificate_key old/old.key;";

// Where a failing run stops. From the configuration step on, the gateway has
// issued a certificate and the run has written it into the server's folder.
enum class FailsAt { BeforeGateway, Configuration, ConfigTest, Start };

struct Outcome {
    const char* name;
    std::string servers{};               // inside the http block; @HTTP@, @HTTPS@, @ALT@ are ports
    Files files{};                       // more files below the server's root
    std::vector<std::string> domains{};  // requested
    std::string address = "127.0.0.1";  // where the names are served
    std::string failure{};               // empty: must succeed; else a piece of the failure text
    std::string rootName = "nginx";
    bool chainless = false;  // the gateway issues without intermediates
    // A site that does not serve the domain check's file: the folder below
    // the root it was written in, which the failure names with the URL
    // fetched; the gateway is never asked to look.
    std::string notServedFolder{};
    FailsAt failsAt = FailsAt::BeforeGateway;  // for a failure
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class NginxDeployOutcome : public testsupport::NginxWithGateway, public ::testing::WithParamInterface<Outcome> {
protected:
    NginxDeployOutcome() {
        rootName_ = GetParam().rootName;
        confFiles_.insert(GetParam().files.begin(), GetParam().files.end());
    }
};

TEST_P(NginxDeployOutcome, ServedWithTheNewCertificateOrRefusedUnchanged) {
    const Outcome& c = GetParam();
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    std::filesystem::create_directories(root_ + "conf/old");
    testsupport::CopyFileForTest(caDir + "/server.crt", root_ + "conf/old/old.crt");
    testsupport::CopyFileForTest(caDir + "/server.key", root_ + "conf/old/old.key");
    StartNginx(c.servers);
    if (HasFatalFailure()) return;
    gateway_->SetChainless(c.chainless);
    const auto confBefore = TreeSnapshot(root_ + "conf");
    const auto htmlBefore = TreeSnapshot(root_ + "html");
    std::vector<std::string> presentedBefore;
    for (const std::string& name : c.domains) {
        presentedBefore.push_back(Der(PresentedCertificate(httpsPort_, name, c.address)));
    }

    auto run = Demo("deploy", c.domains, gateway_->Url());
    if (!c.failure.empty()) {
        EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
        EXPECT_NE(run.output.find(WithPorts(c.failure)), std::string::npos) << run.output;
        if (c.failsAt == FailsAt::BeforeGateway) {
            EXPECT_EQ(gateway_->Count("authorizationRequest"), 0);
            EXPECT_EQ(gateway_->Count("certificateRequest"), 0);
        } else {
            EXPECT_FALSE(gateway_->Issued().empty()) << "the run failed before a certificate was issued";
        }
        EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
        EXPECT_EQ(TreeDifferences(confBefore, TreeSnapshot(root_ + "conf")), "");
        EXPECT_EQ(TreeDifferences(htmlBefore, TreeSnapshot(root_ + "html")), "");
        for (std::size_t i = 0; i < c.domains.size(); ++i) {
            EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.domains[i], c.address)), presentedBefore[i])
                << c.domains[i];
        }
        EXPECT_TRUE(ServesPlainSite()) << "the server stopped serving";
        EXPECT_FALSE(std::filesystem::exists(root_ + "html/auth")) << "the verification file was left in the site";
        if (!c.notServedFolder.empty()) {
            EXPECT_NE(run.output.find(Url("http", c.domains.front(), httpPort_) + "auth/auth.txt"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find(root_ + c.notServedFolder), std::string::npos) << run.output;
            EXPECT_EQ(gateway_->Count("authorizationRequest"), 0);
        }
        return;
    }
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());

    auto test = platform::RunCommand({root_ + "nginx", "-p", root_, "-c", "conf/nginx.conf", "-t"}, 20s);
    EXPECT_TRUE(test.exited && test.exitCode == 0) << test.output;
    // Deprecated or weak TLS lines make nginx warn (and newer nginx refuse).
    EXPECT_EQ(test.output.find("[warn]"), std::string::npos) << test.output;
    for (const std::string& name : c.domains) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name, c.address)), issued) << name;
    }
    EXPECT_TRUE(ServesPlainSite());
    // The verification file and the folder made for it go once the
    // certificate is issued.
    EXPECT_FALSE(std::filesystem::exists(root_ + "html/auth")) << "the verification file was left in the site";
    EXPECT_FALSE(std::filesystem::exists(root_ + "html/auth.txt")) << "the verification file was left in the site";
}

const std::string kSite = testsupport::kSiteTestBlock;

INSTANTIATE_TEST_SUITE_P(
    Layouts, NginxDeployOutcome,
    ::testing::Values(
        Outcome{"plain_and_tls_listen_default_server_certificate_from_http_level",
                std::string("    ") + kOldCert + "\n"
                    "    server { listen @HTTP@ default_server; listen @HTTPS@ ssl default_server;\n"
                    "             server_name site.test; location / { root html; index index.html; } }\n",
                {}, {"site.test"}},
        Outcome{"plain_and_tls_listen_certificate_from_an_include",
                "    server { listen @HTTP@; listen @HTTPS@ ssl; server_name site.test;\n"
                "             include old/tls.conf; location / { root html; index index.html; } }\n",
                {{"conf/old/tls.conf", std::string(kOldCert) + "\n"}}, {"site.test"}},
        // The snippet may set TLS for other sites as well: it is never
        // rewritten; the block reads its lines instead.
        Outcome{.name = "certificate_in_a_snippet_with_other_directives",
                .servers = kSite + "    server { listen @HTTPS@ ssl; server_name site.test; root html;\n"
                                   "             include old/tls-params.conf; }\n",
                .files = {{"conf/old/tls-params.conf", std::string(kOldCert) + "\nssl_session_timeout 10m;\n"}},
                .domains = {"site.test"}},
        Outcome{"second_server_name_requested",
                "    server { listen @HTTP@; server_name a.test www.a.test; root html; }\n" + kSite, {},
                {"www.a.test"}},
        Outcome{"tls_block_on_another_port",
                kSite + "    server { listen @ALT@ ssl; server_name site.test; root html; " + kOldCert + " }\n",
                {}, {"site.test"}},
        Outcome{"certificate_without_intermediates", kSite, {}, {"site.test"}, "127.0.0.1", "", "nginx", true},
        Outcome{"root_folder_with_accent_and_chinese", kSite, {}, {"site.test"}, "127.0.0.1", "", "nginx-é-中"},
        Outcome{"listen_on_an_address_that_begins_like_127_0_0_1",
                kSite + "    server { listen 127.0.0.10:@HTTP@; server_name ten.test; root html; }\n", {},
                {"ten.test"}, "127.0.0.10"},
        // Seen only once the edit is planned, after the certificate was issued.
        Outcome{.name = "another_sites_plain_block_on_the_https_port",
                .servers = kSite + "    server { listen 127.0.0.1:@HTTPS@; server_name other.test; root html; }\n",
                .domains = {"site.test"},
                .failure = "listens on the HTTPS port",
                .failsAt = FailsAt::Configuration},
        // The same with a certificate folder of the administrator's, holding
        // files of the names the run would pick: the folder and its files
        // stay as they are, and only what the run wrote goes.
        Outcome{.name = "refused_with_a_certificate_folder_there_before",
                .servers = kSite + "    server { listen 127.0.0.1:@HTTPS@; server_name other.test; root html; }\n",
                .files = {{"conf/sslcert/site.test.crt", "the administrator's\n"},
                          {"conf/sslcert/site.test.key", "the administrator's\n"}},
                .domains = {"site.test"},
                .failure = "listens on the HTTPS port",
                .failsAt = FailsAt::Configuration},
        Outcome{"sites_only_in_included_files", "    include sites/*.conf;\n",
                {{"conf/sites/site.conf", kSite}}, {"site.test"}},
        Outcome{"requested_site_in_an_included_file", kSite + "    include sites/*.conf;\n",
                {{"conf/sites/b.conf", "server { listen @HTTP@; server_name b.test; location /x { return 204; } }\n"}},
                {"b.test"}},
        // nginx picks the blocks of the most specific listen address first:
        // the new TLS block on all addresses never answers 127.0.0.1, where
        // the other site's block presents its own certificate for site.test.
        Outcome{.name = "a_tls_block_on_a_more_specific_address_answers_the_name_first",
                .servers = kSite + "    server { listen 127.0.0.1:@HTTPS@ ssl; server_name other.test; root html; " +
                           kOldCert + " }\n",
                .domains = {"site.test"},
                .failure = "does not present the new certificate on port",
                .failsAt = FailsAt::Start},
        // The edit sets the http level's server_names_hash_bucket_size, which
        // an included file sets already: nginx -t refuses the duplicate, and
        // the server presents its old certificate on.
        Outcome{.name = "configuration_the_server_refuses",
                .servers = kSite + "    server { listen @HTTPS@ ssl; server_name site.test; root html; " + kOldCert +
                           " }\n    include extra.conf;\n",
                .files = {{"conf/extra.conf", "server_names_hash_bucket_size 64;\n"}},
                .domains = {"site.test"},
                .failure = "refuses the new configuration",
                .failsAt = FailsAt::ConfigTest},
        // nginx reads /auth/auth.txt as html/auth.txt (the alias relative to
        // the prefix): the file goes there, and goes again.
        Outcome{"verification_path_read_through_an_alias",
                "    server { listen @HTTP@; server_name site.test; root html;\n"
                "             location /auth/ { alias html/; } }\n",
                {}, {"site.test"}},
        // Its certificate names other.test: the run stops before the gateway.
        Outcome{.name = "tls_block_also_serving_a_name_the_certificate_lacks",
                .servers = kSite + "    server { listen @HTTPS@ ssl; server_name site.test other.test; root html; " +
                           kOldCert + " }\n",
                .domains = {"site.test"},
                .failure = "conf/nginx.conf, line 16: the TLS server block of site.test also serves other.test, which "
                           "the new certificate does not name (its certificate @ROOT@/conf/old/old.crt does)",
                .failsAt = FailsAt::BeforeGateway},
        // Sites whose requests go to an application cannot serve the file
        // from a folder: the check before the gateway says so.
        Outcome{"site_whose_requests_go_to_an_application",
                kSite + "    server { listen @HTTP@; server_name a.test;\n"
                        "             location / { proxy_pass http://127.0.0.1:@ALT@; } }\n",
                {}, {"a.test"}, "127.0.0.1", "the gateway fetches it the same way and would refuse the domain", "nginx",
                false, "html/auth/"},
        Outcome{"requests_for_auth_go_to_an_application",
                kSite + "    server { listen @HTTP@; server_name a.test; root html;\n"
                        "             location /auth/ { proxy_pass http://127.0.0.1:@ALT@; } }\n",
                {}, {"a.test"}, "127.0.0.1", "the gateway fetches it the same way and would refuse the domain", "nginx",
                false, "html/auth/"}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

}  // namespace
