// The Apache configurator's SSL step on real files: which file gets the
// Listen line, the module line and the session cache, and that a refused
// step writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/Utf8Conv.h"
#include "deploy/apache/KeltoApache.h"
#include "support/TempRoot.h"

namespace {

class FixtureApache : public KeltoApache {
public:
    explicit FixtureApache(const std::string& root) {
        webRoot = Utf8ToWide(root);
        configPath = webRoot + L"conf/httpd.conf";
    }
    void Deploy(const SiteAddrList& domains) {
        SiteAddrList sites;
        GetSitesInfo(sites);
        requestedDomains = domains;
        crtFilePath = webRoot + L"conf/sslcert/n.crt";
        keyFilePath = webRoot + L"conf/sslcert/n.key";
        chainFilePath = webRoot + L"conf/sslcert/n.chain.crt";
        ConfigCert();
    }
    using KeltoApache::detectedSites;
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
    const auto found = std::find_if(k.detectedSites.begin(), k.detectedSites.end(),
                                    [](const SiteInfo& s) { return s.siteAddr == L"a.test"; });
    ASSERT_NE(found, k.detectedSites.end());
    EXPECT_EQ(found->siteDir, L"/srv/caf\u00e9/");
    const std::string edited = Read(root + "conf/sites-\xc3\xa9/a.conf");
    EXPECT_EQ(edited.substr(0, site.size()), site);
    EXPECT_NE(edited.find("SSLCertificateFile \"" + root + "conf/sslcert/n.crt\""), std::string::npos) << edited;
    EXPECT_NE(edited.find("DocumentRoot /srv/caf\xc3\xa9\n\n\tSSLEngine on"), std::string::npos) << edited;
    const std::string main = Read(root + "conf/httpd.conf");
    EXPECT_NE(main.find("DocumentRoot /srv/a\n# r\xe9glages\nInclude conf/sites-\xc3\xa9/*.conf\n"), std::string::npos)
        << main;
}

}  // namespace
