// Reading the sites of an nginx configuration: which blocks are sites and what
// each one says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSiteBlocks.h"

namespace {

std::vector<NginxServerBlock> Read(const std::wstring& text, int http = 80, int https = 443) {
    return ReadNginxServerBlocks(text, ScanNginxConf(text), http, https);
}

std::vector<std::wstring> Names(const std::vector<NginxServerBlock>& blocks) {
    std::vector<std::wstring> out;
    for (const auto& b : blocks) out.push_back(b.serverName);
    return out;
}

// The stock layout of a fresh nginx installation.
const std::wstring kStock = LR"(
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
    auto blocks = Read(kStock);
    ASSERT_EQ(blocks.size(), 1u);
    const auto& b = blocks[0];
    EXPECT_EQ(b.serverName, L"localhost");
    EXPECT_EQ(b.port, 80);
    EXPECT_FALSE(b.isHttps);
    EXPECT_TRUE(b.namedLocal);
    EXPECT_EQ(b.rootRaw, L"html");
    EXPECT_EQ(b.indexRaw, L"index.html index.htm");
    EXPECT_EQ(NginxSiteFolder(L"/srv/ng/", b), L"/srv/ng/html/");
    // The blank line in front of the block belongs to it.
    EXPECT_EQ(kStock.substr(b.begin, 11), L"\n    server");
    EXPECT_EQ(kStock[b.end - 1], L'}');
    EXPECT_EQ(kStock.substr(b.end, 6), L"\n\n    ");
}

struct StructureCase {
    const char* what;
    std::wstring text;
    std::vector<std::wstring> names;
};

void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.what; }

class NginxStructure : public ::testing::TestWithParam<StructureCase> {};

TEST_P(NginxStructure, FindsExactlyTheSites) {
    EXPECT_EQ(Names(Read(GetParam().text)), GetParam().names) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxStructure,
    ::testing::Values(
        StructureCase{"brace inside a comment after a statement",
                      L"http {\n server { server_name a.test; listen 80; # location /x {\n }\n"
                      L" server { server_name b.test; }\n}\n",
                      {L"a.test", L"b.test"}},
        StructureCase{"brace inside a comment line",
                      L"http {\n server { server_name a.test;\n #location /x {\n }\n"
                      L" server { server_name b.test; }\n}\n",
                      {L"a.test", L"b.test"}},
        StructureCase{"braces inside quoted strings",
                      L"http {\n server { server_name a.test; location / { return 200 '}'; }\n"
                      L"  add_header X \"{{\"; }\n server { server_name b.test; }\n}\n",
                      {L"a.test", L"b.test"}},
        StructureCase{"upstream members are no sites",
                      L"http {\n upstream app {\n  server 127.0.0.1:8080;\n  server 127.0.0.2:8080;\n }\n"
                      L" server { server_name a.test; location / { proxy_pass http://app; } }\n}\n",
                      {L"a.test"}},
        StructureCase{"stream and mail servers are no web sites",
                      L"stream { server { listen 12345; } }\nmail { server { listen 25; } }\n"
                      L"http { server { server_name a.test; } }\n",
                      {L"a.test"}},
        StructureCase{"variables with braces inside words",
                      L"http { server { server_name a.test; set $x ${host}z; } server { server_name b.test; } }",
                      {L"a.test", L"b.test"}},
        StructureCase{"a server block outside http is not a site",
                      L"server { server_name x.test; }\nhttp { }\n", {}},
        StructureCase{"server_name lines are not blocks",
                      L"http { server_names_hash_bucket_size 64; server{server_name a.test;} }",
                      {L"a.test"}},
        StructureCase{"unclosed block ends at the end of the text",
                      L"http {\n server { server_name a.test;\n location / {\n", {L"a.test"}}));

struct PortCase {
    const char* what;
    std::wstring block;  // the body of one server block
    int port;
    bool https;
    std::wstring address;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.what; }

class NginxPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(NginxPorts, ReadsPortFlagAndAddress) {
    const PortCase& c = GetParam();
    auto blocks = Read(L"http {\n server {\n" + c.block + L"\n }\n}\n");
    ASSERT_EQ(blocks.size(), 1u) << c.what;
    EXPECT_EQ(blocks[0].port, c.port) << c.what;
    EXPECT_EQ(blocks[0].isHttps, c.https) << c.what;
    EXPECT_EQ(blocks[0].address, c.address) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxPorts,
    ::testing::Values(
        PortCase{"no listen", L"server_name a;", 80, false, L""},
        PortCase{"plain port", L"listen 80;", 80, false, L""},
        PortCase{"wildcard address with port", L"listen *:8080;", 8080, false, L""},
        PortCase{"address and port", L"listen 127.0.0.1:8080;", 8080, false, L""},
        PortCase{"address only", L"listen 127.0.0.1;", 80, false, L"127.0.0.1"},
        PortCase{"IPv6 with port", L"listen [::]:8081;", 8081, false, L""},
        PortCase{"IPv6 first, IPv4 on the port later", L"listen [::1]:80;\nlisten 10.0.0.5:80;", 80,
                 false, L""},
        PortCase{"localhost", L"listen localhost:80;", 80, false, L"localhost"},
        PortCase{"default_server", L"listen 80 default_server;", 80, false, L""},
        PortCase{"TLS on 443", L"listen 443 ssl;\nssl_certificate a.crt;\nssl_certificate_key a.key;",
                 443, true, L""},
        PortCase{"TLS on 8443 stays 8443",
                 L"listen 8443 ssl;\nssl_certificate a.crt;\nssl_certificate_key a.key;", 8443, true,
                 L""},
        PortCase{"certificate without key is not TLS", L"listen 443;\nssl_certificate a.crt;", 443,
                 false, L""},
        PortCase{"commented certificate lines do not count",
                 L"listen 443;\n#ssl_certificate a.crt;\n#ssl_certificate_key a.key;", 443, false, L""},
        PortCase{"second listen on the wanted port gives its address",
                 L"listen 8080;\nlisten 192.168.1.9:80;", 80, false, L"192.168.1.9"}));

TEST(NginxListen, ParsesEveryForm) {
    struct {
        std::wstring v;
        std::wstring address;
        int port;
        bool hasPort;
    } cases[] = {
        {L"80", L"", 80, true},           {L"*:8080", L"*", 8080, true},
        {L"1.2.3.4", L"1.2.3.4", 80, false}, {L"[::]:443", L"[::]", 443, true},
        {L"[::1]", L"[::1]", 80, false},  {L"unix:/run/x.sock", L"unix:/run/x.sock", 0, false},
        {L"a.test:99999", L"a.test", 0, true}, {L"[::", L"[::", 0, false},
    };
    for (const auto& c : cases) {
        NginxListen l = ParseNginxListen(c.v);
        EXPECT_EQ(l.address, c.address) << std::string(c.v.begin(), c.v.end());
        EXPECT_EQ(l.port, c.port) << std::string(c.v.begin(), c.v.end());
        EXPECT_EQ(l.hasPort, c.hasPort) << std::string(c.v.begin(), c.v.end());
    }
}

TEST(NginxSites, NamesAliasesAndFlags) {
    auto blocks = Read(
        L"http {\n server {\n  server_name  a.test\n     www.a.test;\n  server_name \"x.test\";\n"
        L"  listen 80 default_server;\n  root /var/www/a;\n }\n"
        L" server { server_name _; listen 80; }\n}\n");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].serverName, L"a.test");
    EXPECT_EQ(blocks[0].aliases, (std::vector<std::wstring>{L"www.a.test", L"x.test"}));
    EXPECT_TRUE(blocks[0].isDefaultServer);
    EXPECT_FALSE(blocks[0].namedLocal);
    // An absolute root is taken as it stands, not under the server's folder.
    EXPECT_EQ(NginxSiteFolder(L"/srv/ng/", blocks[0]), L"/var/www/a/");
    EXPECT_EQ(blocks[1].serverName, L"_");
    EXPECT_FALSE(blocks[1].isDefaultServer);
}

TEST(NginxSites, CertificateLinesAreTheDirectivesAsWritten) {
    auto blocks = Read(L"http { server { listen 443 ssl; ssl_certificate \"conf/sslcert/a.crt\";\n"
                       L" ssl_certificate_key conf/sslcert/a.key; } }");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].certLine, L"ssl_certificate \"conf/sslcert/a.crt\";");
    EXPECT_EQ(blocks[0].keyLine, L"ssl_certificate_key conf/sslcert/a.key;");
}

// Very large or odd configurations must give a result, never a crash.
TEST(NginxSites, LargeInputsAreReadInOnePass) {
    std::wstring many = L"http {\n";
    for (int i = 0; i < 10000; ++i) {
        many += L"  server {\n    listen 80;\n    server_name s" + std::to_wstring(i) +
                L".test;\n    location / { root html; }\n  }\n";
    }
    many += L"}\n";
    auto blocks = Read(many);
    ASSERT_EQ(blocks.size(), 10000u);
    EXPECT_EQ(blocks[9999].serverName, L"s9999.test");

    std::wstring longLine = L"http { server { server_name a.test; # " + std::wstring(1'000'000, L'{') +
                            L"\n add_header X '" + std::wstring(1'000'000, L'}') + L"'; } }";
    auto one = Read(longLine);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].serverName, L"a.test");

    std::wstring big = L"http {\n  server { server_name a.test; }\n";
    while (big.size() < 10'000'000) big += L"  # " + std::wstring(200, L'#') + L"\n";
    big += L"}\n";
    EXPECT_EQ(Read(big).size(), 1u);

    std::wstring deep = L"http { server { server_name a.test; ";
    for (int i = 0; i < 200000; ++i) deep += L"location / { ";
    EXPECT_EQ(Read(deep).size(), 1u);
}

}  // namespace
