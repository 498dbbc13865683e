// Shapes of server.xml that administrators really have, each through the
// whole deployment (demo_deploy, the configurator, the local test gateway)
// into a real Tomcat 10.1 on loopback. A row ends one of two ways: every
// requested name is presented the new certificate on the HTTPS port (a TLS
// handshake per name) and served its own site there, with the other sites as
// they were; or the run fails with a clear text, server.xml byte for byte as
// it was, the configuration and application folders holding exactly what they
// held (no keystore or folder of the failed run left behind), the plain site
// still served and each name presented what it was before. A JVM starts
// slowly: one start per row, plus the deployment's restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "support/DeploySandbox.h"
#include "support/PackagedLayout.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"
#include "support/TomcatInstance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Der;
using testsupport::Fetch;
using testsupport::Get;
using testsupport::PresentedCertificate;
using testsupport::ReadFileForTest;
using testsupport::ReplaceAll;
using testsupport::TomcatInstance;
using testsupport::TreeDifferences;
using testsupport::TreeSnapshot;

using Files = std::vector<std::pair<std::string, std::string>>;

// Where a failing run stops. Tomcat has no configuration test of its own,
// and what server.xml cannot take is refused before the gateway is asked;
// the keystore is written with server.xml, so a run that stops after the
// certificate's own checks and before the restart has written nothing.
enum class FailsAt { BeforeGateway, IssuedCertificate, Start };

struct Outcome {
    const char* name;
    std::string serverXml{};  // @HTTP@ @HTTPS@ @SHUTDOWN@ @ALT@ are ports, @CA@ the test CA folder
    std::vector<std::string> domains{};  // requested
    std::vector<std::string> tlsNames{};  // must present the new certificate and the plain site over HTTPS
    std::string failure{};                // empty: must succeed; else a piece of the failure text
    std::vector<std::string> keepOld{};   // names still presented the old certificate afterwards
    Files files{};                        // more files below CATALINA_BASE
    std::string address = "127.0.0.1";  // where the requested names are served
    std::string rootName = "tomcat";    // the instance folder's name
    bool separateBase = false;          // CATALINA_BASE apart from CATALINA_HOME
    std::string hostile{};                // the gateway misbehaves so
    FailsAt failsAt = FailsAt::BeforeGateway;  // for a failure
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

// Debian's own server.xml as installed, on this instance's ports: its
// commented-out Connectors (HTTPS, AJP, executor) included.
std::string StockServerXml() {
    std::string xml = ReadFileForTest("/usr/share/tomcat10/etc/server.xml");
    xml = ReplaceAll(xml, "\"8080\"", "\"@HTTP@\"");
    xml = ReplaceAll(xml, "\"8443\"", "\"@HTTPS@\"");
    return ReplaceAll(xml, "\"8009\"", "\"@ALT@\"");
}

std::string Server(const std::string& connectors, const std::string& hosts = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n"
           "  <Service name=\"Catalina\">\n" +
           connectors +
           "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
           "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"/>\n" +
           hosts +
           "    </Engine>\n"
           "  </Service>\n"
           "</Server>\n";
}

const std::string kHttp =
    "    <Connector port=\"@HTTP@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\" connectionTimeout=\"20000\"/>\n";

std::string OldCertificate() {
    return "<Certificate certificateFile=\"@CA@/server.crt\" certificateKeyFile=\"@CA@/server.key\"/>";
}

std::string TlsConnector(const std::string& port, const std::string& hostConfigs) {
    return "    <Connector port=\"" + port + "\" address=\"127.0.0.1\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\">\n" +
           hostConfigs + "    </Connector>\n";
}

// The HTTPS port's Connector presenting the old certificate to every name.
std::string OldTlsConnector() {
    return TlsConnector("@HTTPS@", "      <SSLHostConfig>" + OldCertificate() + "</SSLHostConfig>\n");
}

class TomcatDeployOutcome : public testsupport::DeployWithGateway, public ::testing::WithParamInterface<Outcome> {
protected:
    void SetUp() override {
        if (!TomcatInstance::Available()) GTEST_SKIP() << "Debian's tomcat10 is not installed";
        testsupport::DeployWithGateway::SetUp();
        const Outcome& c = GetParam();
        const std::string home = base_ + "/" + c.rootName + "/";
        fs::create_directories(home);
        std::string base;
        if (c.separateBase) {
            base = base_ + "/instance/";
            fs::create_directories(base);
        }
        tomcat_ = std::make_unique<TomcatInstance>(home, base);
        tomcat_->SetHttpAddress(c.address);
    }
    void TearDown() override {
        if (HasFailure() && tomcat_) {
            std::cerr << tomcat_->Diagnostics() << "\n";
        }
        tomcat_.reset();
        testsupport::DeployWithGateway::TearDown();
    }
    std::string ServerXmlPath() const { return tomcat_->Base() + "conf/server.xml"; }
    // A JVM under load may take a while between listening and serving.
    bool ServesOver(const std::string& scheme, const std::string& name, int port, const std::string& body) {
        for (int i = 0; i < 300; ++i) {
            const Fetch f = Get(Url(scheme, name, port), scheme == "https" ? gateway_->RootPem() : "");
            if (f.status == 200 && f.body == body) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::unique_ptr<TomcatInstance> tomcat_;
};

TEST_P(TomcatDeployOutcome, ServedWithTheNewCertificateOrRefusedUnchanged) {
    const Outcome& c = GetParam();
    const std::string caDir = testsupport::TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    const int alt = testsupport::FreePort();
    std::string xml = ReplaceAll(ReplaceAll(c.serverXml, "@CA@", caDir), "@ALT@", std::to_string(alt));
    tomcat_->Prepare(xml);  // lays the instance out, so the row's files can join it
    for (const auto& [path, content] : c.files) {
        fs::create_directories(fs::path(tomcat_->Base() + path).parent_path());
        testsupport::WriteFileForTest(tomcat_->Base() + path, content);
    }
    std::string why;
    ASSERT_TRUE(tomcat_->Start(xml, &why)) << why;
    httpPort_ = tomcat_->HttpPort();
    httpsPort_ = tomcat_->HttpsPort();
    const std::string original = tomcat_->ServerXml();
    ASSERT_TRUE(ServesOver("http", c.domains.front(), httpPort_, "plain site\n")) << tomcat_->Diagnostics();
    std::vector<std::string> oldPresented;
    for (const std::string& name : c.keepOld) {
        oldPresented.push_back(Der(PresentedCertificate(httpsPort_, name)));
        ASSERT_FALSE(oldPresented.back().empty()) << name;
    }
    if (!c.hostile.empty()) {
        testsupport::Hostile hostile{};
        ASSERT_TRUE(testsupport::ParseHostile(c.hostile, hostile));
        gateway_->SetHostile(hostile);
    }
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* folder : {"conf", "webapps"}) before[folder] = TreeSnapshot(tomcat_->Base() + folder);
    std::vector<std::string> presentedBefore;
    for (const std::string& name : c.domains) {
        presentedBefore.push_back(Der(PresentedCertificate(httpsPort_, name, c.address)));
    }

    auto run = Demo("deploy", c.domains, gateway_->Url(), "", {"--web-type", "2"});
    if (!c.failure.empty()) {
        EXPECT_FALSE(run.exited && run.exitCode == 0) << run.output;
        EXPECT_NE(run.output.find(c.failure), std::string::npos) << run.output;
        if (c.failsAt == FailsAt::BeforeGateway) {
            EXPECT_EQ(gateway_->Count("authorizationRequest"), 0);
            EXPECT_EQ(gateway_->Count("certificateRequest"), 0);
        } else {
            EXPECT_FALSE(gateway_->Issued().empty()) << "the run failed before a certificate was issued";
        }
        EXPECT_EQ(ReadFileForTest(ServerXmlPath()), original);
        for (const auto& [folder, tree] : before) {
            EXPECT_EQ(TreeDifferences(tree, TreeSnapshot(tomcat_->Base() + folder)), "") << folder;
        }
        EXPECT_TRUE(ServesOver("http", c.domains.front(), httpPort_, "plain site\n"));
        for (std::size_t i = 0; i < c.domains.size(); ++i) {
            EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.domains[i], c.address)), presentedBefore[i])
                << c.domains[i];
        }
        return;
    }
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    ASSERT_FALSE(gateway_->Issued().empty());
    const std::string issued = Der(gateway_->Issued().back());
    for (const std::string& name : c.tlsNames) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, name, c.address)), issued) << name;
        EXPECT_TRUE(ServesOver("https", name, httpsPort_, "plain site\n")) << name;
    }
    for (std::size_t i = 0; i < c.keepOld.size(); ++i) {
        EXPECT_EQ(Der(PresentedCertificate(httpsPort_, c.keepOld[i])), oldPresented[i]) << c.keepOld[i];
    }
    EXPECT_TRUE(ServesOver("http", c.domains.front(), httpPort_, "plain site\n"));

    // What was not meant to change keeps its bytes: byte-order mark, line
    // ends (added lines take the file's own), everything before the Service.
    const std::string edited = ReadFileForTest(ServerXmlPath());
    const bool bom = original.rfind("\xEF\xBB\xBF", 0) == 0;
    EXPECT_EQ(edited.rfind("\xEF\xBB\xBF", 0) == 0, bom);
    if (original.find("\r\n") != std::string::npos) {
        for (std::size_t at = edited.find('\n'); at != std::string::npos; at = edited.find('\n', at + 1)) {
            ASSERT_TRUE(at > 0 && edited[at - 1] == '\r') << "a bare line feed at offset " << at;
        }
    }
    const std::size_t head = original.find("<Service");
    EXPECT_EQ(edited.substr(0, head), original.substr(0, head));
}

const std::string kOther = "      <Host name=\"other.test\" appBase=\"otherapps\" autoDeploy=\"false\"/>\n";
const Files kOtherSite = {{"otherapps/ROOT/index.html", "other site\n"}};

const std::vector<std::string> kSite = {"site.test"};
const std::vector<std::string> kSiteAndTwin = {"site.test", "www.site.test"};

INSTANTIATE_TEST_SUITE_P(
    Shapes, TomcatDeployOutcome,
    ::testing::Values(
        Outcome{.name = "stock_server_xml_with_commented_out_connectors",
                .serverXml = StockServerXml(),
                .domains = kSite,
                .tlsNames = kSiteAndTwin},
        // The TLS Connector on another port stays as it is.
        Outcome{.name = "tls_connector_on_another_port",
                .serverXml = Server(kHttp + TlsConnector("@ALT@", "      <SSLHostConfig>" + OldCertificate() +
                                                                      "</SSLHostConfig>\n")),
                .domains = kSite,
                .tlsNames = kSiteAndTwin},
        Outcome{.name = "connector_on_127_0_0_10_with_an_executor_and_an_ajp_connector",
                .serverXml = Server(
                    "    <Executor name=\"pool\" namePrefix=\"exec-\" maxThreads=\"20\" minSpareThreads=\"2\"/>\n"
                    "    <Connector executor=\"pool\" port=\"@HTTP@\" address=\"127.0.0.10\" protocol=\"HTTP/1.1\"/>\n"
                    "    <Connector protocol=\"AJP/1.3\" address=\"127.0.0.1\" port=\"@ALT@\" secretRequired=\"false\"/>\n"),
                .domains = {"ten.test"},
                .tlsNames = {"ten.test", "www.ten.test"},
                .address = "127.0.0.10"},
        // The deployment belongs to the Service whose Connector is on the
        // HTTP port, not to the first one.
        Outcome{.name = "second_service_serves_the_http_port",
                .serverXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n"
                             "  <Service name=\"Other\">\n"
                             "    <Connector port=\"@ALT@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\"/>\n"
                             "    <Engine name=\"Other\" defaultHost=\"other.test\">\n" +
                             kOther +
                             "    </Engine>\n  </Service>\n"
                             "  <Service name=\"Catalina\">\n" +
                             kHttp +
                             "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
                             "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
                             "    </Engine>\n  </Service>\n</Server>\n",
                .domains = kSite,
                .tlsNames = kSiteAndTwin,
                .files = kOtherSite},
        // The HTTPS port belongs to another Service: a Connector added beside
        // the HTTP one could not bind it.
        Outcome{.name = "https_port_held_by_another_service",
                .serverXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n"
                             "  <Service name=\"Catalina\">\n" +
                             kHttp +
                             "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
                             "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
                             "    </Engine>\n  </Service>\n"
                             "  <Service name=\"Other\">\n"
                             "    <Connector port=\"@HTTPS@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\"/>\n"
                             "    <Engine name=\"Other\" defaultHost=\"other.test\">\n" +
                             kOther + "    </Engine>\n  </Service>\n</Server>\n",
                .domains = kSite,
                .failure = "another Service",
                .files = kOtherSite},
        // site.test has an SSLHostConfig of its own, which must take the new
        // certificate; its twin www.site.test falls to the default one.
        Outcome{.name = "requested_name_has_its_own_ssl_host_config",
                .serverXml = Server(kHttp + TlsConnector("@HTTPS@", "      <SSLHostConfig hostName=\"site.test\">" +
                                                                        OldCertificate() +
                                                                        "</SSLHostConfig>\n      <SSLHostConfig>" +
                                                                        OldCertificate() + "</SSLHostConfig>\n")),
                .domains = kSite,
                .tlsNames = kSiteAndTwin},
        // other.test's own SSLHostConfig is not touched.
        Outcome{.name = "requested_name_falls_to_the_default_ssl_host_config",
                .serverXml = Server(kHttp + TlsConnector("@HTTPS@", "      <SSLHostConfig hostName=\"other.test\">" +
                                                                        OldCertificate() +
                                                                        "</SSLHostConfig>\n      <SSLHostConfig>" +
                                                                        OldCertificate() + "</SSLHostConfig>\n"),
                                    kOther),
                .domains = kSite,
                .tlsNames = kSiteAndTwin,
                .keepOld = {"other.test"},
                .files = kOtherSite},
        Outcome{.name = "catalina_base_apart_from_catalina_home",
                .serverXml = Server(kHttp),
                .domains = kSite,
                .tlsNames = kSiteAndTwin,
                .separateBase = true},
        Outcome{.name = "folders_with_accent_and_chinese",
                .serverXml = Server(kHttp),
                .domains = kSite,
                .tlsNames = kSiteAndTwin,
                .rootName = "tomcat-é-中",
                .separateBase = true},
        // A byte-order mark, CR LF line ends, a document type and single
        // quotes: all kept where nothing was meant to change.
        Outcome{.name = "bom_crlf_doctype_and_single_quotes",
                .serverXml = ReplaceAll("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<!DOCTYPE Server>\n" +
                                            Server("    <Connector port='@HTTP@' address='127.0.0.1' "
                                                   "protocol='HTTP/1.1'/>\n")
                                                .substr(Server("").find('\n') + 1),
                                        "\n", "\r\n"),
                .domains = kSite,
                .tlsNames = kSiteAndTwin},
        // The HTTPS Connector names an address this machine does not have:
        // Tomcat runs without it, and would after the deployment too.
        Outcome{.name = "tls_connector_on_an_address_not_of_this_machine",
                .serverXml = Server(kHttp + ReplaceAll(OldTlsConnector(), "127.0.0.1", "203.0.113.5")),
                .domains = kSite,
                .failure = "not one of this machine's"},
        // Entities Tomcat expands but the deployment would read as written.
        Outcome{.name = "entity_references",
                .serverXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE Server [\n  <!ENTITY tls \"@HTTPS@\">\n]>\n" +
                             Server(kHttp + TlsConnector("&tls;", "      <SSLHostConfig>" + OldCertificate() +
                                                                      "</SSLHostConfig>\n"))
                                 .substr(Server("").find('\n') + 1),
                .domains = kSite,
                .failure = "entity"},
        // The gateway issues a certificate that does not name the request.
        Outcome{.name = "issued_certificate_does_not_name_the_request",
                .serverXml = Server(kHttp),
                .domains = kSite,
                .failure = "does not name site.test",
                .hostile = "wrong-name",
                .failsAt = FailsAt::IssuedCertificate},
        // A Connector holds the HTTPS port but is no HTTPS one: the added
        // Connector cannot bind, Tomcat goes on presenting the old
        // certificate, and the run puts server.xml back and restarts Tomcat.
        // The keystore it wrote, and the Host folder Tomcat made for the new
        // name, go with it.
        Outcome{.name = "new_connector_cannot_take_the_https_port",
                .serverXml = Server(kHttp + ReplaceAll(OldTlsConnector(), "scheme=\"https\" secure=\"true\"",
                                                       "scheme=\"http\"")),
                .domains = kSite,
                .failure = "does not present the new certificate",
                .failsAt = FailsAt::Start}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

}  // namespace
