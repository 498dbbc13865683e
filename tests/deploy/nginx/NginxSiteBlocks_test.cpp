// Reading the sites of an nginx configuration: which blocks are sites and what
// each one says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ByteTextPrint.h"
#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSiteBlocks.h"

namespace {

// The default ports are the ones whose listen lines are preferred when a block has several.
std::vector<NginxServerBlock> Read(const std::string& bytes, int http = 80, int https = 443) {
    const ByteText text = ByteText::FromBytes(bytes);
    return ReadNginxServerBlocks(text, ScanNginxConf(text), http, https);
}

// serverName is returned as its raw bytes, so the tests compare plain strings.
std::vector<std::string> Names(const std::vector<NginxServerBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.serverName.Bytes());
    return out;
}

std::vector<std::string> Texts(const std::vector<ByteText>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(t.Bytes());
    return out;
}

// The stock layout of a fresh nginx installation.
const std::string kStock = R"(
#user  nobody;
worker_processes  1;

events {
    worker_connections  1024;
}

http {
    include       mime.types;
    default_type  application/octet-stream;

    server {
        listen       80;
        server_name  localhost;

        location / {
            root   html;
            index  index.html index.htm;
        }

        #error_page  404              /404.html;
        error_page   500 502 503 504  /50x.html;
        location = /50x.html {
            root   html;
        }
    }

    # HTTPS server
    #
    #server {
    #    listen       443 ssl;
    #    server_name  localhost;
    #}
}
)";

TEST(NginxSites, StockConfigurationHasOneSite) {
    // The commented-out HTTPS server yields no site, so only the live block counts.
    auto blocks = Read(kStock);
    ASSERT_EQ(blocks.size(), 1u);
    const auto& b = blocks[0];
    EXPECT_EQ(b.serverName, "localhost");
    EXPECT_EQ(b.port, 80);
    EXPECT_FALSE(b.isHttps);
    // namedLocal is set here because the server name is localhost. The a.test block further down
    // has it cleared.
    EXPECT_TRUE(b.namedLocal);
    EXPECT_EQ(b.rootRaw, "html");
    EXPECT_EQ(b.indexRaw, "index.html index.htm");
    // A relative root is joined to the given prefix: /srv/ng/ plus html plus a trailing slash.
    EXPECT_EQ(NginxSiteFolder(L"/srv/ng/", b), L"/srv/ng/html/");
    // The blank line in front of the block belongs to it.
    EXPECT_EQ(kStock.substr(b.begin, 11), "\n    server");
    // end is one past the closing brace. The line break and blank line after it stay outside the
    // block.
    EXPECT_EQ(kStock[b.end - 1], '}');
    EXPECT_EQ(kStock.substr(b.end, 6), "\n\n    ");
}

struct StructureCase {
    const char* what;
    std::string text;
    std::vector<std::string> names;
};

// gtest uses this overload to print a parameter, so a failing case is shown by its description
// rather than as bytes.
void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.what; }

class NginxStructure : public ::testing::TestWithParam<StructureCase> {};

TEST_P(NginxStructure, FindsExactlyTheSites) {
    EXPECT_EQ(Names(Read(GetParam().text)), GetParam().names) << GetParam().what;
}

// The cases show that braces inside comments, quoted strings and ${...} words do not open or close
// blocks. Only a server block directly inside http is a site, and a directive whose name merely
// starts with "server" is not a block. An unclosed block runs to the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, NginxStructure,
    ::testing::Values(
        StructureCase{"brace inside a comment after a statement",
                      "http {\n server { server_name a.test; listen 80; # location /x {\n }\n"
                      " server { server_name b.test; }\n}\n",
                      {"a.test", "b.test"}},
        StructureCase{"brace inside a comment line",
                      "http {\n server { server_name a.test;\n #location /x {\n }\n"
                      " server { server_name b.test; }\n}\n",
                      {"a.test", "b.test"}},
        StructureCase{"braces inside quoted strings",
                      "http {\n server { server_name a.test; location / { return 200 '}'; }\n"
                      "  add_header X \"{{\"; }\n server { server_name b.test; }\n}\n",
                      {"a.test", "b.test"}},
        StructureCase{"upstream members are no sites",
                      "http {\n upstream app {\n  server 127.0.0.1:8080;\n  server 127.0.0.2:8080;\n }\n"
                      " server { server_name a.test; location / { proxy_pass http://app; } }\n}\n",
                      {"a.test"}},
        StructureCase{"stream and mail servers are no web sites",
                      "stream { server { listen 12345; } }\nmail { server { listen 25; } }\n"
                      "http { server { server_name a.test; } }\n",
                      {"a.test"}},
        StructureCase{"variables with braces inside words",
                      "http { server { server_name a.test; set $x ${host}z; } server { server_name b.test; } }",
                      {"a.test", "b.test"}},
        StructureCase{"a server block outside http is not a site",
                      "server { server_name x.test; }\nhttp { }\n", {}},
        StructureCase{"server_name lines are not blocks",
                      "http { server_names_hash_bucket_size 64; server{server_name a.test;} }",
                      {"a.test"}},
        StructureCase{"unclosed block ends at the end of the text",
                      "http {\n server { server_name a.test;\n location / {\n", {"a.test"}}));

struct PortCase {
    const char* what;
    std::string block;  // the body of one server block
    int port;
    bool https;
    std::string address;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.what; }

class NginxPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(NginxPorts, ReadsPortFlagAndAddress) {
    const PortCase& c = GetParam();
    auto blocks = Read("http {\n server {\n" + c.block + "\n }\n}\n");
    ASSERT_EQ(blocks.size(), 1u) << c.what;
    EXPECT_EQ(blocks[0].port, c.port) << c.what;
    EXPECT_EQ(blocks[0].isHttps, c.https) << c.what;
    EXPECT_EQ(blocks[0].address, c.address) << c.what;
}

// The cases show that a listen on the wanted port is preferred, and otherwise the first port
// written is used. The address is reported only when it is a literal one on the port used. TLS
// needs an ssl listen and both certificate lines, or an ssl listen on 443, which uses the
// http-level certificate. An ssl listen on 8443 without its own lines falls back to the plain 80
// listen. Commented lines count for nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NginxPorts,
    ::testing::Values(
        PortCase{"no listen", "server_name a;", 80, false, ""},
        PortCase{"plain port", "listen 80;", 80, false, ""},
        PortCase{"wildcard address with port", "listen *:8080;", 8080, false, ""},
        PortCase{"address and port", "listen 127.0.0.1:8080;", 8080, false, ""},
        PortCase{"address only", "listen 127.0.0.1;", 80, false, "127.0.0.1"},
        PortCase{"IPv6 with port", "listen [::]:8081;", 8081, false, ""},
        PortCase{"IPv6 first, IPv4 on the port later", "listen [::1]:80;\nlisten 10.0.0.5:80;", 80,
                 false, ""},
        PortCase{"localhost", "listen localhost:80;", 80, false, "localhost"},
        PortCase{"default_server", "listen 80 default_server;", 80, false, ""},
        PortCase{"TLS on 443", "listen 443 ssl;\nssl_certificate a.crt;\nssl_certificate_key a.key;",
                 443, true, ""},
        PortCase{"TLS on 8443 stays 8443",
                 "listen 8443 ssl;\nssl_certificate a.crt;\nssl_certificate_key a.key;", 8443, true,
                 ""},
        PortCase{"certificate without key is not TLS", "listen 443;\nssl_certificate a.crt;", 443,
                 false, ""},
        // nginx refuses an "ssl" listen without a certificate: it has the http level's.
        PortCase{"TLS on 443 with the certificate from the http level", "listen 80;\nlisten 443 ssl;", 443, true,
                 ""},
        PortCase{"TLS on another port with the certificate from the http level", "listen 80;\nlisten 8443 ssl;",
                 80, false, ""},
        PortCase{"commented certificate lines do not count",
                 "listen 443;\n#ssl_certificate a.crt;\n#ssl_certificate_key a.key;", 443, false, ""},
        PortCase{"second listen on the wanted port gives its address",
                 "listen 8080;\nlisten 192.168.1.9:80;", 80, false, "192.168.1.9"}));

// A missing port reads as 80 with hasPort cleared. A unix socket or an unclosed bracket gives port
// 0. A written port out of range, such as 99999, gives 0 with hasPort still set.
TEST(NginxListen, ParsesEveryForm) {
    struct {
        std::string v;
        std::string address;
        int port;
        bool hasPort;
    } cases[] = {
        {"80", "", 80, true},           {"*:8080", "*", 8080, true},
        {"1.2.3.4", "1.2.3.4", 80, false}, {"[::]:443", "[::]", 443, true},
        {"[::1]", "[::1]", 80, false},  {"unix:/run/x.sock", "unix:/run/x.sock", 0, false},
        {"a.test:99999", "a.test", 0, true}, {"[::", "[::", 0, false},
    };
    for (const auto& c : cases) {
        NginxListen l = ParseNginxListen(ByteText::FromBytes(c.v));
        EXPECT_EQ(l.address, c.address) << c.v;
        EXPECT_EQ(l.port, c.port) << c.v;
        EXPECT_EQ(l.hasPort, c.hasPort) << c.v;
    }
}

TEST(NginxSites, NamesAliasesAndFlags) {
    // One server_name may span lines, and a second server_name adds to the aliases. The quotes
    // around "x.test" are removed.
    auto blocks = Read(
        "http {\n server {\n  server_name  a.test\n     www.a.test;\n  server_name \"x.test\";\n"
        "  listen 80 default_server;\n  root /var/www/a;\n }\n"
        " server { server_name _; listen 80; }\n}\n");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].serverName, "a.test");
    EXPECT_EQ(Texts(blocks[0].aliases), (std::vector<std::string>{"www.a.test", "x.test"}));
    EXPECT_TRUE(blocks[0].isDefaultServer);
    EXPECT_FALSE(blocks[0].namedLocal);
    // An absolute root is taken as it stands, not under the server's folder.
    EXPECT_EQ(NginxSiteFolder(L"/srv/ng/", blocks[0]), L"/var/www/a/");
    EXPECT_EQ(blocks[1].serverName, "");  // the catch-all "_" names no host
    // Only the first block's listen carries default_server, so the flag is not set here.
    EXPECT_FALSE(blocks[1].isDefaultServer);
}

TEST(NginxSites, CertificateLinesAreTheDirectivesAsWritten) {
    auto blocks = Read("http { server { listen 443 ssl; ssl_certificate \"conf/sslcert/a.crt\";\n"
                       " ssl_certificate_key conf/sslcert/a.key; } }");
    ASSERT_EQ(blocks.size(), 1u);
    // The certificate lines are kept exactly as written, with their quotes and the closing
    // semicolon.
    EXPECT_EQ(blocks[0].certLine, "ssl_certificate \"conf/sslcert/a.crt\";");
    EXPECT_EQ(blocks[0].keyLine, "ssl_certificate_key conf/sslcert/a.key;");
}

// Very large or odd configurations must give a result, never a crash.
TEST(NginxSites, LargeInputsAreReadInOnePass) {
    std::string many = "http {\n";
    // With ten thousand sites, all are found and their order is kept.
    for (int i = 0; i < 10000; ++i) {
        many += "  server {\n    listen 80;\n    server_name s" + std::to_string(i) +
                ".test;\n    location / { root html; }\n  }\n";
    }
    many += "}\n";
    auto blocks = Read(many);
    ASSERT_EQ(blocks.size(), 10000u);
    EXPECT_EQ(blocks[9999].serverName, "s9999.test");

    // A million opening braces in a comment and a million closing braces in a quoted string move
    // no block boundary, so the site is still read.
    std::string longLine = "http { server { server_name a.test; # " + std::string(1'000'000, '{') +
                            "\n add_header X '" + std::string(1'000'000, '}') + "'; } }";
    auto one = Read(longLine);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].serverName, "a.test");

    std::string big = "http {\n  server { server_name a.test; }\n";
    while (big.size() < 10'000'000) big += "  # " + std::string(200, '#') + "\n";
    big += "}\n";
    EXPECT_EQ(Read(big).size(), 1u);

    std::string deep = "http { server { server_name a.test; ";
    // Two hundred thousand nested locations are opened and never closed. They end at the end of
    // the text, and the one site is still read.
    for (int i = 0; i < 200000; ++i) deep += "location / { ";
    EXPECT_EQ(Read(deep).size(), 1u);
}

}  // namespace
