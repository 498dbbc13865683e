// The TLS edits of nginx server blocks, checked against exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/nginx/NginxSslEdit.h"

namespace {

NginxSslParams Params() {
    NginxSslParams p;
    p.httpPort = 80;
    p.httpsPort = 443;
    p.crtFilePath = L"/srv/ng/conf/sslcert/a.test.crt";
    p.keyFilePath = L"/srv/ng/conf/sslcert/a.test.key";
    return p;
}

const std::wstring kSsl =
    L"\t\tssl_certificate\t \"/srv/ng/conf/sslcert/a.test.crt\";\n"
    L"\t\tssl_certificate_key\t \"/srv/ng/conf/sslcert/a.test.key\";\n"
    L"\t\tssl_session_timeout\t 5m;\n"
    L"\t\tssl_protocols\t TLSv1.2 TLSv1.3;\n"
    L"\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;\n"
    L"\t\tssl_prefer_server_ciphers\t on;\n";

TEST(NginxSslEdit, PlainBlockBecomesACopyOnTheHttpsPort) {
    const std::wstring block =
        L"\n    server {\n        listen       80;\n        server_name  a.test;  # main\n"
        L"        root html;\n    }";
    EXPECT_EQ(CreateHttpsSiteNodeText(block, Params()),
              L"\n\n    server {\n        listen       443 ssl;\n        server_name  a.test;  # main\n"
              L"        root html;\n    \n" + kSsl + L"}\n");
}

struct ListenCase {
    const char* what;
    std::wstring body;      // inside "server {\n" ... "}"
    std::wstring expected;  // the same after moving to the HTTPS port
    int httpPort = 80;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.what; }

class NginxListenMove : public ::testing::TestWithParam<ListenCase> {};

TEST_P(NginxListenMove, MovesEveryListenOfThePort) {
    const ListenCase& c = GetParam();
    EXPECT_EQ(ConfigSiteNodeHttpsPortText(L"server {\n" + c.body + L"}", c.httpPort, 443),
              L"server {\n" + c.expected + L"}")
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxListenMove,
    ::testing::Values(
        ListenCase{"default_server on IPv4 and IPv6 both leave",
                   L"  listen 80 default_server;\n  listen [::]:80 default_server;\n",
                   L"  listen 443 ssl;\n  listen [::]:443 ssl;\n"},
        ListenCase{"address kept", L"  listen 127.0.0.1:80;\n", L"  listen 127.0.0.1:443 ssl;\n"},
        ListenCase{"address without port means 80", L"  listen 10.1.2.3;\n",
                   L"  listen 10.1.2.3:443 ssl;\n"},
        ListenCase{"wildcard on another HTTP port", L"  listen *:8080;\n  listen 80;\n",
                   L"  listen *:443 ssl;\n  listen 80;\n", 8080},
        ListenCase{"no listen: the default port 80 becomes explicit", L"  server_name a;\n",
                   L"\t\tlisten 443 ssl;\n  server_name a;\n"},
        ListenCase{"already on the HTTPS port: only ssl added", L"  listen 443;\n  listen [::]:443 ssl;\n",
                   L"  listen 443 ssl;\n  listen [::]:443 ssl;\n"},
        ListenCase{"combined block keeps its HTTP listen", L"  listen 80;\n  listen 443 ssl;\n",
                   L"  listen 80;\n  listen 443 ssl;\n"},
        ListenCase{"other ports untouched", L"  listen 8443;\n", L"  listen 8443;\n"}));

TEST(NginxSslEdit, ExistingTlsBlockIsUpdatedInPlace) {
    const std::wstring block =
        L"\n  server {\n    listen 443;\n    server_name a.test;\n"
        L"    ssl_certificate   old/a.crt;\n    ssl_certificate_key old/a.key;\n"
        L"    ssl_protocols SSLv3;\n  }";
    EXPECT_EQ(CreateHttpsSiteNodeText(block, Params()),
              L"\n  server {\n    listen 443 ssl;\n    server_name a.test;\n"
              L"\t\tssl_certificate \"/srv/ng/conf/sslcert/a.test.crt\";\n"
              L"\t\tssl_certificate_key \"/srv/ng/conf/sslcert/a.test.key\";\n"
              L"\t\tssl_protocols\t TLSv1.2 TLSv1.3;\n  \n"
              L"\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;\n}");
}

TEST(NginxSslEdit, ExistingTlsSettingsAreNeverWeakened) {
    // Current protocols and the block's own ciphers stay; older protocols are
    // raised; nothing of the old "ssl on" style is written.
    const std::wstring block =
        L"server {\n  listen 443 ssl;\n  ssl_certificate a.crt;\n  ssl_certificate_key a.key;\n"
        L"  ssl_protocols TLSv1.3;\n  ssl_ciphers HIGH:!aNULL;\n}";
    const std::wstring out = CreateHttpsSiteNodeText(block, Params());
    EXPECT_NE(out.find(L"  ssl_protocols TLSv1.3;\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"  ssl_ciphers HIGH:!aNULL;\n"), std::wstring::npos) << out;
    for (const wchar_t* weak : {L"TLSv1 ", L"TLSv1.1", L"DES-CBC3", L"ssl\t on", L"ssl on"}) {
        EXPECT_EQ(out.find(weak), std::wstring::npos) << weak;
        EXPECT_EQ(NginxSslLines(Params()).find(weak), std::wstring::npos) << weak;
    }
    const std::wstring old = L"server {\n  listen 443 ssl;\n  ssl_certificate a.crt;\n  ssl_certificate_key a.key;\n"
                             L"  ssl_protocols TLSv1 TLSv1.2;\n}";
    EXPECT_NE(CreateHttpsSiteNodeText(old, Params()).find(L"ssl_protocols\t TLSv1.2 TLSv1.3;"), std::wstring::npos);
}

TEST(NginxSslEdit, LocalListenAddressIsReplacedWhole) {
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen 127.0.0.1:443 ssl; }", L"10.0.0.5"),
              L"server { listen 10.0.0.5:443 ssl; }");
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen localhost; }", L"10.0.0.5"),
              L"server { listen 10.0.0.5; }");
    // Another address that only starts like the local one stays as it is.
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen 127.0.0.10:443 ssl; }", L"10.0.0.5"),
              L"server { listen 127.0.0.10:443 ssl; }");
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen 127.0.0.1:443 ssl; }", L""),
              L"server { listen 127.0.0.1:443 ssl; }");
}

TEST(NginxSslEdit, UnclosedBlockIsRefused) {
    EXPECT_THROW(CreateHttpsSiteNodeText(L"server { listen 80;", Params()), std::exception);
}

TEST(NginxSslEdit, LocalListenAddressTakesTheSiteAddress) {
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen 127.0.0.1:443 ssl; server_name localhost; }",
                                        L"10.0.0.7"),
              L"server { listen 10.0.0.7:443 ssl; server_name localhost; }");
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen localhost:443 ssl; }", L"10.0.0.7"),
              L"server { listen 10.0.0.7:443 ssl; }");
    // A name that does not resolve must not leave "listen :443".
    EXPECT_EQ(ReplaceLocalListenAddress(L"server { listen 127.0.0.1:443 ssl; }", L""),
              L"server { listen 127.0.0.1:443 ssl; }");
}

TEST(NginxSslEdit, ServerNameAliasIsAddedOnce) {
    const std::wstring block = L"server {\n  # server_name www.a.test;\n  server_name a.test;\n}";
    EXPECT_EQ(AddServerNameAliasText(block, L"www.a.test"),
              L"server {\n  # server_name www.a.test;\n  server_name a.test www.a.test;\n}");
    const std::wstring has = L"server { server_name a.test; server_name www.a.test; }";
    EXPECT_EQ(AddServerNameAliasText(has, L"www.a.test"), has);
    // A name that merely contains the new one is a different name.
    EXPECT_EQ(AddServerNameAliasText(L"server { server_name www.a.test.example; }", L"www.a.test"),
              L"server { server_name www.a.test.example www.a.test; }");
    EXPECT_THROW(AddServerNameAliasText(block, L"a.test; include /etc/passwd"), std::exception);
}

TEST(NginxSslEdit, HashBucketSizeIsAtLeast128) {
    EXPECT_EQ(EnsureHashBucketSizeText(L"events {}\nhttp {\n  server {}\n}\n"),
              L"events {}\nhttp {\n\t\tserver_names_hash_bucket_size 128;\n  server {}\n}\n");
    EXPECT_EQ(EnsureHashBucketSizeText(L"http {\n  server_names_hash_bucket_size 64;\n}\n"),
              L"http {\n\t\tserver_names_hash_bucket_size 128;\n}\n");
    const std::wstring larger = L"http {\n  server_names_hash_bucket_size 256;\n}\n";
    EXPECT_EQ(EnsureHashBucketSizeText(larger), larger);
    const std::wstring inComment = L"http {\n  # server_names_hash_bucket_size 32;\n}\n";
    EXPECT_EQ(EnsureHashBucketSizeText(inComment),
              L"http {\n\t\tserver_names_hash_bucket_size 128;\n  # server_names_hash_bucket_size 32;\n}\n");
    EXPECT_EQ(EnsureHashBucketSizeText(L"events {}\n"), L"events {}\n");
}

TEST(NginxSslEdit, InputSiteBlockGoesIntoTheHttpBlock) {
    const std::wstring b = CreateInputSiteNodeText(L"c.test", L"", Params(), L"html", L"index.html");
    EXPECT_EQ(b, L"\n\tserver{\n\t\tlisten 443 ssl;\n\t\tserver_name c.test;\n\t\tlocation / {\n"
                 L"\t\t\troot html;\n\t\t\tindex index.html;\n\t\t}\n" + kSsl + L"\t}\n");
    EXPECT_EQ(CreateInputSiteNodeText(L"c.test", L"10.0.0.7", Params(), L"", L"index.html"),
              L"\n\tserver{\n\t\tlisten 10.0.0.7:443 ssl;\n\t\tserver_name c.test;\n" + kSsl + L"\t}\n");

    // The insertion point is the http block's brace, not a later block's.
    const std::wstring conf = L"http {\n  server { }\n}\nstream {\n}\n";
    EXPECT_EQ(InsertInputSiteBlock(conf, L"<B>"), L"http {\n  server { }\n<B>}\nstream {\n}\n");
    EXPECT_THROW(InsertInputSiteBlock(L"events {}\n", L"<B>"), std::exception);
}

TEST(NginxSslEdit, OnlyHostNamesAreWritten) {
    for (const wchar_t* ok : {L"a.test", L"www.a-b.test", L"x1.y2.z3"}) {
        EXPECT_NO_THROW(RequireNginxHostName(ok)) << ok;
    }
    for (const wchar_t* bad : {L"", L"a..test", L"-a.test", L"a.test;", L"*.a.test", L"a test",
                               L"a.test\n", L"a\"b.test", L"a.test}"}) {
        EXPECT_THROW(RequireNginxHostName(bad), std::exception) << bad;
    }
    EXPECT_THROW(CreateInputSiteNodeText(L"c.test; }", L"", Params(), L"", L""), std::exception);
}

}  // namespace
