/*
 * Sets up site.test as it looks before a first deployment. PlaceOldPair copies the test CA's
 * server certificate and key into old/ below a conf folder. The two builders return nginx server
 * blocks and an Apache configuration that serve the site over HTTP and over HTTPS with that pair.
 */
#include "support/OldPairSites.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/NginxServer.h"
#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace testsupport {

void PlaceOldPair(const std::string& confDir) {
    const std::string caDir = TestCaDir();
    // ASSERT_FALSE returns from this function when the CA folder is unknown, so nothing is copied.
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    std::filesystem::create_directories(confDir + "old");
    CopyFileForTest(caDir + "/server.crt", confDir + "old/old.crt");
    CopyFileForTest(caDir + "/server.key", confDir + "old/old.key");
}

std::string NginxOldPairServers() {
    return std::string(kSiteTestBlock) +
           "    server { listen @HTTPS@ ssl; server_name site.test; root html;\n"
           "             ssl_certificate old/old.crt; ssl_certificate_key old/old.key; }\n";
}

std::string ApacheOldPairConf(const std::string& baseConf) {
    // Both certificate paths are relative, conf/old/..., so the pair must be placed in the server
    // root's conf/ folder.
    return baseConf + "LoadModule ssl_module modules/mod_ssl.so\n"
                      "Listen @HTTP@\nListen @HTTPS@\nServerName site.test\n"
                      "<VirtualHost *:@HTTP@>\n  ServerName site.test\n"
                      "  DocumentRoot \"@ROOT@/htdocs\"\n</VirtualHost>\n"
                      "<VirtualHost *:@HTTPS@>\n  ServerName site.test\n"
                      "  DocumentRoot \"@ROOT@/htdocs\"\n  SSLEngine on\n"
                      "  SSLCertificateFile conf/old/old.crt\n"
                      "  SSLCertificateKeyFile conf/old/old.key\n</VirtualHost>\n";
}

}  // namespace testsupport
