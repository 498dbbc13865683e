// The Apache configurator's SSL step on real files: which file gets the
// Listen line, the module line and the session cache, and that a refused
// step writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <openssl/evp.h>

#include "common/Utf8Conv.h"
#include "deploy/apache/KeltoApache.h"
#include "support/TestGatewayCa.h"
#include "support/TempRoot.h"
#include "support/KeltoTestAccess.h"

namespace {

class FixtureApache : public KeltoApache {
public:
    // Names resolve as `addresses` says, never through the machine.
    explicit FixtureApache(const std::string& root, std::map<std::wstring, std::string> addresses = {}) {
        StateOf(*this).webRoot = Utf8ToWide(root);
        configPath = StateOf(*this).webRoot + L"conf/httpd.conf";
        StateOf(*this).domainPlan = DomainPlan([addresses](const std::wstring& name) {
            const auto it = addresses.find(name);
            return it == addresses.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second};
        });
    }
    void ListSites() {
        SiteAddrList sites;
        GetSitesInfo(sites);
    }
    void Deploy(const SiteAddrList& domains) {
        SiteAddrList sites;
        GetSitesInfo(sites);
        StateOf(*this).requestedDomains = domains;
        crtFilePath = StateOf(*this).webRoot + L"conf/sslcert/n.crt";
        keyFilePath = StateOf(*this).webRoot + L"conf/sslcert/n.key";
        chainFilePath = StateOf(*this).webRoot + L"conf/sslcert/n.chain.crt";
        ConfigCert();
    }
    using KeltoApache::AreNamesOfOneSite;
    using KeltoApache::CheckEditableFiles;
    using KeltoApache::GetMappedSiteAddr;
};

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const char* kVhost = "<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot /srv/a\n</VirtualHost>\n";

TEST(KeltoApacheConfig, ListenModuleAndSessionCacheGoWhereTheyBelong) {
    struct {
        const char* name;
        const char* httpd;
        const char* ssl;  // conf/extra/httpd-ssl.conf, nullptr: none
        const char* httpdAfter;
        const char* sslAfter;
    } cases[] = {
        {"no ssl file: after the last Listen and the last active LoadModule of httpd.conf",
         "LoadModule a_module modules/a.so\n#LoadModule ssl_module modules/mod_ssl.so\nLoadModule b_module modules/b.so\n"
         "Listen 80\nListen 8080",
         nullptr,
         "LoadModule a_module modules/a.so\n#LoadModule ssl_module modules/mod_ssl.so\nLoadModule b_module modules/b.so\n"
         "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nListen 8080\nListen 443\n",
         nullptr},
        {"an included ssl file takes the Listen line and its session cache is fixed",
         "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nInclude conf/extra/httpd-ssl.conf\n",
         "SSLSessionCache \"shmcb:logs/c(512000)\"\nSSLSessionCache none\n",
         "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nInclude conf/extra/httpd-ssl.conf\n",
         "Listen 443\nSSLSessionCache nonenotnull\nSSLSessionCache none\n"},
        {"a Listen for the port anywhere in force: nothing added",
         "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nInclude conf/extra/httpd-ssl.conf\n",
         "Listen 443 https\n",
         "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nInclude conf/extra/httpd-ssl.conf\n",
         "Listen 443 https\n"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.Write("conf/httpd.conf", std::string(c.httpd));
        if (c.ssl) root.Write("conf/extra/httpd-ssl.conf", c.ssl);
        root.Write("conf/extra/other.conf", "");
        FixtureApache k(root.path());
        ASSERT_NO_THROW(k.Deploy({L"b.test"})) << c.name;
        // Only the Listen, module and cache lines differ: b.test has no section.
        const std::string httpd = Read(root.path() + "conf/httpd.conf");
        EXPECT_EQ(httpd.substr(0, std::string(c.httpdAfter).size()), c.httpdAfter) << c.name;
        if (c.ssl) {
            const std::string ssl = Read(root.path() + "conf/extra/httpd-ssl.conf");
            EXPECT_EQ(ssl.substr(0, std::string(c.sslAfter).size()), c.sslAfter) << c.name;
        }
    }
}

TEST(KeltoApacheConfig, RefusedStepWritesNothing) {
    TempRoot root;
    // Two site folders: a name no site serves cannot be given one.
    const std::string httpd = std::string("Listen 80\nServerName main.test\nDocumentRoot /srv/main\n") + kVhost;
    root.Write("conf/httpd.conf", httpd);
    FixtureApache k(root.path());
    try {
        k.Deploy({L"a.test", L"c.test"});
        ADD_FAILURE() << "a name no site serves was accepted with two site folders";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("not support user assigned domain name"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(root.path() + "conf/httpd.conf"), httpd);
}

TEST(KeltoApacheConfig, SiteSectionGetsItsSslCopyInItsOwnFile) {
    TempRoot root;
    root.Write("conf/httpd.conf", "Listen 80\nServerName main.test\nDocumentRoot /srv/a\n"
                                  "Include conf/extra/httpd-vhosts.conf\n");
    root.Write("conf/extra/httpd-vhosts.conf", kVhost);
    FixtureApache k(root.path());
    ASSERT_NO_THROW(k.Deploy({L"a.test"}));
    const std::string vhosts = Read(root.path() + "conf/extra/httpd-vhosts.conf");
    EXPECT_EQ(vhosts.substr(0, std::string(kVhost).size()), kVhost);  // the HTTP section stays
    EXPECT_NE(vhosts.find("<VirtualHost *:443>\n  ServerName a.test\n"), std::string::npos) << vhosts;
    EXPECT_NE(vhosts.find("SSLCertificateKeyFile \"" + root.path() + "conf/sslcert/n.key\""), std::string::npos);
    // The main server is not requested: it gets no SSL section.
    EXPECT_EQ(Read(root.path() + "conf/httpd.conf").find("main.test:443"), std::string::npos);
    EXPECT_EQ(std::count(vhosts.begin(), vhosts.end(), '<'), 4);
}

// Paths and names in the files are UTF-8 and read as the text they spell; the
// server's own folder (here with "é" and "中") reaches the files as UTF-8 too,
// never as single bytes, and a stray Latin-1 byte stays as it was.
TEST(KeltoApacheConfig, TextAbove0x7FIsUtf8BothWays) {
    TempRoot temp;
    const std::string server = "caf\xc3\xa9-\xe4\xb8\xad/";
    const std::string httpd = "Listen 80\nServerName main.test\nDocumentRoot /srv/a\n# r\xe9glages\n"
                              "Include conf/sites-\xc3\xa9/*.conf\n";
    const std::string site = "<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot /srv/caf\xc3\xa9\n</VirtualHost>\n";
    temp.Write(server + "conf/httpd.conf", httpd);
    temp.Write(server + "conf/sites-\xc3\xa9/a.conf", site);
    const std::string root = temp.path() + server;
    FixtureApache k(root);
    ASSERT_NO_THROW(k.Deploy({L"a.test"}));
    const auto found = std::find_if(StateOf(k).detectedSites.begin(), StateOf(k).detectedSites.end(),
                                    [](const SiteInfo& s) { return s.siteAddr == L"a.test"; });
    ASSERT_NE(found, StateOf(k).detectedSites.end());
    EXPECT_EQ(found->siteDir, L"/srv/caf\u00e9/");
    const std::string edited = Read(root + "conf/sites-\xc3\xa9/a.conf");
    EXPECT_EQ(edited.substr(0, site.size()), site);
    EXPECT_NE(edited.find("SSLCertificateFile \"" + root + "conf/sslcert/n.crt\""), std::string::npos) << edited;
    EXPECT_NE(edited.find("DocumentRoot /srv/caf\xc3\xa9\n\n\tSSLEngine on"), std::string::npos) << edited;
    const std::string main = Read(root + "conf/httpd.conf");
    EXPECT_NE(main.find("DocumentRoot /srv/a\n# r\xe9glages\nInclude conf/sites-\xc3\xa9/*.conf\n"), std::string::npos)
        << main;
}

// The aliases of every file count, whichever file httpd reads first.
TEST(KeltoApacheConfig, AliasesOfEveryFileWhateverTheOrder) {
    const std::string tls = "<VirtualHost *:443>\n  ServerName a.test\n  ServerAlias www.a.test\n  SSLEngine on\n"
                            "  SSLCertificateFile /c.crt\n  SSLCertificateKeyFile /c.key\n</VirtualHost>\n";
    const std::string other = "<VirtualHost *:80>\n  ServerName b.test\n  ServerAlias www.b.test\n</VirtualHost>\n";
    for (bool tlsFirst : {true, false}) {
        TempRoot root;
        root.Write("conf/httpd.conf", "Listen 80\nServerName main.test\nDocumentRoot /srv/a\nInclude conf/sites\n");
        root.Write("conf/sites/1.conf", tlsFirst ? tls : other);
        root.Write("conf/sites/2.conf", tlsFirst ? other : tls);
        FixtureApache k(root.path());
        k.ListSites();
        EXPECT_TRUE(k.AreNamesOfOneSite(L"a.test", L"www.a.test")) << tlsFirst;
        EXPECT_TRUE(k.AreNamesOfOneSite(L"b.test", L"www.b.test")) << tlsFirst;
        EXPECT_EQ(k.GetMappedSiteAddr(L"www.a.test"), L"a.test") << tlsFirst;
    }
}

// After the module is loaded every file in force is judged again: a Listen
// (or an Include) that only holds with ssl_module, in any file, counts.
TEST(KeltoApacheConfig, ModuleLoadedCountsInEveryFile) {
    struct {
        const char* name;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"listen in an included file",
         {{"conf/httpd.conf", "LoadModule a_module modules/a.so\nListen 80\nInclude conf/ports.conf\n"},
          {"conf/ports.conf", "<IfModule ssl_module>\n  Listen 443\n</IfModule>\n"}}},
        {"include that holds only with the module",
         {{"conf/httpd.conf", "LoadModule a_module modules/a.so\nListen 80\n<IfModule mod_ssl.c>\n"
                              "Include conf/extra/httpd-ssl.conf\n</IfModule>\n"},
          {"conf/extra/httpd-ssl.conf", "Listen 443 https\n"}}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        for (const auto& [path, text] : c.files) root.Write(path, text);
        FixtureApache k(root.path());
        ASSERT_NO_THROW(k.Deploy({L"b.test"})) << c.name;
        int listens = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root.path() + "conf")) {
            const std::string text = Read(e.path().string());
            for (std::size_t at = text.find("Listen 443"); at != std::string::npos; at = text.find("Listen 443", at + 1)) {
                ++listens;
            }
        }
        EXPECT_EQ(listens, 1) << c.name;
    }
}

// A file included inside a <VirtualHost> speaks for that section, as httpd
// reads it: names, folder, TLS and certificate lines, through nested
// includes, globs, paths relative to the root and <IfModule>; a file included
// from both sections of a site counts for each, and for the main server never.
TEST(KeltoApacheConfig, FilesIncludedInASectionAreItsOwn) {
    const std::string main = "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nServerName main.test\n"
                             "DocumentRoot /srv/main\n";
    const std::string siteA = "ServerName a.test\nServerAlias www.a.test\nDocumentRoot /srv/a\n";
    const std::string tlsA = "SSLEngine on\nSSLCertificateFile /c/a.crt\nSSLCertificateKeyFile /c/a.key\n"
                             "SSLCertificateChainFile /c/a.chain.crt\n";
    struct Site {
        std::wstring name, dir;
        bool https;
    };
    struct {
        const char* name;
        std::map<std::string, std::string> files;
        std::vector<Site> sites;         // besides the main server
        SiteAddrList certLines;          // every certificate line in use
    } cases[] = {
        {"name and folder in a snippet shared by the HTTP and the HTTPS section",
         {{"conf/httpd.conf", main + "<VirtualHost *:80>\n  Include conf/snippets/a.conf\n</VirtualHost>\n"
                                     "<VirtualHost *:443>\n  Include conf/snippets/a.conf\n  SSLEngine on\n"
                                     "  SSLCertificateFile /c/own.crt\n  SSLCertificateKeyFile /c/own.key\n</VirtualHost>\n"},
          {"conf/snippets/a.conf", siteA}},
         {{L"a.test", L"/srv/a/", false}, {L"www.a.test", L"/srv/a/", false}, {L"a.test", L"/srv/a/", true},
          {L"www.a.test", L"/srv/a/", true}},
         {L"SSLCertificateFile /c/own.crt", L"SSLCertificateKeyFile /c/own.key"}},
        {"TLS and certificate lines in a snippet, relative to the root, inside <IfModule>",
         {{"conf/httpd.conf", main + "<VirtualHost *:443>\n  " + siteA + "  <IfModule ssl_module>\n"
                                     "    Include conf-available/ssl-a.conf\n  </IfModule>\n</VirtualHost>\n"},
          {"conf-available/ssl-a.conf", tlsA}},
         {{L"a.test", L"/srv/a/", true}, {L"www.a.test", L"/srv/a/", true}},
         {L"SSLCertificateChainFile /c/a.chain.crt", L"SSLCertificateFile /c/a.crt", L"SSLCertificateKeyFile /c/a.key"}},
        {"nested includes through a glob",
         {{"conf/httpd.conf", main + "<VirtualHost *:443>\n  IncludeOptional conf/snippets/a-*.conf\n</VirtualHost>\n"},
          {"conf/snippets/a-1.conf", "Include conf/snippets/inner/name.conf\nInclude conf/snippets/inner/tls.conf\n"},
          {"conf/snippets/inner/name.conf", siteA},
          {"conf/snippets/inner/tls.conf", tlsA}},
         {{L"a.test", L"/srv/a/", true}, {L"www.a.test", L"/srv/a/", true}},
         {L"SSLCertificateChainFile /c/a.chain.crt", L"SSLCertificateFile /c/a.crt", L"SSLCertificateKeyFile /c/a.key"}},
        // httpd gives a section with SSLEngine on and no pair of its own the
        // server level's; without SSLEngine on it stays plain.
        {"SSLEngine on with the server level's pair from an included file",
         {{"conf/httpd.conf", main + "Include conf/tls-default.conf\n<VirtualHost *:443>\n  ServerName a.test\n"
                                     "  DocumentRoot /srv/a\n  SSLEngine on\n</VirtualHost>\n<VirtualHost *:443>\n"
                                     "  ServerName b.test\n  DocumentRoot /srv/b\n</VirtualHost>\n"},
          {"conf/tls-default.conf", "SSLCertificateFile /c/s.crt\nSSLCertificateKeyFile /c/s.key\n"}},
         {{L"a.test", L"/srv/a/", true}},
         {}},
        {"a snippet's lines inside a <Directory> are not the section's",
         {{"conf/httpd.conf", main + "<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot /srv/a\n"
                                     "  <Directory /srv/a>\n    Include conf/snippets/dir.conf\n  </Directory>\n"
                                     "</VirtualHost>\n"},
          {"conf/snippets/dir.conf", "DocumentRoot /srv/wrong\nServerName wrong.test\n"}},
         {{L"a.test", L"/srv/a/", false}},
         {}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        for (const auto& [path, text] : c.files) root.Write(path, text);
        FixtureApache k(root.path());
        ASSERT_NO_THROW(k.ListSites()) << c.name;
        const SiteInfoList& found = StateOf(k).detectedSites;
        ASSERT_FALSE(found.empty()) << c.name;
        EXPECT_EQ(StateOf(k).mainSite.siteAddr, L"main.test") << c.name;
        EXPECT_EQ(StateOf(k).mainSite.siteDir, L"/srv/main/") << c.name;
        std::vector<std::wstring> got, wanted;
        for (std::size_t i = 1; i < found.size(); ++i) {
            got.push_back(found[i].siteAddr + L" " + found[i].siteDir + (found[i].isHttps ? L" https" : L" http"));
        }
        for (const Site& s : c.sites) wanted.push_back(s.name + L" " + s.dir + (s.https ? L" https" : L" http"));
        EXPECT_EQ(got, wanted) << c.name;
        EXPECT_EQ(StateOf(k).certLinesInUse, c.certLines) << c.name;
    }
}

// A certificate PEM over a new key of that type ("RSA", "EC").
std::string CertPem(const char* type) {
    testsupport::PkeyPtr key(std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return testsupport::TestGatewayCa().Issue({"a.test"}, key.get());
}

// Deploys a.test on the tree at root, whose conf/sites/a.conf holds
// `section`: the file must then hold `after` ("@" standing for the root),
// and a renewal must leave it so; with `refusal`, the run fails saying it
// and the file stays as it was. `kept` (below the root) never changes.
void CheckSectionEdit(const TempRoot& root, const std::string& section, const std::string& after,
                      const char* refusal, const std::string& kept, const char* name) {
    const std::string keptText = Read(root.path() + kept);
    FixtureApache k(root.path());
    std::string error;
    try {
        k.Deploy({L"a.test"});
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(Read(root.path() + kept), keptText) << name;
    if (refusal) {
        EXPECT_NE(error.find(refusal), std::string::npos) << name << ": " << error;
        EXPECT_EQ(Read(root.path() + "conf/sites/a.conf"), section) << name;
        return;
    }
    EXPECT_EQ(error, "") << name;
    std::string wanted = after;
    for (std::size_t at = wanted.find('@'); at != std::string::npos; at = wanted.find('@')) {
        wanted.replace(at, 1, root.path());
    }
    EXPECT_EQ(Read(root.path() + "conf/sites/a.conf"), wanted) << name;
    // A renewal replaces the lines the first run wrote there.
    FixtureApache renewal(root.path());
    EXPECT_NO_THROW(renewal.Deploy({L"a.test"})) << name;
    EXPECT_EQ(Read(root.path() + "conf/sites/a.conf"), wanted) << name;
    EXPECT_EQ(Read(root.path() + kept), keptText) << name;
}

// Certificate lines in a file included inside the section: the file stays as
// it is (it may serve other sections) and the new lines stand after it, where
// httpd takes them instead; where they would not win (another key type, a
// certificate without its key line) nothing is written and the file and line
// are named.
TEST(KeltoApacheConfig, CertificateLinesInAnIncludedFile) {
    const std::string main = "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nListen 443\nServerName main.test\n"
                             "DocumentRoot /srv/a\n";
    struct {
        const char* name;
        const char* certType;
        std::string snippet;
        std::string section;
        std::string sectionAfter;  // empty: refused
        const char* refusal;
    } cases[] = {
        {"certificate, key and chain in the snippet",
         "RSA",
         "SSLEngine on\nSSLCertificateFile conf/old.crt\nSSLCertificateKeyFile conf/old.key\n"
         "SSLCertificateChainFile conf/old.chain\nSSLProtocol -all +TLSv1.2\nSSLCipherSuite HIGH\n",
         "<VirtualHost *:443>\n  ServerName a.test\n  Include conf/snippets/tls.conf\n</VirtualHost>\n",
         "<VirtualHost *:443>\n  ServerName a.test\n  Include conf/snippets/tls.conf\n"
         "\tSSLCertificateFile \"@conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"@conf/sslcert/n.key\"\n"
         "\tSSLCertificateChainFile \"@conf/sslcert/n.chain.crt\"\n</VirtualHost>\n",
         nullptr},
        {"an own chain line before the include goes, an old protocol is overruled",
         "RSA",
         "SSLEngine on\nSSLCertificateFile conf/old.crt\nSSLCertificateKeyFile conf/old.key\nSSLProtocol all\n",
         "<VirtualHost *:443>\n  ServerName a.test\n  SSLCertificateChainFile conf/own.chain\n"
         "  Include conf/snippets/tls.conf\n</VirtualHost>\n",
         "<VirtualHost *:443>\n  ServerName a.test\n  Include conf/snippets/tls.conf\n"
         "\tSSLProtocol -all +TLSv1.2 +TLSv1.3\n\t" + std::string(kApacheSslCipherSuite) +
             "\n\tSSLCertificateFile \"@conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"@conf/sslcert/n.key\"\n"
             "\tSSLCertificateChainFile \"@conf/sslcert/n.chain.crt\"\n</VirtualHost>\n",
         nullptr},
        {"an ECDSA certificate would stay served beside the new one",
         "EC",
         "SSLEngine on\nSSLCertificateFile conf/old.crt\nSSLCertificateKeyFile conf/old.key\n",
         "<VirtualHost *:443>\n  ServerName a.test\n  Include conf/snippets/tls.conf\n</VirtualHost>\n",
         "", "tls.conf line 2 names the certificate"},
        {"a certificate without its key line would pair the new certificate with the old key",
         "RSA",
         "SSLEngine on\nSSLCertificateFile conf/old.crt\n",
         "<VirtualHost *:443>\n  ServerName a.test\n  SSLCertificateKeyFile conf/old.key\n"
         "  Include conf/snippets/tls.conf\n</VirtualHost>\n",
         "", "tls.conf line 2: the included SSLCertificateFile and SSLCertificateKeyFile lines do not pair up"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.Write("conf/old.crt", CertPem(c.certType));
        root.Write("conf/snippets/tls.conf", c.snippet);
        root.Write("conf/httpd.conf", main + "Include conf/sites/*.conf\n");
        root.Write("conf/sites/a.conf", c.section);
        CheckSectionEdit(root, c.section, c.sectionAfter, c.refusal, "conf/snippets/tls.conf", c.name);
    }
}

// A TLS section with no certificate lines of its own presents the server
// level's pair: it gets lines of its own, the server-level file stays as it
// is. With two pairs there, httpd would keep the second beside the new one.
TEST(KeltoApacheConfig, SectionPresentingTheServerLevelsPair) {
    const std::string main = "LoadModule ssl_module modules/mod_ssl.so\nListen 80\nListen 443\nServerName main.test\n"
                             "DocumentRoot /srv/a\nInclude conf/server-tls.conf\nInclude conf/sites/*.conf\n";
    const std::string section =
        "<VirtualHost *:443>\n  ServerName a.test\n  DocumentRoot /srv/a\n  SSLEngine on\n</VirtualHost>\n";
    const std::string pairA = "SSLCertificateFile conf/a.crt\nSSLCertificateKeyFile conf/a.key\n";
    struct {
        const char* name;
        std::string serverTls;
        std::string sectionAfter;  // empty: refused
        const char* refusal;
    } cases[] = {
        {"one pair", pairA,
         "<VirtualHost *:443>\n  ServerName a.test\n  DocumentRoot /srv/a\n  SSLEngine on\n"
         "\tSSLProtocol -all +TLSv1.2 +TLSv1.3\n\t" + std::string(kApacheSslCipherSuite) +
             "\n\tSSLCertificateFile \"@conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"@conf/sslcert/n.key\"\n"
             "\tSSLCertificateChainFile \"@conf/sslcert/n.chain.crt\"\n</VirtualHost>\n",
         nullptr},
        {"two pairs", pairA + "SSLCertificateFile conf/b.crt\nSSLCertificateKeyFile conf/b.key\n", "",
         "presents the certificates set for the whole server (SSLCertificateFile conf/a.crt; SSLCertificateFile "
         "conf/b.crt)"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.Write("conf/httpd.conf", main);
        root.Write("conf/server-tls.conf", c.serverTls);
        root.Write("conf/sites/a.conf", section);
        CheckSectionEdit(root, section, c.sectionAfter, c.refusal, "conf/server-tls.conf", c.name);
    }
}

// A file in force outside the server's folder stops nothing while the edit
// leaves it alone; one the edit must change is refused before anything is
// asked or written.
TEST(KeltoApacheConfig, FileOutsideTheRootOnlyMattersWhenEdited) {
    TempRoot elsewhere;
    elsewhere.Write("other.conf", "<VirtualHost *:80>\n  ServerName o.test\n  DocumentRoot /srv/a\n</VirtualHost>\n");
    for (const wchar_t* domain : {L"a.test", L"o.test"}) {
        TempRoot root;
        root.Write("conf/httpd.conf", "Listen 80\nServerName main.test\nDocumentRoot /srv/a\nInclude " +
                                          elsewhere.path() + "other.conf\n" + kVhost);
        FixtureApache k(root.path());
        k.ListSites();
        StateOf(k).requestedDomains = {domain};
        if (std::wstring(domain) == L"a.test") {
            EXPECT_NO_THROW(k.CheckEditableFiles());
        } else {
            try {
                k.CheckEditableFiles();
                ADD_FAILURE() << "an edit outside the server's folder was planned without refusal";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("leads outside"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(Read(elsewhere.path() + "other.conf").find("443"), std::string::npos);
    }
}

}  // namespace
