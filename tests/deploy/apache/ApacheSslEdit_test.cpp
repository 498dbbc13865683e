// The SSL edits of Apache sections and files, as exact texts.
#include <gtest/gtest.h>

#include "deploy/apache/ApacheSslEdit.h"
#include "support/ByteTextPrint.h"

namespace {

// Configuration text as the file holds it.
ByteText B(std::string_view bytes) { return ByteText::FromBytes(bytes); }

const ApacheSslParams kParams{443, B("/r/conf/sslcert/n.crt"), B("/r/conf/sslcert/n.key"),
                              B("/r/conf/sslcert/n.chain.crt")};

const std::string kSslLines =
    "\tSSLEngine on\n\tSSLProtocol all -SSLv2 -SSLv3\n"
    "\tSSLCipherSuite AES128-SHA:HIGH:!aNULL:!MD5:TLS1.1:TLS1.2:-RC4+RSA\n"
    "\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
    "\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n";

TEST(ApacheSslEdit, HttpSectionBecomesAnSslCopy) {
    const std::string block = "<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot \"${SRV}/(a)\"\n</VirtualHost>\n";
    EXPECT_EQ(CreateHttpsSiteNodeText(B(block), kParams),
              "\n<VirtualHost *:443>\n  ServerName a.test\n  DocumentRoot \"${SRV}/(a)\"\n\n" + kSslLines +
                  "</VirtualHost>\n\n");
}

TEST(ApacheSslEdit, OpeningLinesKeepTheirAddress) {
    struct {
        const char* open;
        const char* moved;
    } cases[] = {
        {"<VirtualHost *:80>", "<VirtualHost *:443>"},
        {"  <VirtualHost 10.0.0.5:80 10.0.0.6:80>", "  <VirtualHost 10.0.0.5:443>"},
        {"<VirtualHost [::1]:80>", "<VirtualHost [::1]:443>"},
        {"<VirtualHost *>", "<VirtualHost *:443>"},
        {"<VirtualHost site.test>", "<VirtualHost site.test:443>"},
    };
    for (const auto& c : cases) {
        const std::string block = std::string(c.open) + "\nServerName a.test\n</VirtualHost>\n";
        EXPECT_EQ(ConfigSiteNodeHttpsPortText(B(block), 443), std::string(c.moved) + "\nServerName a.test\n</VirtualHost>\n")
            << c.open;
    }
}

TEST(ApacheSslEdit, SslSectionGetsTheNewFilesInPlace) {
    const std::string block =
        "<VirtualHost _default_:8443>\n  ServerName b.test\n  SSLEngine on\n"
        "  SSLCertificateFile \"/old/b.crt\"\n  SSLCertificateKeyFile /old/b.key\n  SSLProtocol TLSv1.2\n"
        "</VirtualHost>";
    EXPECT_EQ(CreateHttpsSiteNodeText(B(block), kParams),
              "<VirtualHost _default_:443>\n  ServerName b.test\n  SSLEngine on\n"
              "\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
              "\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n"
              "\tSSLCipherSuite AES128-SHA:HIGH:!aNULL:!MD5:TLS1.1:TLS1.2:-RC4+RSA\n"
              "\tSSLProtocol all -SSLv2 -SSLv3\n</VirtualHost>");
}

TEST(ApacheSslEdit, ServerAliasIsAddedOnce) {
    struct {
        const char* block;
        const char* result;
    } cases[] = {
        {"<VirtualHost *:443>\nServerName a.test\n</VirtualHost>\n",
         "<VirtualHost *:443>\nServerName a.test\n\tServerAlias www.a.test\n</VirtualHost>\n"},
        {"<VirtualHost *:443>\nServerName a.test\nServerAlias x.test\n</VirtualHost>\n",
         "<VirtualHost *:443>\nServerName a.test\nServerAlias x.test www.a.test\n</VirtualHost>\n"},
        // "www.a.test" as a pattern would match "wwwXa.test"; a word is compared whole.
        {"<VirtualHost *:443>\nServerName a.test\nServerAlias wwwXa.test WWW.A.TEST\n</VirtualHost>\n",
         "<VirtualHost *:443>\nServerName a.test\nServerAlias wwwXa.test WWW.A.TEST\n</VirtualHost>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddServerAliasText(B(c.block), L"www.a.test"), c.result) << c.block;
}

TEST(ApacheSslEdit, ServerNameIsSetOrAdded) {
    EXPECT_EQ(SetServerNameText(B("<VirtualHost *:443>\n  ServerName a.test:443\n  ServerAlias www.a.test\n</VirtualHost>\n"),
                                L"www.a.test"),
              "<VirtualHost *:443>\n  ServerName www.a.test\n  ServerAlias www.a.test\n</VirtualHost>\n");
    EXPECT_EQ(SetServerNameText(B("<VirtualHost *:443>\nDocumentRoot /srv\n</VirtualHost>\n"), L"a.test"),
              "<VirtualHost *:443>\n\tServerName a.test\nDocumentRoot /srv\n</VirtualHost>\n");
}

TEST(ApacheSslEdit, MainServerDirectivesAfterItsServerName) {
    const std::string conf =
        "Listen 80\nServerName main.test\nSSLEngine off\n"
        "<VirtualHost *:80>\nServerName v.test\nSSLCertificateFile /v.crt\n</VirtualHost>\n"
        "SSLCertificateFile /old.crt";
    EXPECT_EQ(ConfigMainServerSslText(B(conf), kParams),
              "Listen 80\nServerName main.test\n"
              "SSLProtocol all -SSLv2 -SSLv3\n"
              "SSLCipherSuite AES128-SHA:HIGH:!aNULL:!MD5:TLS1.1:TLS1.2:-RC4+RSA\n"
              "SSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
              "SSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n"
              "SSLEngine on\n"
              "<VirtualHost *:80>\nServerName v.test\nSSLCertificateFile /v.crt\n</VirtualHost>\n"
              "SSLCertificateFile \"/r/conf/sslcert/n.crt\"");
}

TEST(ApacheSslEdit, InsertedLinesStartOnTheirOwnLine) {
    ByteText text = B("Listen 80");
    InsertLineAt(text, text.size(), B("Listen 443\n"));
    EXPECT_EQ(text, "Listen 80\nListen 443\n");
    text = B("Listen 80\n");
    InsertLineAt(text, text.size(), B("Listen 443\n"));
    EXPECT_EQ(text, "Listen 80\nListen 443\n");
}

}  // namespace
