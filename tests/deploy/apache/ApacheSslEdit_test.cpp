// The SSL edits of Apache sections and files, as exact texts.
#include <gtest/gtest.h>

#include "common/Utf8Conv.h"
#include "deploy/apache/ApacheSslEdit.h"

namespace {

const ApacheSslParams kParams{443, L"/r/conf/sslcert/n.crt", L"/r/conf/sslcert/n.key", L"/r/conf/sslcert/n.chain.crt"};

const std::wstring kSslLines =
    L"\tSSLEngine on\n\t" + std::wstring(kApacheSslProtocol) + L"\n\t" + kApacheSslCipherSuite + L"\n"
    L"\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
    L"\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n";

TEST(ApacheSslEdit, HttpSectionBecomesAnSslCopy) {
    const std::wstring block = L"<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot \"${SRV}/(a)\"\n</VirtualHost>\n";
    EXPECT_EQ(CreateHttpsSiteNodeText(block, kParams),
              L"\n<VirtualHost *:443>\n  ServerName a.test\n  DocumentRoot \"${SRV}/(a)\"\n\n" + kSslLines +
                  L"</VirtualHost>\n\n");
}

TEST(ApacheSslEdit, OpeningLinesKeepTheirAddress) {
    struct {
        const wchar_t* open;
        const wchar_t* moved;
    } cases[] = {
        {L"<VirtualHost *:80>", L"<VirtualHost *:443>"},
        {L"  <VirtualHost 10.0.0.5:80 10.0.0.6:80>", L"  <VirtualHost 10.0.0.5:443>"},
        {L"<VirtualHost [::1]:80>", L"<VirtualHost [::1]:443>"},
        {L"<VirtualHost *>", L"<VirtualHost *:443>"},
        {L"<VirtualHost site.test>", L"<VirtualHost site.test:443>"},
    };
    for (const auto& c : cases) {
        const std::wstring block = std::wstring(c.open) + L"\nServerName a.test\n</VirtualHost>\n";
        EXPECT_EQ(ConfigSiteNodeHttpsPortText(block, 443), std::wstring(c.moved) + L"\nServerName a.test\n</VirtualHost>\n")
            << WideToUtf8(c.open);
    }
}

TEST(ApacheSslEdit, SslSectionGetsTheNewFilesInPlace) {
    const std::wstring block =
        L"<VirtualHost _default_:8443>\n  ServerName b.test\n  SSLEngine on\n"
        L"  SSLCertificateFile \"/old/b.crt\"\n  SSLCertificateKeyFile /old/b.key\n  SSLProtocol TLSv1.2\n"
        L"</VirtualHost>";
    EXPECT_EQ(CreateHttpsSiteNodeText(block, kParams),
              std::wstring(L"<VirtualHost _default_:443>\n  ServerName b.test\n  SSLEngine on\n"
                           L"\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n"
                           L"\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
                           L"\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n\t") +
                  kApacheSslCipherSuite + L"\n  SSLProtocol TLSv1.2\n</VirtualHost>");
}

// What the administrator set is kept unless it allows a version older than
// TLS 1.2; a cipher line always stays.
TEST(ApacheSslEdit, ExistingTlsSettingsAreNeverWeakened) {
    struct {
        const wchar_t* protocol;
        bool allowsOld;
    } cases[] = {
        {L"TLSv1.2", false},
        {L"-all +TLSv1.3", false},
        {L"all -SSLv3 -TLSv1 -TLSv1.1", false},
        {L"all -SSLv2 -SSLv3", true},
        {L"+TLSv1.1 +TLSv1.2", true},
        {L"TLSv1 TLSv1.2", false},  // a bare name replaces what came before
        {L"TLSv1.2 TLSv1", true},
        {L"-all", true},             // nothing enabled: raised to a working line
        {L"+TLSv1.2 +TLSv9", true},  // unknown: not trusted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApacheProtocolAllowsOld(c.protocol), c.allowsOld) << WideToUtf8(c.protocol);
        const std::wstring block = std::wstring(L"<VirtualHost *:443>\nServerName b.test\nSSLEngine on\n") +
                                   L"SSLCertificateFile /o.crt\nSSLCertificateKeyFile /o.key\nSSLProtocol " +
                                   c.protocol + L"\nSSLCipherSuite RC4-SHA\n</VirtualHost>\n";
        const std::wstring out = CreateHttpsSiteNodeText(block, kParams);
        EXPECT_NE(out.find(L"SSLCipherSuite RC4-SHA\n"), std::wstring::npos) << WideToUtf8(out);
        EXPECT_EQ(out.find(L"SSLProtocol " + std::wstring(c.protocol) + L"\n") != std::wstring::npos, !c.allowsOld)
            << WideToUtf8(out);
        EXPECT_EQ(out.find(kApacheSslProtocol) != std::wstring::npos, c.allowsOld) << WideToUtf8(out);
        const std::wstring main = ConfigMainServerSslText(
            L"ServerName b.test\nSSLProtocol " + std::wstring(c.protocol) + L"\nSSLCipherSuite RC4-SHA\n", kParams);
        EXPECT_NE(main.find(L"SSLCipherSuite RC4-SHA\n"), std::wstring::npos) << WideToUtf8(main);
        EXPECT_EQ(main.find(kApacheSslProtocol) != std::wstring::npos, c.allowsOld) << WideToUtf8(main);
    }
}

TEST(ApacheSslEdit, ServerAliasIsAddedOnce) {
    struct {
        const wchar_t* block;
        const wchar_t* result;
    } cases[] = {
        {L"<VirtualHost *:443>\nServerName a.test\n</VirtualHost>\n",
         L"<VirtualHost *:443>\nServerName a.test\n\tServerAlias www.a.test\n</VirtualHost>\n"},
        {L"<VirtualHost *:443>\nServerName a.test\nServerAlias x.test\n</VirtualHost>\n",
         L"<VirtualHost *:443>\nServerName a.test\nServerAlias x.test www.a.test\n</VirtualHost>\n"},
        // "www.a.test" as a pattern would match "wwwXa.test"; a word is compared whole.
        {L"<VirtualHost *:443>\nServerName a.test\nServerAlias wwwXa.test WWW.A.TEST\n</VirtualHost>\n",
         L"<VirtualHost *:443>\nServerName a.test\nServerAlias wwwXa.test WWW.A.TEST\n</VirtualHost>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddServerAliasText(c.block, L"www.a.test"), c.result) << WideToUtf8(c.block);
}

TEST(ApacheSslEdit, ServerNameIsSetOrAdded) {
    EXPECT_EQ(SetServerNameText(L"<VirtualHost *:443>\n  ServerName a.test:443\n  ServerAlias www.a.test\n</VirtualHost>\n",
                                L"www.a.test"),
              L"<VirtualHost *:443>\n  ServerName www.a.test\n  ServerAlias www.a.test\n</VirtualHost>\n");
    EXPECT_EQ(SetServerNameText(L"<VirtualHost *:443>\nDocumentRoot /srv\n</VirtualHost>\n", L"a.test"),
              L"<VirtualHost *:443>\n\tServerName a.test\nDocumentRoot /srv\n</VirtualHost>\n");
}

TEST(ApacheSslEdit, MainServerDirectivesAfterItsServerName) {
    const std::wstring conf =
        L"Listen 80\nServerName main.test\nSSLEngine off\n"
        L"<VirtualHost *:80>\nServerName v.test\nSSLCertificateFile /v.crt\n</VirtualHost>\n"
        L"SSLCertificateFile /old.crt";
    EXPECT_EQ(ConfigMainServerSslText(conf, kParams),
              L"Listen 80\nServerName main.test\n"
              L"" + std::wstring(kApacheSslProtocol) + L"\n" + kApacheSslCipherSuite + L"\n"
              L"SSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
              L"SSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n"
              L"SSLEngine on\n"
              L"<VirtualHost *:80>\nServerName v.test\nSSLCertificateFile /v.crt\n</VirtualHost>\n"
              L"SSLCertificateFile \"/r/conf/sslcert/n.crt\"");
}

TEST(ApacheSslEdit, InsertedLinesStartOnTheirOwnLine) {
    std::wstring text = L"Listen 80";
    InsertLineAt(text, text.size(), L"Listen 443\n");
    EXPECT_EQ(text, L"Listen 80\nListen 443\n");
    text = L"Listen 80\n";
    InsertLineAt(text, text.size(), L"Listen 443\n");
    EXPECT_EQ(text, L"Listen 80\nListen 443\n");
}

}  // namespace
