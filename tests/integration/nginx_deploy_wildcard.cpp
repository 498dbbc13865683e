// TLS sites named by patterns in a real nginx. A site served under a wildcard
// certificate keeps it: a deployment whose certificate would not cover the
// wildcard is refused before the gateway is asked, nothing changed. A site
// whose certificate never covered the pattern's names, or that has none yet,
// deploys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/NginxSandbox.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Der;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;

// One parameter set: the server blocks placed in the http block, the domain passed to the
// deployment, and whether it must succeed or fail with a given text.
struct WildcardCase {
    const char* name;
    std::string servers;  // inside the http block; @HTTP@, @HTTPS@ are ports
    std::string domain;   // requested
    // The text may hold placeholders such as @ROOT@, which are filled in by WithPorts before the
    // search in the output.
    std::string failure;  // empty: must succeed; else a piece of the failure text
};

// Lets gtest print a case by its name alone instead of dumping its long strings.
void PrintTo(const WildcardCase& c, std::ostream* os) { *os << c.name; }

class NginxDeployWildcard : public testsupport::NginxWithGateway,
                            public ::testing::WithParamInterface<WildcardCase> {};

// Both outcomes are checked against the real nginx: a refusal must leave the configuration, the
// certificate folder, the server and the wildcard name's certificate exactly as they were, while a
// success must present the newly issued certificate for the domain.
TEST_P(NginxDeployWildcard, WildcardNamesKeepTheirCertificate) {
    const WildcardCase& c = GetParam();
    // The test CA lives only in the prepared namespace; without it neither the old pair nor the
    // wildcard pair below can be made.
    const std::string ca = testsupport::TestCaDir();
    ASSERT_FALSE(ca.empty()) << "run inside scripts/testns";
    // The non-wildcard pair goes to conf/old for the cases whose blocks name old/old.crt and
    // old/old.key.
    fs::create_directories(root_ + "conf/old");
    testsupport::CopyFileForTest(ca + "/server.crt", root_ + "conf/old/old.crt");
    testsupport::CopyFileForTest(ca + "/server.key", root_ + "conf/old/old.key");
    // Makes a key and a certificate signed by the test CA that name a.test and *.a.test, for the
    // cases whose blocks or http level name old/wild.crt; the run is given 20 seconds.
    auto made = platform::RunCommand(
        {"/usr/bin/openssl", "req", "-x509", "-CA", ca + "/ca.crt", "-CAkey", ca + "/ca.key", "-newkey", "rsa:2048",
         "-nodes", "-keyout", root_ + "conf/old/wild.key", "-out", root_ + "conf/old/wild.crt", "-subj", "/CN=a.test",
         "-addext", "subjectAltName=DNS:a.test,DNS:*.a.test", "-days", "2"},
        20s);
    ASSERT_TRUE(made.exited && made.exitCode == 0) << made.output;
    StartNginx(c.servers);
    if (HasFatalFailure()) return;
    // Taken before the deployment through x.a.test, a name that only the pattern covers, so a
    // refused run can be shown to have left that name's certificate in place.
    const std::string wildBefore = PresentedCertificate(httpsPort_, "x.a.test");

    auto run = Demo("deploy", {c.domain}, gateway_->Url());
    // A non-empty failure text means the deployment has to be refused.
    if (!c.failure.empty()) {
        EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
        EXPECT_NE(run.output.find(WithPorts(c.failure)), std::string::npos) << run.output;
        // The refusal has to come before any exchange with the gateway, not after a certificate
        // was ordered.
        EXPECT_TRUE(gateway_->Exchanges().empty()) << "the gateway was asked";
        EXPECT_EQ(ReadFileForTest(root_ + "conf/nginx.conf"), original_);
        // The deployment's certificate folder must not even have been created.
        EXPECT_FALSE(fs::exists(root_ + "conf/sslcert")) << "certificate files were written";
        // Compared as DER so that only the certificate itself counts.
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, "x.a.test")), Der(wildBefore));
        EXPECT_TRUE(ServesPlainSite());
        return;
    }
    // Succeeding cases cover blocks whose certificate never named the pattern, or that have no TLS
    // block at all.
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    // The requested domain must now be answered with the last certificate the gateway issued.
    EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.domain)), Der(gateway_->Issued().back()));
    // The edited configuration must still pass nginx's own check.
    EXPECT_TRUE(ConfigAccepted());
}

// Held as a std::string so that each case can join it to its own blocks with +.
const std::string kSite = testsupport::kSiteTestBlock;

// Each case's name becomes the test's name, so a failure points straight at its layout.
INSTANTIATE_TEST_SUITE_P(
    Sites, NginxDeployWildcard,
    ::testing::Values(
        WildcardCase{"wildcard_certificate_on_a_wildcard_block",
                     kSite + "    server { listen @HTTPS@ ssl; server_name a.test *.a.test; root html;\n"
                             "             ssl_certificate old/wild.crt; ssl_certificate_key old/wild.key; }\n",
                     "a.test",
                     "conf/nginx.conf, line 16: the TLS server block of a.test also serves *.a.test, which the new "
                     "certificate does not name (its certificate @ROOT@/conf/old/wild.crt does)"},
        // ".a.test" serves the wildcard's names too.
        WildcardCase{"wildcard_certificate_on_a_dot_suffix_block",
                     kSite + "    server { listen @HTTPS@ ssl; server_name .a.test; root html;\n"
                             "             ssl_certificate old/wild.crt; ssl_certificate_key old/wild.key; }\n",
                     "a.test", "also serves *.a.test, which the new certificate does not name"},
        // Its certificate never covered other names of the pattern: they lose nothing.
        WildcardCase{"wildcard_block_under_a_certificate_without_the_wildcard",
                     "    server { listen @HTTP@; server_name site.test a.test *.a.test; root html; }\n"
                     "    server { listen @HTTPS@ ssl; server_name a.test *.a.test; root html;\n"
                     "             ssl_certificate old/old.crt; ssl_certificate_key old/old.key; }\n",
                     "a.test", ""},
        // No certificate lines of its own: it presents the http level's.
        WildcardCase{"wildcard_certificate_from_the_http_level",
                     "    ssl_certificate old/wild.crt; ssl_certificate_key old/wild.key;\n" + kSite +
                         "    server { listen @HTTPS@ ssl; server_name a.test *.a.test; root html; }\n",
                     "a.test",
                     "conf/nginx.conf, line 17: the TLS server block of a.test also serves *.a.test, which the new "
                     "certificate does not name (the certificate @ROOT@/conf/old/wild.crt it takes from the http "
                     "level, @ROOT@/conf/nginx.conf line 11, does)"},
        WildcardCase{"http_level_certificate_without_the_wildcard",
                     "    ssl_certificate old/old.crt; ssl_certificate_key old/old.key;\n"
                     "    server { listen @HTTP@; server_name site.test a.test *.a.test; root html; }\n"
                     "    server { listen @HTTPS@ ssl; server_name a.test *.a.test; root html; }\n",
                     "a.test", ""},
        // One file per name, chosen at each handshake: a fixed certificate
        // would take every other name's away.
        WildcardCase{"certificate_named_through_a_variable",
                     "    map $ssl_server_name $cert_name { default wild; }\n" + kSite +
                         "    server { listen @HTTPS@ ssl; server_name a.test *.a.test; root html;\n"
                         "             ssl_certificate old/$cert_name.crt; ssl_certificate_key old/$cert_name.key; }\n",
                     "a.test",
                     "conf/nginx.conf, line 17: the TLS server block of a.test names its certificate through a "
                     "variable (ssl_certificate old/$cert_name.crt;)"},
        WildcardCase{"http_level_certificate_named_through_a_variable",
                     "    map $ssl_server_name $cert_name { default wild; }\n"
                     "    ssl_certificate old/$cert_name.crt; ssl_certificate_key old/$cert_name.key;\n" + kSite +
                         "    server { listen @HTTPS@ ssl; server_name a.test; root html; }\n",
                     "a.test",
                     "conf/nginx.conf, line 12: the TLS server block of a.test names its certificate through a "
                     "variable (ssl_certificate old/$cert_name.crt;)"},
        WildcardCase{"pattern_named_plain_site_without_a_certificate",
                     "    server { listen @HTTP@; server_name .site.test; root html; }\n", "site.test", ""}),
    [](const ::testing::TestParamInfo<WildcardCase>& info) { return std::string(info.param.name); });

}  // namespace
