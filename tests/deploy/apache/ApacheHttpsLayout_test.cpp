// Which section httpd gives a connection, read from a configuration.
#include <gtest/gtest.h>

#include "common/Utf8Conv.h"
#include "deploy/apache/ApacheHttpsLayout.h"
#include "support/TempRoot.h"

namespace {

TEST(ApacheHttpsLayout, SectionForANameAsHttpdChoosesIt) {
    TempRoot root;
    root.Write("conf/httpd.conf",
               "SSLEngine on\nSSLCertificateFile main.crt\n"
               "<VirtualHost *:443>\nServerName first.test\nSSLEngine off\n</VirtualHost>\n"
               "<VirtualHost *:443>\nServerName a.test\nServerAlias *.wild.test\nInclude conf/cert.conf\n"
               "</VirtualHost>\n"
               "<VirtualHost 127.0.0.10:443>\nServerName ten.test\nInclude conf/cert.conf\n</VirtualHost>\n"
               "<VirtualHost *>\nServerName any.test\n</VirtualHost>\n"
               "<IfModule mod_nosuch.c>\n<VirtualHost *:443>\nServerName hidden.test\n</VirtualHost>\n</IfModule>\n");
    root.Write("conf/cert.conf", "SSLCertificateFile old.crt\nSSLCertificateFile a.crt\n");
    const ApacheLayout layout = ReadApacheLayout(LoadApacheConfTree(Utf8ToWide(root.path()), L"conf/httpd.conf"));
    ASSERT_EQ(layout.sections.size(), 4u);
    auto addressOf = [](const ByteText& host) { return host.Bytes(); };
    struct {
        const char* address;
        int port;
        const wchar_t* name;
        const char* chosen;  // first name of the section; "" for the main server
        bool ssl;
        const char* cert;
    } cases[] = {
        {"127.0.0.1", 443, L"a.test", "a.test", true, "a.crt"},  // included lines are its own; the last file wins
        {"127.0.0.1", 443, L"x.wild.test", "a.test", true, "a.crt"},
        {"127.0.0.1", 443, L"unknown.test", "first.test", false, "main.crt"},  // the first is the default
        {"127.0.0.1", 443, L"hidden.test", "first.test", false, "main.crt"},   // inactive section
        // Bound to the address: only those count; a file included by two
        // sections is each one's.
        {"127.0.0.10", 443, L"a.test", "ten.test", true, "a.crt"},
        {"127.0.0.1", 8443, L"a.test", "any.test", true, "main.crt"},  // "*" is every port
    };
    for (const auto& c : cases) {
        const ApacheSection* s = ApacheSectionFor(layout, c.address, c.port, c.name, addressOf);
        ASSERT_NE(s, nullptr) << WideToUtf8(c.name);
        EXPECT_EQ(WideToUtf8(s->FirstName()), c.chosen) << WideToUtf8(c.name);
        EXPECT_EQ(s->ssl, c.ssl) << WideToUtf8(c.name);
        EXPECT_EQ(s->certFile.Bytes(), c.cert) << WideToUtf8(c.name);
    }
}

}  // namespace
