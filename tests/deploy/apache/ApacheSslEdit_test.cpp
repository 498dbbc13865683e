// The SSL edits of Apache sections and files, as exact texts.
#include <gtest/gtest.h>

#include "common/Utf8Conv.h"
#include "deploy/apache/ApacheSslEdit.h"

namespace {

const ApacheSslParams kParams{443, L"/r/conf/sslcert/n.crt", L"/r/conf/sslcert/n.key", L"/r/conf/sslcert/n.chain.crt"};

const std::wstring kSslLines =
    L"\tSSLEngine on\n\tSSLProtocol all -SSLv2 -SSLv3\n"
    L"\tSSLCipherSuite AES128-SHA:HIGH:!aNULL:!MD5:TLS1.1:TLS1.2:-RC4+RSA\n"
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
              L"<VirtualHost _default_:443>\n  ServerName b.test\n  SSLEngine on\n"
              L"\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
              L"\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n"
              L"\tSSLCipherSuite AES128-SHA:HIGH:!aNULL:!MD5:TLS1.1:TLS1.2:-RC4+RSA\n"
              L"\tSSLProtocol all -SSLv2 -SSLv3\n</VirtualHost>");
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
              L"SSLProtocol all -SSLv2 -SSLv3\n"
              L"SSLCipherSuite AES128-SHA:HIGH:!aNULL:!MD5:TLS1.1:TLS1.2:-RC4+RSA\n"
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
