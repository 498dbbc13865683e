// The nginx configurator on a real root folder: sites listed from
// conf/nginx.conf, and the configuration written once, whole, or not at all.
// Names under ".invalid" never resolve, so no name-resolution answer changes
// the results.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "common/ProgramTexts.h"
#include "common/Utf8Conv.h"
#include "deploy/nginx/KeltoNginx.h"
#include "support/ByteTextPrint.h"
#include "support/KeltoTestAccess.h"

namespace {

namespace fs = std::filesystem;

// A configurator on a prepared root, as discovery leaves it.
class TestNginx : public KeltoNginx {
public:
    // The root must end in a slash, since certificate paths and site folders are built by
    // appending to it, as in root + "conf/sslcert/".
    explicit TestNginx(const std::wstring& root) { StateOf(*this).webRoot = root; }
    // The names ConfigCert configures; ListThenConfigure sets them only after listing.
    void Request(SiteAddrList domains) { StateOf(*this).requestedDomains = std::move(domains); }
    // Name lookups go to the callback instead of the resolver.
    void UseResolver(DomainPlan::Resolver resolver) { StateOf(*this).domainPlan = DomainPlan(std::move(resolver)); }
    // For "a.invalid" the pair is conf/sslcert/a.invalid.crt and .key under the root, the paths
    // kSsl expects.
    void SetCertPaths(const std::wstring& name) {
        crtFilePath = StateOf(*this).webRoot + L"conf/sslcert/" + name + L".crt";
        keyFilePath = StateOf(*this).webRoot + L"conf/sslcert/" + name + L".key";
    }
    using KeltoNginx::defaultIndex;
    using KeltoNginx::defaultRoot;
    using KeltoNginx::defaultServerSites;
};

class NginxConfigurator : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's and creates the folder; a failed ASSERT in SetUp ends the test
        // before any step runs.
        char tmpl[] = "/tmp/nginx-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "conf");
        // The same folder as wide text with a trailing slash, the form TestNginx needs.
        root_ = Utf8ToWide(dir_.string() + "/");
    }
    // Removes snippets and certificate files along with the configuration, so no test sees
    // another's files.
    void TearDown() override { fs::remove_all(dir_); }

    void WriteConf(const std::string& text) {
        // Binary and truncating, so CR LF line ends and bytes that are not UTF-8 land in the file
        // exactly as given.
        std::ofstream(dir_ / "conf/nginx.conf", std::ios::binary | std::ios::trunc) << text;
    }
    std::string ReadConf() const {
        // A missing file reads as an empty string.
        std::ifstream in(dir_ / "conf/nginx.conf", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The narrow root with its slash, for WithRoot.
    std::string Root() const { return dir_.string() + "/"; }

    // The configurator's part of a deployment around the certificate: list
    // the sites, then write the configuration for the domains.
    static void ListThenConfigure(TestNginx& k, const SiteAddrList& domains) {
        // Listing comes first because ConfigCert works from the sites GetSitesInfo detected; the
        // certificate paths are those of a.invalid whatever the domains, so kSsl's paths match
        // every call.
        SiteAddrList addrs;
        k.GetSitesInfo(addrs);
        k.Request(domains);
        k.SetCertPaths(L"a.invalid");
        k.ConfigCert();
    }

    fs::path dir_;
    std::wstring root_;
};

// The lines ConfigCert puts into a new TLS copy, each indented by two tabs; ROOT marks where
// WithRoot puts the root folder.
const std::string kSsl = std::string("") + "\t\tssl_certificate\t \"ROOTconf/sslcert/a.invalid.crt\";\n"
                         "\t\tssl_certificate_key\t \"ROOTconf/sslcert/a.invalid.key\";\n"
                         "\t\tssl_session_timeout\t 5m;\n"
                         "\t\tssl_protocols\t TLSv1.2 TLSv1.3;\n"
                         "\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;\n"
                         "\t\tssl_prefer_server_ciphers\t on;\n";

// Replaces every ROOT: with root "/tmp/n/", "ROOTconf/x" becomes "/tmp/n/conf/x".
std::string WithRoot(std::string text, const std::string& root) {
    for (std::size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at)) {
        text.replace(at, 4, root);
    }
    return text;
}

// The failure's text; "no failure" when none.
std::string FailureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST_F(NginxConfigurator, ListsSitesAliasesAndTheMainSite) {
    WriteConf(
        "http {\n"
        "  upstream app { server 127.0.0.1:9000; }\n"
        "  server { listen 80; server_name b.invalid www.b.invalid; root /var/www/b; }\n"
        "  server { listen 80 default_server; server_name a.invalid;\n"
        "    location / { root html; index index.html index.htm; } }\n"
        "  server { listen 10.0.0.9:443 ssl; server_name c.invalid;\n"
        "    ssl_certificate conf/sslcert/c.invalid.crt; ssl_certificate_key conf/sslcert/c.invalid.key; }\n"
        "  server { listen 8443 ssl; server_name d.invalid;\n"
        "    ssl_certificate d.crt; ssl_certificate_key d.key; }\n"
        "}\n");
    TestNginx k(root_);
    SiteAddrList addrs;
    k.GetSitesInfo(addrs);
    // Sorted, each name once; d.invalid is absent because it listens on 8443.
    EXPECT_EQ(addrs, (SiteAddrList{L"a.invalid", L"b.invalid", L"c.invalid", L"www.b.invalid"}));
    ASSERT_EQ(StateOf(k).detectedSites.size(), 4u);
    // Sites come in file order, one per name, and root /var/www/b gains a trailing slash.
    EXPECT_EQ(StateOf(k).detectedSites[0], (SiteInfo{L"b.invalid", L"/var/www/b/", 80, false, L""}));
    EXPECT_EQ(StateOf(k).detectedSites[1], (SiteInfo{L"www.b.invalid", L"/var/www/b/", 80, false, L""}));
    // a.invalid's folder comes from its location's relative "html", resolved under the root;
    // c.invalid names no root and gets the same folder.
    EXPECT_EQ(StateOf(k).detectedSites[2], (SiteInfo{L"a.invalid", root_ + L"html/", 80, false, L""}));
    EXPECT_EQ(StateOf(k).detectedSites[3], (SiteInfo{L"c.invalid", root_ + L"html/", 443, true, L"10.0.0.9"}));
    // default_server makes a.invalid the main site and the only default-server site; the default
    // root and index come from its location.
    EXPECT_EQ(StateOf(k).mainSite.siteAddr, L"a.invalid");
    ASSERT_EQ(k.defaultServerSites.size(), 1u);
    EXPECT_EQ(k.defaultServerSites[0].siteAddr, L"a.invalid");
    EXPECT_EQ(k.defaultRoot, "html");
    EXPECT_EQ(k.defaultIndex, "index.html index.htm");
    EXPECT_EQ(StateOf(k).httpListenAddrs, SiteAddrList{L""});
    EXPECT_EQ(StateOf(k).httpsListenAddrs, SiteAddrList{L"10.0.0.9"});
    // The certificate lines in use, as written; d.invalid's lines are left out along with its
    // site.
    EXPECT_EQ(StateOf(k).certLinesInUse, (SiteAddrList{L"ssl_certificate conf/sslcert/c.invalid.crt;",
                                                       L"ssl_certificate_key conf/sslcert/c.invalid.key;"}));
}

TEST_F(NginxConfigurator, MissingFileGivesNoSitesAndIsNeverWritten) {
    TestNginx k(root_);
    // Starts non-empty to show GetSitesInfo clears the list rather than appending.
    SiteAddrList addrs{L"stale"};
    k.GetSitesInfo(addrs);
    EXPECT_TRUE(addrs.empty());
    k.Request({L"a.invalid"});
    // With no file to edit ConfigCert throws, and no file is created.
    EXPECT_THROW(k.ConfigCert(), std::exception);
    EXPECT_FALSE(fs::exists(dir_ / "conf/nginx.conf"));
}

TEST_F(NginxConfigurator, PlainSiteGetsATlsCopyAndOtherBytesStay) {
    // CRLF line ends and a byte that is no UTF-8 must come back unchanged.
    const std::string before =
        "# caf\xe9 \r\nhttp {\r\n"
        "    server {\n        listen       80;\n        server_name  a.invalid;\n"
        "        location / {\n            root   html;\n            index  index.html;\n"
        "        }\n    }\n}\n";
    WriteConf(before);
    TestNginx k(root_);
    ListThenConfigure(k, {L"a.invalid"});
    const std::string block =
        "    server {\n        listen       80;\n        server_name  a.invalid;\n"
        "        location / {\n            root   html;\n            index  index.html;\n"
        "        }\n    }";
    const std::string copy =
        "    server {\n        listen       443 ssl;\n        server_name  a.invalid;\n"
        "        location / {\n            root   html;\n            index  index.html;\n"
        "        }\n    \n" + WithRoot(kSsl, Root()) + "}";
    // The bucket size goes right after "http {", before its CR LF; the plain block stays, and its
    // copy follows on a new line with listen 80 turned into 443 ssl and the TLS lines before the
    // closing brace, which moves to column one and leaves its indentation on an empty line.
    EXPECT_EQ(ReadConf(), "# caf\xe9 \r\nhttp {\n\t\tserver_names_hash_bucket_size 128;\r\n" + block +
                              "\n" + copy + "\n\n}\n");
}

// Names and folders the file holds in UTF-8 are listed as the text they
// spell; every byte above 0x7F (UTF-8 or a stray Latin-1 one, here inside the
// block that is copied) goes back into the file exactly as it was.
TEST_F(NginxConfigurator, BytesAbove0x7FAreReadAsUtf8AndWrittenBackUntouched) {
    const std::string other = "  server { listen 80; server_name b\xc3\xbc" "cher.invalid www.b\xc3\xbc" "cher.invalid;"
                              " root /srv/b\xc3\xbc" "cher; }\n";
    const std::string block = "  server { listen 80; server_name a.invalid; root /srv/caf\xe9; }";
    WriteConf("# r\xe9glages\nhttp {\n" + other + block + "\n}\n");
    TestNginx k(root_);
    SiteAddrList addrs;
    k.GetSitesInfo(addrs);
    // The bytes c3 bc decode as ü in both the names and the folder.
    EXPECT_EQ(addrs, (SiteAddrList{L"a.invalid", L"b\u00fccher.invalid", L"www.b\u00fccher.invalid"}));
    ASSERT_EQ(StateOf(k).detectedSites.size(), 3u);
    EXPECT_EQ(StateOf(k).detectedSites[0], (SiteInfo{L"b\u00fccher.invalid", L"/srv/b\u00fccher/", 80, false, L""}));
    EXPECT_EQ(StateOf(k).detectedSites[1],
              (SiteInfo{L"www.b\u00fccher.invalid", L"/srv/b\u00fccher/", 80, false, L""}));

    k.Request({L"a.invalid"});
    k.SetCertPaths(L"a.invalid");
    k.ConfigCert();
    // The copy keeps the byte e9 of its root exactly as read.
    const std::string copy = "  server { listen 443 ssl; server_name a.invalid; root /srv/caf\xe9; \n" +
                             WithRoot(kSsl, Root()) + "}";
    EXPECT_EQ(ReadConf(), "# r\xe9glages\nhttp {\n\t\tserver_names_hash_bucket_size 128;\n" + other + block +
                              "\n" + copy + "\n\n}\n");
}

TEST_F(NginxConfigurator, ExistingTlsBlockIsUpdatedAndThePlainOneLeftAlone) {
    const std::string plain = "  server { listen 80; server_name a.invalid; }\n";
    // The file already sets the bucket size, to 256, so it is kept and none is added.
    WriteConf("http {\n  server_names_hash_bucket_size 256;\n" + plain +
              "  server {\n    listen 443;\n    server_name a.invalid;\n"
              "    ssl_certificate old.crt;\n    ssl_certificate_key old.key;\n  }\n}\n");
    TestNginx k(root_);
    ListThenConfigure(k, {L"a.invalid"});
    // The TLS block is edited in place: "listen 443" gains ssl, the new quoted pair stands where
    // the old one was, and only ssl_protocols and ssl_ciphers are added, not the other kSsl lines;
    // the plain block is untouched.
    EXPECT_EQ(ReadConf(),
              WithRoot("http {\n  server_names_hash_bucket_size 256;\n" + plain +
                           "  server {\n    listen 443 ssl;\n    server_name a.invalid;\n"
                           "\t\tssl_certificate \"ROOTconf/sslcert/a.invalid.crt\";\n"
                           "\t\tssl_certificate_key \"ROOTconf/sslcert/a.invalid.key\";\n  \n"
                           "\t\tssl_protocols\t TLSv1.2 TLSv1.3;\n\n"
                           "\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;\n}\n}\n",
                       Root()));
}

TEST_F(NginxConfigurator, UnservedNameGetsANewBlockInTheHttpBlock) {
    WriteConf("http {\n  server { listen 80; server_name a.invalid; location / { root html; index i.html; } }\n}\n"
              "stream {\n}\n");
    TestNginx k(root_);
    ListThenConfigure(k, {L"new.invalid"});
    // With no block serving new.invalid, a tab-indented server block is added at the end of the
    // http block, copying the only site's location root and index; the stream block after http is
    // left alone.
    const std::string added = "\n\tserver{\n\t\tlisten 443 ssl;\n\t\tserver_name new.invalid;\n"
                              "\t\tlocation / {\n\t\t\troot html;\n\t\t\tindex i.html;\n\t\t}\n" +
                              WithRoot(kSsl, Root()) + "\t}\n";
    EXPECT_EQ(ReadConf(), "http {\n\t\tserver_names_hash_bucket_size 128;\n"
                          "  server { listen 80; server_name a.invalid; location / { root html; index i.html; } }\n" +
                              added + "}\nstream {\n}\n");
    // The new site is recorded too, last, as HTTPS on 443 with the folder from root html.
    EXPECT_EQ(StateOf(k).detectedSites.back(), (SiteInfo{L"new.invalid", root_ + L"html/", 443, true, L""}));
}

TEST_F(NginxConfigurator, FailuresLeaveTheFileUnchanged) {
    // Case one lacks the closing brace of http; case two asks for a name holding ; and }; case
    // three asks for a name no block serves while two blocks name different folders, so there is
    // no single folder to copy.
    struct {
        const char* what;
        std::string conf;
        SiteAddrList domains;
        std::wstring error;  // expected text, empty: any
    } cases[] = {
        {"unbalanced braces", "http {\n  server { listen 80; server_name a.invalid; }\n", {L"a.invalid"}, L""},
        {"not a host name", "http {\n  server { listen 80; server_name a.invalid; }\n}\n",
         {L"a.invalid;}"}, TEXT_INVALID_DOMAIN},
        {"unserved name with several site folders",
         "http {\n  server { listen 80; server_name a.invalid; root /a; }\n"
         "  server { listen 80; server_name b.invalid; root /b; }\n}\n",
         {L"new.invalid"}, TEXT_MULTI_SITE_DIR},
    };
    for (const auto& c : cases) {
        WriteConf(c.conf);
        TestNginx k(root_);
        try {
            ListThenConfigure(k, c.domains);
            // Reached only when nothing throws.
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::exception& e) {
            if (!c.error.empty()) {
                // what() holds UTF-8, converted to compare with the wide program texts.
                EXPECT_EQ(Utf8ToWide(e.what()), c.error) << c.what;
            }
        }
        // The file keeps its bytes whichever step failed.
        EXPECT_EQ(ReadConf(), c.conf) << c.what;
    }
}

TEST_F(NginxConfigurator, TlsCopyServesOnlyCoveredNames) {
    // The block names three hosts over two server_name lines; the copy for a.invalid must carry
    // only a.invalid.
    WriteConf("http {\n  server { listen 80; server_name a.invalid b.invalid;\n    server_name c.invalid; }\n}\n");
    TestNginx k(root_);
    ListThenConfigure(k, {L"a.invalid"});
    const std::string conf = ReadConf();
    // The file had no "listen 443 ssl;" before, so the first one is the copy and later searches
    // start there.
    const std::size_t copy = conf.find("listen 443 ssl;");
    ASSERT_NE(copy, std::string::npos) << conf;
    EXPECT_NE(conf.find("server_name a.invalid;", copy), std::string::npos) << conf;
    EXPECT_EQ(conf.find("b.invalid", copy), std::string::npos) << conf;
    EXPECT_EQ(conf.find("c.invalid", copy), std::string::npos) << conf;
}

TEST_F(NginxConfigurator, MalformedFileIsNamedWithItsLine) {
    const std::string conf = "http {\n  server { listen 80; server_name a.invalid; }\n  server { listen 80\n}\n";
    WriteConf(conf);
    TestNginx k(root_);
    const std::string what = FailureOf([&] { ListThenConfigure(k, {L"a.invalid"}); });
    EXPECT_NE(what.find(Root() + "conf/nginx.conf, line 3: a directive not ended"), std::string::npos) << what;
    EXPECT_EQ(ReadConf(), conf);
}

// Through the configurator's whole part of a deployment, each name is looked
// up once; a name that stops resolving after its first answer cannot make
// one step certify its twin and a later one leave it out.
TEST_F(NginxConfigurator, EachNameIsLookedUpOnceForTheWholeRun) {
    WriteConf("http {\n  server { listen 80; server_name shop.test; root /srv/shop; }\n"
              "  server { listen 80; server_name other.test; root /srv/shop; }\n}\n");
    std::map<std::wstring, int> asked;
    TestNginx k(root_);
    // Counting per name makes a second lookup of the same name come back empty, so any repeated
    // lookup would change the outcome.
    k.UseResolver([&asked](const std::wstring& name) {
        // Only the first question about a name is answered.
        return ++asked[name] == 1 ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    });
    SiteAddrList addrs;
    k.GetSitesInfo(addrs);
    // CheckInputSite and ConstructSelSiteInfo run between listing and configuring, as a deployment
    // orders them; ConstructSelSiteInfo is reached through KeltoTestAccess.
    k.CheckInputSite({L"shop.test"});
    k.Request({L"shop.test"});
    KeltoTestAccess::ConstructSelSiteInfo(k);
    // After the selection, the www twin stands beside the requested name.
    EXPECT_EQ(StateOf(k).requestedDomains, (SiteAddrList{L"shop.test", L"www.shop.test"}));
    k.SetCertPaths(L"shop.test");
    k.ConfigCert();

    const std::string conf = ReadConf();
    const std::size_t copy = conf.find("listen 443 ssl;");
    ASSERT_NE(copy, std::string::npos) << conf;
    // The copy names the twin too, so its single answer held through ConfigCert.
    EXPECT_NE(conf.find("www.shop.test", copy), std::string::npos) << conf;
    // Each requested name is asked exactly once, and other.test, which no one requested, never.
    EXPECT_EQ(asked, (std::map<std::wstring, int>{{L"shop.test", 1}, {L"www.shop.test", 1}}));
}

TEST_F(NginxConfigurator, UniqueCertificateNameAvoidsFilesInUse) {
    WriteConf("http {\n  server { listen 443 ssl; server_name a.invalid;\n"
              "    ssl_certificate conf/sslcert/a.invalid.crt; ssl_certificate_key conf/sslcert/a.invalid.key; }\n}\n");
    TestNginx k(root_);
    SiteAddrList addrs;
    k.GetSitesInfo(addrs);
    // The block already uses conf/sslcert/a.invalid.crt and .key, so the name gains the suffix
    // (1).
    StateOf(k).certName = L"a.invalid";
    k.MakeUniqueCertName();
    EXPECT_EQ(StateOf(k).certName, L"a.invalid(1)");
}

}  // namespace

namespace {

using Files = std::map<std::string, std::string>;

// Creates each file's parent folders first, so nested names such as "snippets/params/p.conf" can
// be written.
void WriteFiles(const fs::path& dir, const Files& files) {
    for (const auto& [name, text] : files) {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    }
}

std::string ReadFile(const fs::path& path) {
    // A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// nginx reads a file included in a server block as that block's own
// directives, wherever the include stands in it and however deep includes
// nest; one included in a location belongs to that location.
TEST_F(NginxConfigurator, FilesIncludedInAServerBlockAreReadAsItsOwn) {
    const std::string snakeoil =
        "ssl_certificate /etc/ssl/certs/ssl-cert-snakeoil.pem;\n"
        "ssl_certificate_key /etc/ssl/private/ssl-cert-snakeoil.key;\n";
    // Includes resolve under conf; a glob takes every matching file; a location ^~ /auth/ with its
    // own root gives the site its folder while the root in /app/'s snippet does not; a snippet
    // shared by two servers lists its certificate pair once.
    struct {
        const char* what;
        std::string servers;
        Files files;  // below conf/
        std::vector<SiteInfo> sites;  // ROOT for the root folder
        SiteAddrList certLines;
    } cases[] = {
        {"certificate from a snippet",
         "  server { listen 443 ssl default_server; server_name s.invalid; root html;\n"
         "    include snippets/snakeoil.conf; }\n",
         {{"snippets/snakeoil.conf", snakeoil}},
         {{L"s.invalid", L"ROOThtml/", 443, true, L""}},
         {L"ssl_certificate /etc/ssl/certs/ssl-cert-snakeoil.pem;",
          L"ssl_certificate_key /etc/ssl/private/ssl-cert-snakeoil.key;"}},
        {"listen, names and root from a snippet",
         "  server { include snippets/site-common.conf; }\n",
         {{"snippets/site-common.conf", "listen 127.0.0.1:80;\nserver_name c.invalid www.c.invalid;\nroot /srv/c;"}},
         {{L"c.invalid", L"/srv/c/", 80, false, L"127.0.0.1"}, {L"www.c.invalid", L"/srv/c/", 80, false, L"127.0.0.1"}},
         {}},
        {"nested includes, a glob and a last line without its line end",
         "  server { listen 80; include snippets/*.conf; }\n",
         {{"snippets/a.conf", "include more/names;  # the names"}, {"snippets/b.conf", "root /srv/b;\n"},
          {"more/names", "server_name n.invalid;\n"}},
         {{L"n.invalid", L"/srv/b/", 80, false, L""}},
         {}},
        {"the verification path's location from a snippet",
         "  server { listen 80; server_name l.invalid; root html; include snippets/auth.conf; }\n",
         {{"snippets/auth.conf", "location ^~ /auth/ {\n  root /srv/verify;\n}\n"}},
         {{L"l.invalid", L"/srv/verify/", 80, false, L""}},
         {}},
        {"a snippet of a location sets nothing of the server",
         "  server { listen 80; server_name m.invalid; root /srv/m;\n"
         "    location /app/ { include snippets/app.conf; } }\n",
         {{"snippets/app.conf", "root /srv/app;\n"}},
         {{L"m.invalid", L"/srv/m/", 80, false, L""}},
         {}},
        {"an include whose name is quoted",
         "  server { listen 443 ssl; server_name q.invalid; root html;\n"
         "    \"include\" \"snippets/snakeoil.conf\"; }\n",
         {{"snippets/snakeoil.conf", snakeoil}},
         {{L"q.invalid", L"ROOThtml/", 443, true, L""}},
         {L"ssl_certificate /etc/ssl/certs/ssl-cert-snakeoil.pem;",
          L"ssl_certificate_key /etc/ssl/private/ssl-cert-snakeoil.key;"}},
        {"one snippet shared by two servers",
         "  server { listen 443 ssl; server_name a.invalid; include snippets/snakeoil.conf; }\n"
         "  server { listen 443 ssl; server_name b.invalid; include snippets/snakeoil.conf; }\n",
         {{"snippets/snakeoil.conf", snakeoil}},
         {{L"a.invalid", L"ROOThtml/", 443, true, L""}, {L"b.invalid", L"ROOThtml/", 443, true, L""}},
         {L"ssl_certificate /etc/ssl/certs/ssl-cert-snakeoil.pem;",
          L"ssl_certificate_key /etc/ssl/private/ssl-cert-snakeoil.key;"}},
    };
    for (const auto& c : cases) {
        // Removing conf keeps one case's snippets from reaching the next; every case has a file,
        // so WriteFiles recreates conf before WriteConf writes into it.
        fs::remove_all(dir_ / "conf");
        WriteFiles(dir_ / "conf", c.files);
        WriteConf("events {}\nhttp {\n" + c.servers + "}\n");
        TestNginx k(root_);
        SiteAddrList addrs;
        k.GetSitesInfo(addrs);
        std::vector<SiteInfo> expected = c.sites;
        for (SiteInfo& s : expected) {
            // A leading ROOT stands for root_, so "ROOThtml/" becomes root_ + "html/".
            if (s.siteDir.starts_with(L"ROOT")) s.siteDir = root_ + s.siteDir.substr(4);
        }
        EXPECT_EQ(StateOf(k).detectedSites, expected) << c.what;
        EXPECT_EQ(StateOf(k).certLinesInUse, c.certLines) << c.what;
    }
}

TEST_F(NginxConfigurator, CertificateOfASnippetIsReplacedWhereTheIncludeStands) {
    const std::string snakeoil = "# self-signed\nssl_certificate /etc/ssl/certs/snakeoil.pem;\n\n"
                                 "ssl_certificate_key /etc/ssl/private/snakeoil.key;\n";
    const std::string other = "  server { listen 443 ssl; server_name b.invalid; include snippets/snakeoil.conf; }\n";
    WriteFiles(dir_ / "conf", {{"snippets/snakeoil.conf", snakeoil}});
    // a.invalid's block takes its certificate from a snippet that b.invalid includes too.
    WriteConf("http {\n  server_names_hash_bucket_size 128;\n"
              "  server {\n    listen 443 ssl;\n    server_name a.invalid;\n    include snippets/snakeoil.conf;\n"
              "    ssl_protocols TLSv1.2;\n    ssl_ciphers HIGH;\n  }\n" + other + "}\n");
    TestNginx k(root_);
    ListThenConfigure(k, {L"a.invalid"});
    // The include line is replaced where it stood by the new quoted pair, without the snippet's
    // comment and blank line; the block's own ssl_protocols and ssl_ciphers stay, so no default
    // TLS lines are added.
    EXPECT_EQ(ReadConf(), WithRoot("http {\n  server_names_hash_bucket_size 128;\n"
                                   "  server {\n    listen 443 ssl;\n    server_name a.invalid;\n"
                                   "\t\tssl_certificate \"ROOTconf/sslcert/a.invalid.crt\";\n"
                                   "\t\tssl_certificate_key \"ROOTconf/sslcert/a.invalid.key\";\n"
                                   "    ssl_protocols TLSv1.2;\n    ssl_ciphers HIGH;\n  }\n" + other + "}\n",
                                   Root()));
    // Shared with b.invalid: the snippet itself is never written.
    EXPECT_EQ(ReadFile(dir_ / "conf/snippets/snakeoil.conf"), snakeoil);
}

// A snippet with the certificate and the TLS settings, shared with another
// site: the block reads its lines where the include stood (the new pair in
// place of the old), the other includes stay, and no file but the block's
// own is written.
TEST_F(NginxConfigurator, CertificateSnippetWithSettingsIsReadIntoTheBlockAndKeptAsItIs) {
    const Files files{{"snippets/tls.conf", "ssl_certificate a.pem;\n# the pair\nssl_certificate_key a.key;\n"
                                            "include snippets/params/*.conf;\n"},
                      {"snippets/params/p.conf", "ssl_protocols TLSv1.2;\nssl_session_cache shared:S:1m;\n"},
                      {"snippets/ciphers.conf", "ssl_ciphers HIGH;\n"}};
    WriteFiles(dir_ / "conf", files);
    const std::string other = "  server { listen 443 ssl; server_name b.invalid; include snippets/tls.conf; }\n";
    // The include is written with quotes of both kinds and is still followed.
    WriteConf("http {\n  server_names_hash_bucket_size 128;\n  server {\n    listen 443 ssl;\n"
              "    server_name a.invalid;\n    \"include\" 'snippets/tls.conf';\n    include snippets/ciphers.conf;\n"
              "  }\n" + other + "}\n");
    TestNginx k(root_);
    ListThenConfigure(k, {L"a.invalid"});
    // tls.conf's lines are read into the block at the include: the new pair replaces a.pem and
    // a.key, its comment is dropped, and the lines of the nested params glob appear at the block's
    // indentation; the ciphers include stays as written.
    EXPECT_EQ(ReadConf(), WithRoot("http {\n  server_names_hash_bucket_size 128;\n  server {\n    listen 443 ssl;\n"
                                   "    server_name a.invalid;\n"
                                   "\t\tssl_certificate \"ROOTconf/sslcert/a.invalid.crt\";\n"
                                   "\t\tssl_certificate_key \"ROOTconf/sslcert/a.invalid.key\";\n"
                                   "    ssl_protocols TLSv1.2;\n    ssl_session_cache shared:S:1m;\n"
                                   "    include snippets/ciphers.conf;\n  }\n" + other + "}\n",
                                   Root()));
    // Every snippet keeps its bytes.
    for (const auto& [path, text] : files) EXPECT_EQ(ReadFile(dir_ / "conf" / path), text) << path;
}

TEST_F(NginxConfigurator, TlsCopyMovesTheListensOfASnippetAndKeepsTheRestIncluded) {
    // site.conf holds the listen and the name; common.conf holds the folder and a location.
    WriteFiles(dir_ / "conf", {{"snippets/site.conf", "listen 80;\nserver_name a.invalid;\n"},
                               {"snippets/common.conf", "root /srv/a;\nlocation / { index i.html; }\n"}});
    const std::string plain = "  server { include snippets/site.conf; include snippets/common.conf; }\n";
    WriteConf("http {\n  server_names_hash_bucket_size 128;\n" + plain + "}\n");
    TestNginx k(root_);
    ListThenConfigure(k, {L"a.invalid"});
    // The plain block is unchanged; the copy spells out site.conf's lines with listen 443 ssl,
    // keeps including common.conf and gets the TLS lines before its brace.
    EXPECT_EQ(ReadConf(), "http {\n  server_names_hash_bucket_size 128;\n" + plain +
                              "  server { listen 443 ssl; server_name a.invalid; include snippets/common.conf; \n" +
                              WithRoot(kSsl, Root()) + "}\n\n}\n");
}
