// The SSL edits of Apache sections and files, as exact texts.
#include <gtest/gtest.h>

#include "deploy/apache/ApacheSslEdit.h"
#include "support/ByteTextPrint.h"

namespace {

// Configuration text as the file holds it.
ByteText B(std::string_view bytes) { return ByteText::FromBytes(bytes); }

// The port, certificate, key and chain that every edit below writes; all paths come out quoted.
const ApacheSslParams kParams{443, B("/r/conf/sslcert/n.crt"), B("/r/conf/sslcert/n.key"),
                              B("/r/conf/sslcert/n.chain.crt")};

// The SSL lines an HTTP section gains, each tab-indented: SSLEngine on, the protocol and cipher
// lines, then the three files in the order certificate, key, chain.
const std::string kSslLines =
    "\tSSLEngine on\n\t" + std::string(kApacheSslProtocol) + "\n\t" + kApacheSslCipherSuite + "\n"
    "\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
    "\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n";

TEST(ApacheSslEdit, HttpSectionBecomesAnSslCopy) {
    // DocumentRoot keeps ${SRV} and the parentheses as written: the edit copies lines without
    // expanding or escaping them.
    const std::string block = "<VirtualHost *:80>\n  ServerName a.test\n  DocumentRoot \"${SRV}/(a)\"\n</VirtualHost>\n";
    // The copy is framed by a blank line before and after, its opening moves from port 80 to 443,
    // and a blank line separates the old lines from the SSL lines before the closing tag.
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
    // Indentation is kept; of two addresses only the first remains, with the new port; [::1] keeps
    // its brackets; an opening without a port, whether * or a name, gets :443 appended.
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
    // In a section already serving SSL, the old certificate and key lines are rewritten where they
    // stand and the chain line follows the key; a cipher line is added since none was there, and
    // the existing TLSv1.2 line stays; the opening goes to 443, and the missing final line feed
    // stays missing.
    EXPECT_EQ(CreateHttpsSiteNodeText(B(block), kParams),
              std::string("<VirtualHost _default_:443>\n  ServerName b.test\n  SSLEngine on\n"
                          "\tSSLCertificateFile \"/r/conf/sslcert/n.crt\"\n"
                          "\tSSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
                          "\tSSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n\t") +
                  kApacheSslCipherSuite + "\n  SSLProtocol TLSv1.2\n</VirtualHost>");
}

// What the administrator set is kept unless it allows a version older than
// TLS 1.2; a cipher line always stays.
TEST(ApacheSslEdit, ExistingTlsSettingsAreNeverWeakened) {
    // A bare name such as TLSv1 sets the allowed list anew, so TLSv1 TLSv1.2 allows only 1.2,
    // while TLSv1.2 TLSv1 ends at TLSv1; -all leaves nothing enabled and TLSv9 is unknown, and
    // both count as allowing old versions.
    struct {
        const char* protocol;
        bool allowsOld;
    } cases[] = {
        {"TLSv1.2", false},
        {"-all +TLSv1.3", false},
        {"all -SSLv3 -TLSv1 -TLSv1.1", false},
        {"all -SSLv2 -SSLv3", true},
        {"+TLSv1.1 +TLSv1.2", true},
        {"TLSv1 TLSv1.2", false},  // a bare name replaces what came before
        {"TLSv1.2 TLSv1", true},
        {"-all", true},             // nothing enabled: raised to a working line
        {"+TLSv1.2 +TLSv9", true},  // unknown: not trusted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApacheProtocolAllowsOld(c.protocol), c.allowsOld) << c.protocol;
        // The section holds the administrator's protocol and a weak cipher line; only the protocol
        // line may be replaced.
        const std::string block = std::string("<VirtualHost *:443>\nServerName b.test\nSSLEngine on\n") +
                                  "SSLCertificateFile /o.crt\nSSLCertificateKeyFile /o.key\nSSLProtocol " + c.protocol +
                                  "\nSSLCipherSuite RC4-SHA\n</VirtualHost>\n";
        const std::string out = CreateHttpsSiteNodeText(B(block), kParams).Bytes();
        EXPECT_NE(out.find("SSLCipherSuite RC4-SHA\n"), std::string::npos) << out;
        // The old protocol line survives exactly when it allows nothing older than TLS 1.2, and
        // kApacheSslProtocol is written only in the other case.
        EXPECT_EQ(out.find("SSLProtocol " + std::string(c.protocol) + "\n") != std::string::npos, !c.allowsOld) << out;
        EXPECT_EQ(out.find(kApacheSslProtocol) != std::string::npos, c.allowsOld) << out;
        // The main server's edit is held to the same rule for the cipher line and for when
        // kApacheSslProtocol is written.
        const std::string main =
            ConfigMainServerSslText(B("ServerName b.test\nSSLProtocol " + std::string(c.protocol) +
                                      "\nSSLCipherSuite RC4-SHA\n"),
                                    kParams)
                .Bytes();
        EXPECT_NE(main.find("SSLCipherSuite RC4-SHA\n"), std::string::npos) << main;
        EXPECT_EQ(main.find(kApacheSslProtocol) != std::string::npos, c.allowsOld) << main;
    }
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

TEST(ApacheSslEdit, CopyTakesOverThePortAndKeepsOnlyCoveredAliases) {
    struct {
        const char* open;
        const char* kept;
    } ports[] = {
        {"<VirtualHost *:80 *:443>", "<VirtualHost *:80>"},
        {"  <VirtualHost 10.0.0.5:443 \"10.0.0.5:80\">", "  <VirtualHost \"10.0.0.5:80\">"},
        {"<VirtualHost *:443>", "<VirtualHost *:443>"},  // nothing else to keep
        {"<VirtualHost *:80>", "<VirtualHost *:80>"},
    };
    for (const auto& c : ports) {
        // Port 443 is taken off an opening that lists other addresses, and the remaining address
        // keeps its quotes; an opening with only 443, or without it, is left as it was.
        EXPECT_EQ(DropPortFromOpeningText(B(std::string(c.open) + "\nServerName a.test\n</VirtualHost>\n"), 443),
                  std::string(c.kept) + "\nServerName a.test\n</VirtualHost>\n")
            << c.open;
    }
    const ByteText block = B("<VirtualHost *:443>\n  ServerName a.test\n  ServerAlias b.test www.a.test\n"
                             "  ServerAlias c.test\n</VirtualHost>\n");
    auto covered = [](const std::wstring& n) { return n == L"a.test" || n == L"www.a.test"; };
    // Uncovered aliases are dropped word by word, and a ServerAlias line left with no word, here
    // the one for c.test, goes entirely.
    EXPECT_EQ(KeepServerAliasesText(block, covered),
              "<VirtualHost *:443>\n  ServerName a.test\n  ServerAlias www.a.test\n</VirtualHost>\n");
    // When every alias is covered, the text comes back byte for byte.
    EXPECT_EQ(KeepServerAliasesText(block, [](const std::wstring&) { return true; }), block);
}

TEST(ApacheSslEdit, ServerNameIsSetOrAdded) {
    // An existing ServerName is replaced whole, its :443 included.
    EXPECT_EQ(SetServerNameText(B("<VirtualHost *:443>\n  ServerName a.test:443\n  ServerAlias www.a.test\n</VirtualHost>\n"),
                                L"www.a.test"),
              "<VirtualHost *:443>\n  ServerName www.a.test\n  ServerAlias www.a.test\n</VirtualHost>\n");
    // Without a ServerName, the name goes in as a tab-indented line right after the opening.
    EXPECT_EQ(SetServerNameText(B("<VirtualHost *:443>\nDocumentRoot /srv\n</VirtualHost>\n"), L"a.test"),
              "<VirtualHost *:443>\n\tServerName a.test\nDocumentRoot /srv\n</VirtualHost>\n");
}

TEST(ApacheSslEdit, MainServerDirectivesAfterItsServerName) {
    const std::string conf =
        "Listen 80\nServerName main.test\nSSLEngine off\n"
        "<VirtualHost *:80>\nServerName v.test\nSSLCertificateFile /v.crt\n</VirtualHost>\n"
        "SSLCertificateFile /old.crt";
    // After main.test's ServerName come the protocol, cipher, key and chain lines, then SSLEngine
    // on where SSLEngine off stood; the VirtualHost's certificate is untouched, and the main
    // server's own SSLCertificateFile after it is rewritten where it stands, still without a final
    // line feed.
    EXPECT_EQ(ConfigMainServerSslText(B(conf), kParams),
              "Listen 80\nServerName main.test\n"
              "" + std::string(kApacheSslProtocol) + "\n" + kApacheSslCipherSuite + "\n"
              "SSLCertificateKeyFile \"/r/conf/sslcert/n.key\"\n"
              "SSLCertificateChainFile \"/r/conf/sslcert/n.chain.crt\"\n"
              "SSLEngine on\n"
              "<VirtualHost *:80>\nServerName v.test\nSSLCertificateFile /v.crt\n</VirtualHost>\n"
              "SSLCertificateFile \"/r/conf/sslcert/n.crt\"");
}

TEST(ApacheSslEdit, InsertedLinesStartOnTheirOwnLine) {
    ByteText text = B("Listen 80");
    // Text without a final line feed gets one before the inserted line, so Listen 443 does not
    // join the line of Listen 80; text already ending in one gets no extra line feed.
    InsertLineAt(text, text.size(), B("Listen 443\n"));
    EXPECT_EQ(text, "Listen 80\nListen 443\n");
    text = B("Listen 80\n");
    InsertLineAt(text, text.size(), B("Listen 443\n"));
    EXPECT_EQ(text, "Listen 80\nListen 443\n");
}

}  // namespace

namespace {

// A certificate issued without intermediates: no chain directive is written,
// and one left from the old certificate goes.
TEST(ApacheSslEdit, NoChainFileNoChainDirective) {
    // An empty chain path is what marks a certificate without intermediates.
    const ApacheSslParams noChain{443, B("/r/conf/sslcert/n.crt"), B("/r/conf/sslcert/n.key"), B("")};
    const std::string oldSsl = "<VirtualHost *:443>\n  ServerName a.test\n  SSLEngine on\n"
                               "  SSLCertificateFile /old.crt\n  SSLCertificateKeyFile /old.key\n"
                               "  SSLCertificateChainFile /old.chain.crt\n</VirtualHost>\n";
    // Four writers are checked: an HTTP copy, an SSL section that had a chain line, a section
    // written from an address, name and root, and the main server with an old chain line.
    const std::string results[] = {
        CreateHttpsSiteNodeText(B("<VirtualHost *:80>\n  ServerName a.test\n</VirtualHost>\n"), noChain).Bytes(),
        CreateHttpsSiteNodeText(B(oldSsl), noChain).Bytes(),
        CreateHttpsVirtualHostText(L"*", L"a.test", L"/srv/a", noChain).Bytes(),
        ConfigMainServerSslText(B("ServerName a.test\nSSLCertificateChainFile /old.chain.crt\n"), noChain).Bytes(),
    };
    for (const std::string& text : results) {
        EXPECT_EQ(text.find("SSLCertificateChainFile"), std::string::npos) << text;
        EXPECT_NE(text.find("SSLCertificateFile \"/r/conf/sslcert/n.crt\""), std::string::npos) << text;
        EXPECT_NE(text.find("SSLCertificateKeyFile \"/r/conf/sslcert/n.key\""), std::string::npos) << text;
    }
}

}  // namespace
