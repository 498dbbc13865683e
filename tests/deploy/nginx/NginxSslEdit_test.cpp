// The TLS edits of nginx server blocks, checked against exact texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSslEdit.h"
#include "support/ByteTextPrint.h"

namespace {

// Configuration text as the file holds it.
ByteText B(std::string_view bytes) { return ByteText::FromBytes(bytes); }

// Every TLS edit below takes these parameters; kSsl and the expected texts quote these two paths,
// so changing a path here means changing them too.
NginxSslParams Params() {
    NginxSslParams p;
    p.httpPort = 80;
    p.httpsPort = 443;
    p.crtFilePath = B("/srv/ng/conf/sslcert/a.test.crt");
    p.keyFilePath = B("/srv/ng/conf/sslcert/a.test.key");
    return p;
}

// The exact TLS lines the edits write, each indented by two tabs with a tab and a space before the
// value and the certificate paths in double quotes. Several tests compare against this whole text,
// so any change to the generated lines must be made here as well.
const std::string kSsl =
    "\t\tssl_certificate\t \"/srv/ng/conf/sslcert/a.test.crt\";\n"
    "\t\tssl_certificate_key\t \"/srv/ng/conf/sslcert/a.test.key\";\n"
    "\t\tssl_session_timeout\t 5m;\n"
    "\t\tssl_protocols\t TLSv1.2 TLSv1.3;\n"
    "\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;\n"
    "\t\tssl_prefer_server_ciphers\t on;\n";

// The copy gains one leading newline, "listen 80" becomes "443 ssl" with its padding kept, and the
// comment after server_name survives. The last line's indentation "    " stays in front of the
// brace, then a newline, kSsl, and "}\n" follow.
TEST(NginxSslEdit, PlainBlockBecomesACopyOnTheHttpsPort) {
    const std::string block =
        "\n    server {\n        listen       80;\n        server_name  a.test;  # main\n"
        "        root html;\n    }";
    EXPECT_EQ(CreateHttpsSiteNodeText(B(block), Params()),
              "\n\n    server {\n        listen       443 ssl;\n        server_name  a.test;  # main\n"
              "        root html;\n    \n" + kSsl + "}\n");
}

// The test wraps both body and expected in "server {\n" … "}". httpPort says which port counts as
// HTTP; only one case sets it to 8080.
struct ListenCase {
    const char* what;
    std::string body;      // inside "server {\n" ... "}"
    std::string expected;  // the same after moving to the HTTPS port
    int httpPort = 80;
};

// Lets gtest name a failing parameter by its description rather than printing the struct's bytes.
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.what; }

class NginxListenMove : public ::testing::TestWithParam<ListenCase> {};

// Moves each listen on c.httpPort to 443 and adds "ssl"; the whole edited block must match the
// expected text byte for byte.
TEST_P(NginxListenMove, MovesEveryListenOfThePort) {
    const ListenCase& c = GetParam();
    EXPECT_EQ(ConfigSiteNodeHttpsPortText(B("server {\n" + c.body + "}"), c.httpPort, 443),
              "server {\n" + c.expected + "}")
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxListenMove,
    ::testing::Values(
        ListenCase{"default_server on IPv4 and IPv6 both leave",
                   "  listen 80 default_server;\n  listen [::]:80 default_server;\n",
                   "  listen 443 ssl;\n  listen [::]:443 ssl;\n"},
        ListenCase{"address kept", "  listen 127.0.0.1:80;\n", "  listen 127.0.0.1:443 ssl;\n"},
        ListenCase{"address without port means 80", "  listen 10.1.2.3;\n",
                   "  listen 10.1.2.3:443 ssl;\n"},
        ListenCase{"wildcard on another HTTP port", "  listen *:8080;\n  listen 80;\n",
                   "  listen *:443 ssl;\n  listen 80;\n", 8080},
        ListenCase{"no listen: the default port 80 becomes explicit", "  server_name a;\n",
                   "\t\tlisten 443 ssl;\n  server_name a;\n"},
        ListenCase{"already on the HTTPS port: only ssl added", "  listen 443;\n  listen [::]:443 ssl;\n",
                   "  listen 443 ssl;\n  listen [::]:443 ssl;\n"},
        ListenCase{"combined block keeps its HTTP listen", "  listen 80;\n  listen 443 ssl;\n",
                   "  listen 80;\n  listen 443 ssl;\n"},
        ListenCase{"other ports untouched", "  listen 8443;\n", "  listen 8443;\n"}));

// Each existing line is edited where it stands. The certificate and key lines take the new quoted
// paths, written with a single space rather than kSsl's tab and space. The SSLv3 line becomes
// kSsl's protocol line. Only the missing ssl_ciphers is added before the brace; kSsl's session
// timeout and prefer-server-ciphers lines do not appear in this expected text.
TEST(NginxSslEdit, ExistingTlsBlockIsUpdatedInPlace) {
    const std::string block =
        "\n  server {\n    listen 443;\n    server_name a.test;\n"
        "    ssl_certificate   old/a.crt;\n    ssl_certificate_key old/a.key;\n"
        "    ssl_protocols SSLv3;\n  }";
    EXPECT_EQ(CreateHttpsSiteNodeText(B(block), Params()),
              "\n  server {\n    listen 443 ssl;\n    server_name a.test;\n"
              "\t\tssl_certificate \"/srv/ng/conf/sslcert/a.test.crt\";\n"
              "\t\tssl_certificate_key \"/srv/ng/conf/sslcert/a.test.key\";\n"
              "\t\tssl_protocols\t TLSv1.2 TLSv1.3;\n  \n"
              "\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;\n}");
}

TEST(NginxSslEdit, ExistingTlsSettingsAreNeverWeakened) {
    // Current protocols and the block's own ciphers stay; older protocols are
    // raised; nothing of the old "ssl on" style is written.
    const std::string block =
        "server {\n  listen 443 ssl;\n  ssl_certificate a.crt;\n  ssl_certificate_key a.key;\n"
        "  ssl_protocols TLSv1.3;\n  ssl_ciphers HIGH:!aNULL;\n}";
    const std::string out = CreateHttpsSiteNodeText(B(block), Params()).Bytes();
    EXPECT_NE(out.find("  ssl_protocols TLSv1.3;\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  ssl_ciphers HIGH:!aNULL;\n"), std::string::npos) << out;
    // Each weak string is checked in the edited block and also in NginxSslLines itself, so the
    // lines the edit writes contain none of them either.
    for (const char* weak : {"TLSv1 ", "TLSv1.1", "DES-CBC3", "ssl\t on", "ssl on"}) {
        EXPECT_EQ(out.find(weak), std::string::npos) << weak;
        EXPECT_EQ(NginxSslLines(Params()).Bytes().find(weak), std::string::npos) << weak;
    }
    // A protocol list that still holds TLSv1 is swapped for kSsl's own protocol line.
    const std::string old = "server {\n  listen 443 ssl;\n  ssl_certificate a.crt;\n  ssl_certificate_key a.key;\n"
                             "  ssl_protocols TLSv1 TLSv1.2;\n}";
    EXPECT_NE(CreateHttpsSiteNodeText(B(old), Params()).Bytes().find("ssl_protocols\t TLSv1.2 TLSv1.3;"), std::string::npos);
}

// nginx refuses a second ssl_protocols, ssl_ciphers, ... in one block,
// whether it stands there or in a file the block includes; and it offers
// every certificate pair a block names. Whatever the block sets, its own or
// through an include, each setting ends up set once and the new pair is its
// only one.
struct SetOnceCase {
    const char* what;
    std::string body;  // inside "server {\n" ... "}"
    // Directive names the block receives through an include. The edit is given this set, and the
    // test counts each name in it as one occurrence already present.
    NginxBlockSettings included;
};

void PrintTo(const SetOnceCase& c, std::ostream* os) { *os << c.what; }

class NginxSettingsSetOnce : public ::testing::TestWithParam<SetOnceCase> {};

// Scans the edited text back and counts, by name, the directives whose parent is 0. ssl_protocols
// and ssl_ciphers must occur exactly once between the block and its includes. The three session
// settings may occur at most once. Only one certificate pair may remain, and it must be the new
// one.
TEST_P(NginxSettingsSetOnce, EachSettingOnceAndOnlyTheNewPair) {
    const SetOnceCase& c = GetParam();
    const ByteText edited = CreateHttpsSiteNodeText(B("server {\n" + c.body + "}"), Params(), c.included);
    const std::string& out = edited.Bytes();
    const NginxConf conf = ScanNginxConf(edited);
    auto count = [&](std::string_view name) {
        return std::count_if(conf.directives.begin(), conf.directives.end(), [&](const NginxDirective& d) {
            return d.parent == 0 && NginxNameIs(edited, d, name);
        });
    };
    for (const char* name : {"ssl_protocols", "ssl_ciphers"}) {
        // An included ssl_protocols already counts as one, so the block itself must then write
        // none. For example, kIncludedTls gives 0 + 1 = 1.
        EXPECT_EQ(count(name) + (c.included.contains(name) ? 1 : 0), 1) << name << "\n" << out;
    }
    for (const char* name : {"ssl_session_timeout", "ssl_prefer_server_ciphers", "ssl_session_cache"}) {
        EXPECT_LE(count(name) + (c.included.contains(name) ? 1 : 0), 1) << name << "\n" << out;
    }
    EXPECT_EQ(count("ssl_certificate"), 1) << out;
    EXPECT_EQ(count("ssl_certificate_key"), 1) << out;
    // Checks every ssl_certificate in the scan, not only those with parent 0: its first argument
    // must be the new .crt path.
    for (const NginxDirective& d : conf.directives) {
        if (NginxNameIs(edited, d, "ssl_certificate")) {
            EXPECT_EQ(NginxArg(edited, conf, d, 0), Params().crtFilePath);
        }
    }
    EXPECT_EQ(out.find("TLSv1 "), std::string::npos) << out;
    // Every old certificate path in the cases contains "old", so no match means each old pair was
    // removed.
    EXPECT_EQ(out.find("old"), std::string::npos) << out;
}

// Includes "include" itself as well as all five TLS settings.
const NginxBlockSettings kIncludedTls{"include", "ssl_protocols", "ssl_ciphers", "ssl_session_cache",
                                      "ssl_session_timeout", "ssl_prefer_server_ciphers"};

// The quoted-name case checks that "ssl_protocols" in double quotes and 'ssl_ciphers' in single
// quotes count as those directives. The last case puts the second pair on one line, and both pairs
// must go.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NginxSettingsSetOnce,
    ::testing::Values(
        SetOnceCase{"tls block, every setting from an include",
                    "  listen 443 ssl;\n  ssl_certificate old.crt;\n  ssl_certificate_key old.key;\n"
                    "  include tls.conf;\n",
                    kIncludedTls},
        SetOnceCase{"tls block, only the protocols from an include",
                    "  listen 443 ssl;\n  include tls.conf;\n  ssl_certificate old.crt;\n  ssl_certificate_key old.key;\n",
                    {"include", "ssl_protocols"}},
        SetOnceCase{"tls block, settings of its own written quoted",
                    "  listen 443 ssl;\n  ssl_certificate old.crt;\n  ssl_certificate_key old.key;\n"
                    "  \"ssl_protocols\" TLSv1.3;\n  'ssl_ciphers' HIGH;\n",
                    {}},
        SetOnceCase{"plain block's copy, every setting from an include", "  listen 80;\n  include tls.conf;\n",
                    kIncludedTls},
        SetOnceCase{"plain block's copy with old protocols of its own", "  listen 80;\n  ssl_protocols TLSv1 TLSv1.2;\n",
                    {}},
        SetOnceCase{"a second pair of its own (another key type)",
                    "  listen 443 ssl;\n  ssl_certificate old-rsa.crt;\n  ssl_certificate_key old-rsa.key;\n"
                    "  ssl_certificate old-ec.crt;  ssl_certificate_key old-ec.key;\n  root /srv;\n",
                    {}}),
    [](const ::testing::TestParamInfo<SetOnceCase>& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_'. For example, "tls block, every" becomes "tls_block__every". The
        // cast to unsigned char keeps isalnum away from negative char values.
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Only the whole loopback address or "localhost" is replaced, and the port and "ssl" are kept. An
// empty address leaves the text unchanged.
TEST(NginxSslEdit, LocalListenAddressIsReplacedWhole) {
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen 127.0.0.1:443 ssl; }"), L"10.0.0.5"),
              "server { listen 10.0.0.5:443 ssl; }");
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen localhost; }"), L"10.0.0.5"),
              "server { listen 10.0.0.5; }");
    // Another address that only starts like the local one stays as it is.
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen 127.0.0.10:443 ssl; }"), L"10.0.0.5"),
              "server { listen 127.0.0.10:443 ssl; }");
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen 127.0.0.1:443 ssl; }"), L""),
              "server { listen 127.0.0.1:443 ssl; }");
}

// A server block without its closing brace throws rather than yielding text.
TEST(NginxSslEdit, UnclosedBlockIsRefused) {
    EXPECT_THROW(CreateHttpsSiteNodeText(B("server { listen 80;"), Params()), std::exception);
}

// Only the listen address changes; "server_name localhost" in the same block is not touched.
TEST(NginxSslEdit, LocalListenAddressTakesTheSiteAddress) {
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen 127.0.0.1:443 ssl; server_name localhost; }"), L"10.0.0.7"),
              "server { listen 10.0.0.7:443 ssl; server_name localhost; }");
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen localhost:443 ssl; }"), L"10.0.0.7"),
              "server { listen 10.0.0.7:443 ssl; }");
    // A name that does not resolve must not leave "listen :443".
    EXPECT_EQ(ReplaceLocalListenAddress(B("server { listen 127.0.0.1:443 ssl; }"), L""),
              "server { listen 127.0.0.1:443 ssl; }");
}

// The commented-out server_name is ignored, so the alias is appended to the live one. If the name
// is already present on any server_name line, the text is returned unchanged. A value holding ";"
// throws rather than being written.
TEST(NginxSslEdit, ServerNameAliasIsAddedOnce) {
    const std::string block = "server {\n  # server_name www.a.test;\n  server_name a.test;\n}";
    EXPECT_EQ(AddServerNameAliasText(B(block), L"www.a.test"),
              "server {\n  # server_name www.a.test;\n  server_name a.test www.a.test;\n}");
    const std::string has = "server { server_name a.test; server_name www.a.test; }";
    EXPECT_EQ(AddServerNameAliasText(B(has), L"www.a.test"), has);
    // A name that merely contains the new one is a different name.
    EXPECT_EQ(AddServerNameAliasText(B("server { server_name www.a.test.example; }"), L"www.a.test"),
              "server { server_name www.a.test.example www.a.test; }");
    EXPECT_THROW(AddServerNameAliasText(B(block), L"a.test; include /etc/passwd"), std::exception);
}

// With no setting present, "\t\tserver_names_hash_bucket_size 128;" goes first inside the http
// block. A value of 64 is raised to 128, while 256 is kept. A commented-out setting does not
// count. Text with no http block comes back unchanged.
TEST(NginxSslEdit, HashBucketSizeIsAtLeast128) {
    EXPECT_EQ(EnsureHashBucketSizeText(B("events {}\nhttp {\n  server {}\n}\n")),
              "events {}\nhttp {\n\t\tserver_names_hash_bucket_size 128;\n  server {}\n}\n");
    EXPECT_EQ(EnsureHashBucketSizeText(B("http {\n  server_names_hash_bucket_size 64;\n}\n")),
              "http {\n\t\tserver_names_hash_bucket_size 128;\n}\n");
    const std::string larger = "http {\n  server_names_hash_bucket_size 256;\n}\n";
    EXPECT_EQ(EnsureHashBucketSizeText(B(larger)), larger);
    const std::string inComment = "http {\n  # server_names_hash_bucket_size 32;\n}\n";
    EXPECT_EQ(EnsureHashBucketSizeText(B(inComment)),
              "http {\n\t\tserver_names_hash_bucket_size 128;\n  # server_names_hash_bucket_size 32;\n}\n");
    EXPECT_EQ(EnsureHashBucketSizeText(B("events {}\n")), "events {}\n");
}

// The location block appears only when a root is given, and a non-empty address becomes the listen
// prefix.
TEST(NginxSslEdit, InputSiteBlockGoesIntoTheHttpBlock) {
    const ByteText b = CreateInputSiteNodeText(L"c.test", L"", Params(), B("html"), B("index.html"));
    EXPECT_EQ(b, "\n\tserver{\n\t\tlisten 443 ssl;\n\t\tserver_name c.test;\n\t\tlocation / {\n"
                 "\t\t\troot html;\n\t\t\tindex index.html;\n\t\t}\n" + kSsl + "\t}\n");
    EXPECT_EQ(CreateInputSiteNodeText(L"c.test", L"10.0.0.7", Params(), B(""), B("index.html")),
              "\n\tserver{\n\t\tlisten 10.0.0.7:443 ssl;\n\t\tserver_name c.test;\n" + kSsl + "\t}\n");

    // The insertion point is the http block's brace, not a later block's.
    const std::string conf = "http {\n  server { }\n}\nstream {\n}\n";
    // The block goes right before the http block's closing brace, even though a stream block
    // follows. Text without an http block throws.
    EXPECT_EQ(InsertInputSiteBlock(B(conf), B("<B>")), "http {\n  server { }\n<B>}\nstream {\n}\n");
    EXPECT_THROW(InsertInputSiteBlock(B("events {}\n"), B("<B>")), std::exception);
}

// The accepted names use letters, digits, hyphens and single dots. The rejected ones include an
// empty name, "..", a leading hyphen, a wildcard, whitespace, and any of ; " }.
// CreateInputSiteNodeText applies the same refusal to its site name.
TEST(NginxSslEdit, OnlyHostNamesAreWritten) {
    for (const wchar_t* ok : {L"a.test", L"www.a-b.test", L"x1.y2.z3"}) {
        EXPECT_NO_THROW(RequireNginxHostName(ok)) << ok;
    }
    for (const wchar_t* bad : {L"", L"a..test", L"-a.test", L"a.test;", L"*.a.test", L"a test",
                               L"a.test\n", L"a\"b.test", L"a.test}"}) {
        EXPECT_THROW(RequireNginxHostName(bad), std::exception) << bad;
    }
    EXPECT_THROW(CreateInputSiteNodeText(L"c.test; }", L"", Params(), B(""), B("")), std::exception);
}

}  // namespace
