// The server.xml reads and edits of the Tomcat configurator, on small documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/XmlDocument.h"
#include "deploy/CertFiles.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "support/TestGatewaySite.h"

namespace {

// Parses the text into a new document. A parse failure is only recorded as a test failure, so the
// document is still returned and the test goes on to fail on its own checks.
CXmlDocument Doc(const std::wstring& text) {
    CXmlDocument doc;
    EXPECT_TRUE(doc.SetText(text));
    return doc;
}

std::wstring Wrap(const std::wstring& connectors, const std::wstring& hosts) {
    return L"<?xml version=\"1.0\"?>\n<Server port=\"8005\">\n  <Service name=\"Catalina\">\n" + connectors +
           L"    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n" + hosts + L"    </Engine>\n  </Service>\n</Server>\n";
}

// Plain HTTP connector on 8080 with no SSL attributes. It takes one text line, so everything after
// it moves down by one.
const std::wstring kHttp = L"    <Connector port=\"8080\" protocol=\"HTTP/1.1\"/>\n";
// Three Hosts. localhost has a Context, a Valve and one Alias. One Host has an empty name. The
// last has a name and a first Alias padded with spaces, which checks that reads trim values and
// skip the unnamed Host.
const std::wstring kHosts =
    L"      <Host name=\"localhost\" appBase=\"webapps\">\n"
    L"        <Context path=\"/app\" docBase=\"app\"/>\n"
    L"        <Valve className=\"org.apache.catalina.valves.AccessLogValve\"/>\n"
    L"        <Alias>a.test</Alias>\n"
    L"      </Host>\n"
    L"      <Host name=\"\" appBase=\"x\"/>\n"
    L"      <Host name=\" b.test \" appBase=\"/srv/b\"><Alias> www.b.test</Alias><Alias>b2.test</Alias></Host>\n";

TEST(TomcatServerXml, ReadsHostsAliasesAndTheDefaultHost) {
    CXmlDocument doc = Doc(Wrap(kHttp, kHosts));
    const TomcatEngine engine = ReadTomcatEngine(doc);
    EXPECT_EQ(engine.defaultHost, L"localhost");
    ASSERT_EQ(engine.hosts.size(), 2u);  // the unnamed Host is left out
    EXPECT_EQ(engine.hosts[0].name, L"localhost");
    EXPECT_EQ(engine.hosts[0].aliases, std::vector<std::wstring>{L"a.test"});
    EXPECT_EQ(engine.hosts[1].name, L"b.test");
    EXPECT_EQ(engine.hosts[1].appBase, L"/srv/b");
    EXPECT_EQ(engine.hosts[1].aliases, (std::vector<std::wstring>{L"www.b.test", L"b2.test"}));
    EXPECT_EQ(TomcatHostServing(doc, L"WWW.B.test"), L"b.test");
    EXPECT_EQ(TomcatHostServing(doc, L"none.test"), L"");
}

// The window shows only "undefined": the run log must say which element of
// server.xml was missing, and where.
TEST(TomcatServerXml, MissingServerServiceOrEngineIsUndefinedAndLogsWhere) {
    // Each case has a name for the trace, the document text, the read to run on it, and the text
    // expected in the run log after "[Error] ".
    struct Case {
        const char* name;
        std::wstring text;
        std::function<void(CXmlDocument&)> read;
        std::string logged;
    };
    const std::wstring twoLines = L"<?xml version=\"1.0\"?>\n<Server port=\"8005\">\n  <Service name=\"Catalina\">\n"
                                  L"    <Connector port=\"8080\"/>\n  </Service>\n</Server>\n";
    // Each message names the parent that was searched and the text line where it opens. With no
    // parent, the message says "the top level" instead. Service index 1 is reported as "number 2",
    // so the index counts from zero while the message counts from one.
    const std::vector<Case> cases{
        {"no Server", L"<Config/>", [](CXmlDocument& d) { ReadTomcatEngine(d); },
         "TomcatServerXml FindServer, server.xml: no element Server in the top level"},
        {"no Service", L"<Server/>", [](CXmlDocument& d) { ReadTomcatEngine(d); },
         "TomcatServerXml EnterService, server.xml: no element Service number 1 in <Server> (line 1)"},
        {"no Engine", twoLines, [](CXmlDocument& d) { ReadTomcatEngine(d); },
         "ReadTomcatEngine, server.xml: no element Engine in <Service> (line 3)"},
        {"no second Service", twoLines, [](CXmlDocument& d) { FindHttpsConnector(d, 8443, 1); },
         "TomcatServerXml EnterService, server.xml: no element Service number 2 in <Server> (line 2)"},
        {"no Engine for an Alias", twoLines, [](CXmlDocument& d) { AddTomcatAlias(d, L"localhost", L"a.test"); },
         "TomcatServerXml EnterEngine, server.xml: no element Engine in <Service> (line 3)"},
    };
    // For each case the log size is recorded first, so only what this read appends is searched.
    // The read must throw an exception whose text is TEXT_UNDEFINED.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logPath = GetLogFilePath();
        // Before the first logged error the log file may not exist yet. A missing file counts as
        // size zero, so the whole file is searched.
        const std::uintmax_t logBefore = std::filesystem::exists(logPath) ? std::filesystem::file_size(logPath) : 0;
        CXmlDocument doc = Doc(c.text);
        std::wstring thrown;
        try {
            c.read(doc);
        } catch (const std::exception& e) {
            thrown = GetExceptionText(e);
        }
        EXPECT_EQ(thrown, TEXT_UNDEFINED);
        // Skipping the first logBefore characters keeps a message written by an earlier case from
        // satisfying this one.
        const std::string log = testsupport::ReadFileForTest(logPath).substr(logBefore);
        EXPECT_NE(log.find("[Error] " + c.logged), std::string::npos) << log;
    }
}

// Only the 8443 port counts as HTTPS, and SSLEnabled="true" is required. scheme and secure may be
// left out (fifth case), but scheme="http" or secure="false" rules the Connector out.
TEST(TomcatServerXml, HttpsConnectorNeedsPortAndSslWithoutOtherSchemeOrSecure) {
    struct Case {
        std::wstring connector;
        bool https;
    } cases[] = {
        {L"<Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\"/>", true},
        {L"<Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"false\"/>", false},
        {L"<Connector port=\"9443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\"/>", false},
        {L"<Connector port=\"8443\" scheme=\"https\" secure=\"true\"/>", false},
        {L"<Connector port=\"8443\" SSLEnabled=\"true\"/>", true},
        {L"<Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"http\"/>", false},
    };
    for (const Case& c : cases) {
        // The plain 8080 connector stays in front of each case, so the search must not take it for
        // the HTTPS one.
        CXmlDocument doc = Doc(Wrap(kHttp + c.connector + L"\n", kHosts));
        EXPECT_EQ(FindHttpsConnector(doc, 8443), c.https) << std::string(c.connector.begin(), c.connector.end());
    }
}

// Keystore settings for port 8443. The pass phrase contains "&", so the tests can see it written
// as "&amp;". sslHostConfig chooses between the nested SSLHostConfig/Certificate form and
// attributes on the Connector.
TomcatKeystoreSettings Settings(bool sslHostConfig) {
    TomcatKeystoreSettings s;
    s.httpsPort = 8443;
    s.keystorePath = L"/opt/t/conf/sslcert/a.test.pfx";
    s.passPhrase = L"p&ss";
    s.protocolsAttrName = L"sslEnabledProtocols";
    s.sslHostConfig = sslHostConfig;
    return s;
}

// A new Connector is expected as one element with exactly these attributes in this order. The
// keystore doubles as the truststore, the pass phrase is escaped, and the protocols attribute
// takes the name given in the settings.
TEST(TomcatServerXml, NewConnectorAfterTheLastOneWithTheAttributesInOrder) {
    CXmlDocument doc = Doc(Wrap(kHttp, kHosts));
    ConfigTomcatHttpsConnector(doc, Settings(false));
    const std::wstring& text = doc.GetDocumentText();
    const std::wstring expected =
        L"<Connector port=\"8443\" protocol=\"org.apache.coyote.http11.Http11NioProtocol\" maxThreads=\"150\" "
        L"SSLEnabled=\"true\" scheme=\"https\" secure=\"true\" keystoreType=\"PKCS12\" "
        L"keystoreFile=\"/opt/t/conf/sslcert/a.test.pfx\" keystorePass=\"p&amp;ss\" clientAuth=\"false\" "
        L"sslEnabledProtocols=\"TLSv1,TLSv1.1,TLSv1.2\" truststoreFile=\"/opt/t/conf/sslcert/a.test.pfx\" "
        L"truststorePass=\"p&amp;ss\"/>";
    const auto at = text.find(expected);
    ASSERT_NE(at, std::wstring::npos) << std::string(text.begin(), text.end());
    // The new element must lie after the 8080 Connector and before <Engine. That places it after
    // the last existing Connector of the Service.
    EXPECT_LT(text.find(L"port=\"8080\""), at);
    EXPECT_LT(at, text.find(L"<Engine"));
    EXPECT_TRUE(FindHttpsConnector(doc, 8443));
}

// An existing 8443 Connector keeps its protocol and maxThreads, and its keystoreFile is replaced.
// Its own protocols attribute name, sslProtocols, gets the new list, and the settings'
// sslEnabledProtocols is never added. clientAuth, written only on a new Connector, stays absent.
TEST(TomcatServerXml, ExistingConnectorKeepsItsOwnAttributesAndProtocolName) {
    const std::wstring https =
        L"    <Connector port=\"8443\" protocol=\"HTTP/1.1\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\" "
        L"maxThreads=\"400\" keystoreFile=\"conf/old.jks\" sslProtocols=\"TLSv1.2\"/>\n";
    CXmlDocument doc = Doc(Wrap(kHttp + https, kHosts));
    ConfigTomcatHttpsConnector(doc, Settings(false));
    const std::wstring& text = doc.GetDocumentText();
    EXPECT_NE(text.find(L"protocol=\"HTTP/1.1\" SSLEnabled"), std::wstring::npos);
    EXPECT_NE(text.find(L"maxThreads=\"400\""), std::wstring::npos);
    EXPECT_NE(text.find(L"keystoreFile=\"/opt/t/conf/sslcert/a.test.pfx\""), std::wstring::npos);
    EXPECT_NE(text.find(L"sslProtocols=\"TLSv1,TLSv1.1,TLSv1.2\""), std::wstring::npos);
    EXPECT_EQ(text.find(L"sslEnabledProtocols"), std::wstring::npos);
    EXPECT_EQ(text.find(L"old.jks"), std::wstring::npos);
    EXPECT_EQ(text.find(L"clientAuth"), std::wstring::npos);
}

TEST(TomcatServerXml, SslHostConfigFormForNewAndExistingConnectors) {
    {
        // In the SSLHostConfig form the Connector carries no keystoreFile attribute. The keystore
        // sits on a Certificate element with its path, escaped password and PKCS12 type.
        CXmlDocument doc = Doc(Wrap(kHttp, kHosts));
        ConfigTomcatHttpsConnector(doc, Settings(true));
        const std::wstring& text = doc.GetDocumentText();
        EXPECT_EQ(text.find(L"keystoreFile="), std::wstring::npos);
        EXPECT_NE(text.find(L"<Certificate certificateKeystoreFile=\"/opt/t/conf/sslcert/a.test.pfx\" "
                            L"certificateKeystorePassword=\"p&amp;ss\" certificateKeystoreType=\"PKCS12\"/>"),
                  std::wstring::npos)
            << std::string(text.begin(), text.end());
        // The written form reads back: the new keystore counts as in use.
        EXPECT_EQ(CollectTomcatKeystoreFiles(doc), (std::vector<std::wstring>{L"/opt/t/conf/sslcert/a.test.pfx"}));
    }
    {
        // An existing connector with PEM certificates: they give way to the keystore.
        const std::wstring https =
            L"    <Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\">\n"
            L"      <SSLHostConfig protocols=\"TLSv1.2\">\n"
            L"        <Certificate certificateFile=\"conf/c.pem\" certificateKeyFile=\"conf/k.pem\" type=\"RSA\"/>\n"
            L"        <Certificate certificateFile=\"conf/ec.pem\" type=\"EC\"/>\n"
            L"      </SSLHostConfig>\n    </Connector>\n";
        // Both .pem Certificates are removed. The one SSLHostConfig keeps its protocols attribute
        // and gets the keystore Certificate. The edited text is then parsed again to check that it
        // still reads as an HTTPS Connector.
        CXmlDocument doc = Doc(Wrap(kHttp + https, kHosts));
        ConfigTomcatHttpsConnector(doc, Settings(true));
        const std::wstring& text = doc.GetDocumentText();
        EXPECT_EQ(text.find(L".pem"), std::wstring::npos) << std::string(text.begin(), text.end());
        // If the first and last positions are equal, there is exactly one SSLHostConfig; the
        // checks after it rule out there being none.
        EXPECT_EQ(text.find(L"<SSLHostConfig"), text.rfind(L"<SSLHostConfig"));
        EXPECT_NE(text.find(L"protocols=\"TLSv1.2\""), std::wstring::npos);
        EXPECT_NE(text.find(L"certificateKeystoreFile=\"/opt/t/conf/sslcert/a.test.pfx\""), std::wstring::npos);
        CXmlDocument again = Doc(text);
        EXPECT_TRUE(FindHttpsConnector(again, 8443));
    }
}

// The expected list is sorted and has no duplicates: k/a.pfx is both keystoreFile and
// truststoreFile but appears once. Files come from every Connector, including 9444 with scheme
// http and 9445, and from CA, chain, key and SSLCertificate* attributes alike.
TEST(TomcatServerXml, KeyFilesInUseAndConnectorPorts) {
    // Keystores and PEM files, on Connectors, SSLHostConfigs and
    // Certificates, of HTTPS Connectors and of one that is not (yet).
    const std::wstring connectors =
        kHttp +
        L"    <Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\" keystoreFile=\"k/a.pfx\" "
        L"truststoreFile=\"k/a.pfx\"/>\n"
        L"    <Connector port=\"9443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\">"
        L"<SSLHostConfig caCertificateFile=\"k/ca.crt\"><Certificate certificateKeystoreFile=\"k/b.pfx\"/>"
        L"<Certificate certificateFile=\"conf/sslcert/s.test.crt\" certificateKeyFile=\"conf/sslcert/s.test.key\" "
        L"certificateChainFile=\"conf/sslcert/s.test.chain.crt\"/></SSLHostConfig></Connector>\n"
        L"    <Connector port=\"9444\" SSLEnabled=\"true\" scheme=\"http\" secure=\"true\" keystoreFile=\"k/c.pfx\"/>\n"
        L"    <Connector port=\"9445\" SSLEnabled=\"true\" SSLCertificateFile=\"k/apr.crt\" "
        L"SSLCertificateKeyFile=\"k/apr.key\" certificateFile=\"k/d.crt\"/>\n"
        L"    <Connector port=\"${port.shutdown}\"/>\n";
    CXmlDocument doc = Doc(Wrap(connectors, kHosts));
    EXPECT_EQ(CollectTomcatKeystoreFiles(doc),
              (std::vector<std::wstring>{L"conf/sslcert/s.test.chain.crt", L"conf/sslcert/s.test.crt",
                                         L"conf/sslcert/s.test.key", L"k/a.pfx", L"k/apr.crt", L"k/apr.key",
                                         L"k/b.pfx", L"k/c.pfx", L"k/ca.crt", L"k/d.crt"}));
    // A new keystore never takes the name of a PEM file in use.
    EXPECT_EQ(UniqueCertName(L"s.test", CollectTomcatKeystoreFiles(doc)), L"s.test(1)");
    // Ports are listed in document order. The "${port.shutdown}" Connector is left out because its
    // port is not a number.
    EXPECT_EQ(TomcatConnectorPorts(doc), (std::vector<int>{8080, 8443, 9443, 9444, 9445}));
}

// "B.TEST" finds the Host named " b.test ", so the lookup ignores case and padding. A Host name
// that matches nothing gives false for both adding an alias and copying a Host.
TEST(TomcatServerXml, AliasGoesUnderTheHostAndACopyTakesNoChildren) {
    CXmlDocument doc = Doc(Wrap(kHttp, kHosts));
    EXPECT_TRUE(AddTomcatAlias(doc, L"B.TEST", L"c.test"));
    EXPECT_FALSE(AddTomcatAlias(doc, L"none.test", L"d.test"));
    EXPECT_TRUE(AddTomcatHostCopy(doc, L"localhost", L"new.test"));
    EXPECT_FALSE(AddTomcatHostCopy(doc, L"none.test", L"other.test"));

    const TomcatEngine engine = ReadTomcatEngine(doc);
    // Three Hosts: the unnamed one is still skipped, and the copy comes last at index 2.
    ASSERT_EQ(engine.hosts.size(), 3u);
    EXPECT_EQ(engine.hosts[1].aliases, (std::vector<std::wstring>{L"www.b.test", L"b2.test", L"c.test"}));
    EXPECT_EQ(engine.hosts[2].name, L"new.test");
    EXPECT_EQ(engine.hosts[2].appBase, L"webapps");
    EXPECT_TRUE(engine.hosts[2].aliases.empty());
    const std::wstring& text = doc.GetDocumentText();
    // Context occurs once, so the copy of localhost did not take its Context; the next line checks
    // the same for the Valve.
    EXPECT_EQ(text.find(L"<Context"), text.rfind(L"<Context"));
    EXPECT_EQ(text.find(L"<Valve"), text.rfind(L"<Valve"));
    // The copy is an empty element holding only name, then the appBase of the Host it was copied
    // from.
    EXPECT_NE(text.find(L"<Host name=\"new.test\" appBase=\"webapps\"/>"), std::wstring::npos);
    // The copy can take an Alias of its own.
    EXPECT_TRUE(AddTomcatAlias(doc, L"new.test", L"www.new.test"));
    EXPECT_EQ(TomcatHostServing(doc, L"www.new.test"), L"new.test");
}

// Tomcat picks an SSLHostConfig per name: its own by hostName, a wildcard
// one, else the default. Each one a requested name falls to takes the
// keystore; the others keep their certificates.
TEST(TomcatServerXml, EverySslHostConfigARequestedNameFallsToTakesTheKeystore) {
    // One Connector with four SSLHostConfigs: an exact a.test, a wildcard *.w.test, other.test,
    // and one without hostName that acts as the default.
    const std::wstring configs =
        L"    <Connector port=\"8443\" SSLEnabled=\"true\">\n"
        L"      <SSLHostConfig hostName=\"a.test\"><Certificate certificateFile=\"a.pem\"/></SSLHostConfig>\n"
        L"      <SSLHostConfig hostName=\"*.w.test\"><Certificate certificateFile=\"w.pem\"/></SSLHostConfig>\n"
        L"      <SSLHostConfig hostName=\"other.test\"><Certificate certificateFile=\"o.pem\"/></SSLHostConfig>\n"
        L"      <SSLHostConfig><Certificate certificateFile=\"d.pem\"/></SSLHostConfig>\n"
        L"    </Connector>\n";
    struct Case {
        std::vector<std::wstring> names;
        std::vector<std::wstring> replaced;  // certificate files that must be gone
        // Certificate files that must still be there.
        std::vector<std::wstring> kept;
    };
    const Case cases[] = {
        {{L"a.test"}, {L"a.pem"}, {L"w.pem", L"o.pem", L"d.pem"}},
        {{L"A.TEST", L"www.a.test"}, {L"a.pem", L"d.pem"}, {L"w.pem", L"o.pem"}},
        {{L"x.w.test"}, {L"w.pem"}, {L"a.pem", L"o.pem", L"d.pem"}},
        {{L"new.test"}, {L"d.pem"}, {L"a.pem", L"w.pem", L"o.pem"}},
    };
    for (const Case& c : cases) {
        CXmlDocument doc = Doc(Wrap(kHttp + configs, kHosts));
        TomcatKeystoreSettings s = Settings(true);
        s.names = c.names;
        ConfigTomcatHttpsConnector(doc, s);
        const std::wstring& text = doc.GetDocumentText();
        const std::string shown(text.begin(), text.end());
        for (const std::wstring& file : c.replaced) EXPECT_EQ(text.find(file), std::wstring::npos) << shown;
        for (const std::wstring& file : c.kept) EXPECT_NE(text.find(file), std::wstring::npos) << shown;
        // Counts mentions of the keystore file. One is expected per replaced config, so this form
        // writes no truststore copy of the path.
        std::size_t keystores = 0;
        for (std::size_t at = text.find(L"a.test.pfx"); at != std::wstring::npos; at = text.find(L"a.test.pfx", at + 1)) {
            ++keystores;
        }
        EXPECT_EQ(keystores, c.replaced.size()) << shown;
        // The a.test SSLHostConfig must still come first, so the configs keep their order.
        EXPECT_EQ(text.find(L"<SSLHostConfig"), text.find(L"<SSLHostConfig hostName=\"a.test\"")) << shown;
    }
}

// The Service whose Connector is on the HTTP port is the one deployed into;
// its Engine's Hosts are the sites.
TEST(TomcatServerXml, ServiceOfTheHttpPort) {
    // Service A has only 9080, and Service B has 8080 and 8443.
    const std::wstring text =
        L"<Server>\n"
        L"  <Service name=\"A\"><Connector port=\"9080\"/><Engine defaultHost=\"a\"><Host name=\"a\"/></Engine></Service>\n"
        L"  <Service name=\"B\"><Connector port=\"8080\"/><Connector port=\"8443\" SSLEnabled=\"true\"/>"
        L"<Engine defaultHost=\"b\"><Host name=\"b\"/></Engine></Service>\n"
        L"</Server>\n";
    CXmlDocument doc = Doc(text);
    // TomcatServiceFor returns a zero-based index and matches the HTTP port first (8080 gives 1,
    // 9080 gives 0). With no HTTP match it uses the HTTPS port (7000 and 8443 give 1). With
    // neither it gives 0.
    EXPECT_EQ(TomcatServiceFor(doc, 8080, 8443), 1);
    EXPECT_EQ(TomcatServiceFor(doc, 9080, 8443), 0);
    EXPECT_EQ(TomcatServiceFor(doc, 7000, 8443), 1);
    EXPECT_EQ(TomcatServiceFor(doc, 7000, 7001), 0);
    EXPECT_EQ(ReadTomcatEngine(doc, 1).hosts.front().name, L"b");
    EXPECT_TRUE(FindHttpsConnector(doc, 8443, 1));
    EXPECT_FALSE(FindHttpsConnector(doc, 8443, 0));
    // Finds a different Service with a Connector on the port, or -1. From Service 1 its own 8443
    // does not count.
    EXPECT_EQ(OtherServiceOnPort(doc, 0, 8443), 1);
    EXPECT_EQ(OtherServiceOnPort(doc, 1, 8443), -1);
    // Ports are gathered across all Services in document order.
    EXPECT_EQ(TomcatConnectorPorts(doc), (std::vector<int>{9080, 8080, 8443}));
    EXPECT_TRUE(AddTomcatHostCopy(doc, L"b", L"c.test", 1));
    // The copy was made in Service 1, so only that Service's Engine serves c.test.
    EXPECT_EQ(TomcatHostServing(doc, L"c.test", 1), L"c.test");
    EXPECT_EQ(TomcatHostServing(doc, L"c.test", 0), L"");
}

TEST(TomcatServerXml, OwnEntityReferencesAreFoundOutsideCommentsAndDeclarations) {
    struct Case {
        std::wstring text;
        std::wstring found;
    };
    const Case cases[] = {
        {L"<!DOCTYPE Server [<!ENTITY p \"8443\">]>\n<Server>\n<Connector port=\"&p;\"/></Server>", L"&p; (line 3)"},
        {L"<!DOCTYPE Server [<!ENTITY hosts SYSTEM \"hosts.xml\">]>\n<Server><Engine>&hosts;</Engine></Server>",
         L"&hosts; (line 2)"},
        {L"<!DOCTYPE Server [<!ENTITY p \"8443\">]>\n<Server a=\"&amp;&lt;&#65;&#x42;\"><!-- &p; --><![CDATA[&p;]]></Server>",
         L""},
        {L"<Server a=\"x&y\">R&amp;D</Server>", L""},
    };
    for (const Case& c : cases) {
        CXmlDocument doc = Doc(c.text);
        EXPECT_EQ(FirstOwnEntityReference(doc), c.found) << std::string(c.text.begin(), c.text.end());
    }
}

// Property references Tomcat replaces where sites and ports are read; the
// usual ones in file paths are no concern.
TEST(TomcatServerXml, PropertyReferencesWhereSitesAndPortsAreRead) {
    struct Case {
        std::wstring connectors;
        std::wstring hosts;
        std::wstring found;
    };
    // Opens an HTTPS Connector and an SSLHostConfig whose hostName the case completes.
    const std::wstring tls = L"    <Connector port=\"8443\" SSLEnabled=\"true\">\n      <SSLHostConfig hostName=\"";
    const Case cases[] = {
        {kHttp + L"    <Connector port=\"${https.port}\"/>\n", kHosts, L"${https.port} in <Connector>, line 5"},
        {kHttp + tls + L"${site}\"/>\n    </Connector>\n", kHosts, L"${site} in <SSLHostConfig>, line 6"},
        {kHttp, L"      <Host name=\"${host.name}\" appBase=\"webapps\"/>\n", L"${host.name} in <Host>, line 6"},
        {kHttp, L"      <Host name=\"a.test\"><Alias>${alias}</Alias></Host>\n", L"${alias} in <Alias>, line 6"},
        {kHttp + tls + L"a.test\"><Certificate certificateFile=\"${catalina.base}/conf/a.pem\"/></SSLHostConfig>\n"
                       L"    </Connector>\n",
         L"      <Host name=\"a.test\" appBase=\"${catalina.base}/webapps\"/>\n", L""},
    };
    for (const Case& c : cases) {
        CXmlDocument doc = Doc(Wrap(c.connectors, c.hosts));
        // The second argument is the Service index; Wrap has only Service 0.
        EXPECT_EQ(FirstPropertyReference(doc, 0), c.found) << std::string(c.hosts.begin(), c.hosts.end());
    }
    // A Connector port of another Service counts too; its Hosts do not.
    CXmlDocument two = Doc(
        L"<Server><Service><Connector port=\"${p}\"/><Engine><Host name=\"${h}\"/></Engine></Service>"
        L"<Service><Connector port=\"8080\"/><Engine><Host name=\"b\"/></Engine></Service></Server>");
    EXPECT_EQ(FirstPropertyReference(two, 1), L"${p} in <Connector>, line 1");
}

}  // namespace
