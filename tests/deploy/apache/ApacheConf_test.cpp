// Reading Apache httpd configurations: the scanner, the files in force with
// their IfDefine gating, and what the sections say about the sites.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "deploy/apache/ApacheConfScanner.h"
#include "deploy/apache/ApacheConfTree.h"
#include "deploy/apache/ApacheSites.h"
#include "support/ByteTextPrint.h"
#include "support/TempRoot.h"

namespace {

// Configuration text as the file holds it.
ByteText B(std::string_view bytes) { return ByteText::FromBytes(bytes); }

// Gives a file scanned with no tree around it: nothing is defined and no module is loaded, so an
// IfDefine section stays out, while a negated IfModule such as <IfModule !nothing.c> holds, as the
// level tests below rely on.
ApacheConfFile FileOf(const std::string& text) {
    ApacheConfFile f;
    f.text = B(text);
    RescanApacheConfFile(f, ApacheConfTree{});
    return f;
}

TEST(ApacheConfScanner, ReadsDirectivesAsHttpdDoes) {
    // Comment lines, indented or not, yield no directive, and each section opening and closing
    // counts as one, so this text scans to seven: ServerName, Alias, <IfModule>, <VirtualHost>,
    // </VirtualHost>, </IfModule> and Listen.
    const ByteText text = B(
        "# ServerName commented.test\n"
        "  #Listen 81\n"
        "ServerName \"quoted name.test\"\n"
        "Alias /a \\\n"
        "      /b\n"
        "<IfModule ssl_module>\n"
        "  <VirtualHost *:80>\n"
        "  </VirtualHost>\n"
        "</IfModule>\n"
        "Listen 443");  // no line feed at the end
    const ApacheConf c = ScanApacheConf(text);
    ASSERT_TRUE(c.balanced) << WideToUtf8(c.error);
    ASSERT_EQ(c.directives.size(), 7u);
    EXPECT_EQ(ApacheName(text, c.directives[0]), "ServerName");
    // The quotes are taken off the argument, and the space inside them does not split it.
    EXPECT_EQ(ApacheArg(text, c.directives[0].args[0]), "quoted name.test");
    EXPECT_EQ(c.directives[0].line, 3);
    ASSERT_EQ(c.directives[1].args.size(), 2u);  // continued onto the next line
    EXPECT_EQ(ApacheArg(text, c.directives[1].args[1]), "/b");
    EXPECT_EQ(c.directives[2].line, 6);
    // parent and match are directive indexes: the <VirtualHost> at index 3 sits inside the
    // <IfModule> at 2 and is closed by the </VirtualHost> at 4.
    EXPECT_EQ(c.directives[3].parent, 2);
    EXPECT_EQ(c.directives[3].match, 4);
    EXPECT_EQ(ApacheArg(text, c.directives[3].args[0]), "*:80");
    EXPECT_EQ(ApacheArg(text, c.directives[6].args[0]), "443");
    // A last directive with no line feed still ends at the text's end, so a span from begin to end
    // covers all of it.
    EXPECT_EQ(c.directives[6].end, text.size());
}

TEST(ApacheConfScanner, UnbalancedSectionsNameTheLine) {
    struct {
        const char* text;
        int line;
    } cases[] = {
        {"ServerName a\n<VirtualHost *:80>\nServerName b\n", 2},
        {"ServerName a\n\n</VirtualHost>\n", 3},
        {"<VirtualHost *:80>\n</IfModule>\n", 2},
    };
    for (const auto& c : cases) {
        const ApacheConf conf = ScanApacheConf(B(c.text));
        EXPECT_FALSE(conf.balanced) << c.text;
        EXPECT_EQ(conf.errorLine, c.line) << c.text;
    }
}

TEST(ApacheConfTree, FilesInForceFollowIncludesAndDefines) {
    TempRoot root;
    // The first <IfDefine SSL> stands before Define SSL and so reads nothing, which keeps
    // conf/extra/ssl.conf out, while the second reads httpd-ssl.conf; the lower-case include
    // reaches both site files through ${CONF}, and neither IncludeOptional fails though nothing
    // matches.
    root.Write("conf/httpd.conf",
               "Define SRVROOT \"" + root.path() + "\"\nDefine CONF ${SRVROOT}conf\n"
               "Listen 80\n"
               "<IfDefine SSL>\nInclude conf/extra/ssl.conf\n</IfDefine>\n"
               "Define SSL\n"
               "<IfDefine SSL>\nInclude \"conf/extra/httpd-ssl.conf\"\n</IfDefine>\n"
               "<IfDefine !SSL>\nInclude conf/never.conf\n</IfDefine>\n"
               "include ${CONF}/sites/*.conf\n"
               "IncludeOptional conf/missing/*.conf\n"
               "IncludeOptional conf/absent.conf\n");
    root.Write("conf/extra/ssl.conf", "Listen 8443\n");
    root.Write("conf/extra/httpd-ssl.conf", "Listen 443\n");
    root.Write("conf/sites/b.conf", "<VirtualHost *:80>\nServerName b.test\n</VirtualHost>\n");
    root.Write("conf/sites/a.conf", "<VirtualHost *:80>\nServerName a.test\n</VirtualHost>\n");
    const std::wstring r = Utf8ToWide(root.path());
    const ApacheConfTree tree = LoadApacheConfTree(r, L"conf/httpd.conf");
    std::vector<std::wstring> names;
    // Paths come back with the root in front; cutting r.size() characters leaves them relative to
    // the root for comparing.
    for (const ApacheConfFile& f : tree.files) names.push_back(f.path.substr(r.size()));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"conf/httpd.conf", L"conf/extra/httpd-ssl.conf", L"conf/sites/a.conf",
                                                L"conf/sites/b.conf"}));
    EXPECT_TRUE(tree.IsDefined(B("SSL")));
    // A ${...} that names a define is replaced by its value; one that names nothing, here NONE, is
    // left as written.
    EXPECT_EQ(tree.ExpandVars(B("${SRVROOT}htdocs ${NONE}")), root.path() + "htdocs ${NONE}");
}

// Every spelling of an Include reaches the files httpd reads: a folder (with
// or without a trailing slash) gives every entry, dot files and sub-folders
// included, in byte order; a wildcard skips names with a leading dot.
TEST(ApacheConfTree, IncludeSpellingsReadWhatHttpdReads) {
    struct {
        const char* include;
        std::vector<std::wstring> files;
    } cases[] = {
        {"Include conf/sites", {L"conf/sites/.hidden.conf", L"conf/sites/B.conf", L"conf/sites/a.conf",
                                L"conf/sites/sub/c.txt"}},
        {"Include conf/sites/", {L"conf/sites/.hidden.conf", L"conf/sites/B.conf", L"conf/sites/a.conf",
                                 L"conf/sites/sub/c.txt"}},
        {"Include \"conf/sites//\"", {L"conf/sites/.hidden.conf", L"conf/sites/B.conf", L"conf/sites/a.conf",
                                       L"conf/sites/sub/c.txt"}},
        {"IncludeOptional conf/sites/*.conf", {L"conf/sites/B.conf", L"conf/sites/a.conf"}},
        {"IncludeOptional conf/s*/*", {L"conf/sites/B.conf", L"conf/sites/a.conf", L"conf/sites/sub/c.txt"}},
        {"IncludeOptional conf/sites/.h*", {L"conf/sites/.hidden.conf"}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.Write("conf/httpd.conf", std::string("Listen 80\n") + c.include + "\n");
        // One upper-case name, one dot file and one file in a sub-folder, so each case shows which
        // of them its spelling reaches.
        for (const char* f : {"conf/sites/a.conf", "conf/sites/B.conf", "conf/sites/.hidden.conf", "conf/sites/sub/c.txt"}) {
            root.Write(f, "# nothing\n");
        }
        const std::wstring r = Utf8ToWide(root.path());
        const ApacheConfTree tree = LoadApacheConfTree(r, L"conf/httpd.conf");
        std::vector<std::wstring> names;
        // tree.files[0] is httpd.conf itself; the loop starts at 1 to list only what the Include
        // brought in.
        for (std::size_t i = 1; i < tree.files.size(); ++i) names.push_back(tree.files[i].path.substr(r.size()));
        EXPECT_EQ(names, c.files) << c.include;
    }
}

// <IfModule> holds as httpd judges it where it stands: a module loaded by an
// earlier LoadModule or built into the program, by either spelling, or "!"
// for one that is not; an edit that loads a module is judged again.
TEST(ApacheConfTree, IfModuleCountsOnlyWhenItHolds) {
    // Expected reads: early.conf is out, since its section stands before the LoadModule; ssl.conf
    // is in through the mod_ssl.c spelling; nossl.conf is out; builtin.conf is in because
    // so_module is passed as built in; nosuch.conf is out; noheaders.conf is in, as headers_module
    // is neither loaded nor built in.
    TempRoot root;
    root.Write("conf/httpd.conf",
               "<IfModule ssl_module>\nInclude conf/early.conf\n</IfModule>\n"
               "LoadModule ssl_module modules/mod_ssl.so\n"
               "<IfModule mod_ssl.c>\nInclude conf/ssl.conf\n</IfModule>\n"
               "<IfModule !ssl_module>\nInclude conf/nossl.conf\n</IfModule>\n"
               "<IfModule so_module>\nInclude conf/builtin.conf\n</IfModule>\n"
               "<IfModule mod_nosuch.c>\nInclude conf/nosuch.conf\n</IfModule>\n"
               "<IfModule !headers_module>\nInclude conf/noheaders.conf\n</IfModule>\n");
    for (const char* f : {"early", "ssl", "nossl", "builtin", "nosuch", "noheaders"}) {
        root.Write(std::string("conf/") + f + ".conf", "Listen 1\n");
    }
    const std::wstring r = Utf8ToWide(root.path());
    auto names = [&](const ApacheConfTree& tree) {
        std::vector<std::wstring> out;
        for (const ApacheConfFile& f : tree.files) out.push_back(f.path.substr(r.size()));
        return out;
    };
    // The third argument lists the modules counted as built into the program, which hold before
    // any LoadModule is read.
    ApacheConfTree tree = LoadApacheConfTree(r, L"conf/httpd.conf", {"core_module", "so_module"});
    EXPECT_EQ(names(tree), (std::vector<std::wstring>{L"conf/httpd.conf", L"conf/ssl.conf", L"conf/builtin.conf",
                                                      L"conf/noheaders.conf"}));
    // The first IfModule stands before the LoadModule: inactive, also in the
    // order httpd reads the directives.
    EXPECT_FALSE(tree.files[0].active[0]);
    // order holds (file index, directive index) pairs in reading order; the inactive section takes
    // directives 0 to 2 of httpd.conf, so the first pair read is {0, 3}, the LoadModule.
    EXPECT_EQ(tree.order.front(), (std::pair<std::size_t, std::size_t>{0, 3}));

    // Loading headers_module in memory takes its "!" section away.
    tree.files[0].text = B("LoadModule headers_module modules/mod_headers.so\n" + tree.files[0].text.Bytes());
    // The reload judges the sections again on the edited text, so <IfModule !headers_module> no
    // longer holds and noheaders.conf drops out.
    const ApacheConfTree again = ReloadApacheConfTree(tree, r, L"conf/httpd.conf");
    EXPECT_EQ(names(again), (std::vector<std::wstring>{L"conf/httpd.conf", L"conf/ssl.conf", L"conf/builtin.conf"}));
    // The reloaded file's asRead equals the earlier tree's, which the edit of text left alone.
    EXPECT_EQ(again.files[0].asRead, tree.files[0].asRead);
    // Both spellings name one module: mod_X.c maps to X_module, and core.c likewise to
    // core_module.
    EXPECT_EQ(ApacheModuleName("mod_ssl.c"), "ssl_module");
    EXPECT_EQ(ApacheModuleName("core.c"), "core_module");
}

// Each failure throws ExceptionEx with a message that places it: the missing file together with
// the file that includes it, and the line of that Include.
TEST(ApacheConfTree, BrokenConfigurationsNameFileAndLine) {
    TempRoot root;
    const std::wstring r = Utf8ToWide(root.path());
    root.Write("conf/httpd.conf", "Listen 80\nInclude conf/extra/httpd-vhosts.conf\n");
    // The folder exists but the file does not, so the Include finds nothing to read.
    std::filesystem::create_directories(root.path() + "conf/extra");
    try {
        LoadApacheConfTree(r, L"conf/httpd.conf");
        FAIL() << "a missing included file was accepted";
    } catch (const ExceptionEx& e) {
        EXPECT_NE(std::string(e.what()).find("httpd-vhosts.conf (included by"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
    // Something that is no file to read (here a FIFO) is never taken as empty.
    ASSERT_EQ(mkfifo((root.path() + "conf/extra/httpd-vhosts.conf").c_str(), 0644), 0);
    try {
        LoadApacheConfTree(r, L"conf/httpd.conf");
        FAIL() << "an unreadable included file was accepted";
    } catch (const ExceptionEx& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
    }
    std::filesystem::remove(root.path() + "conf/extra/httpd-vhosts.conf");
    root.Write("conf/extra/httpd-vhosts.conf", "\n<VirtualHost *:80>\nServerName a.test\n");
    try {
        LoadApacheConfTree(r, L"conf/httpd.conf");
        FAIL() << "an unclosed section was accepted";
    } catch (const ExceptionEx& e) {
        EXPECT_NE(std::string(e.what()).find("httpd-vhosts.conf line 2"), std::string::npos) << e.what();
    }
    // Files that include the next one twice, deep enough to double the
    // directives read far past any real configuration: refused, not read
    // without end. A file including itself is read once.
    root.Write("conf/httpd.conf", "Listen 80\nInclude conf/self.conf\nInclude conf/d0.conf\n");
    // self.conf includes itself; the chain from d0 to d40 is what trips the limit.
    root.Write("conf/self.conf", "Include conf/self.conf\n");
    // Each of d0 to d39 includes the next one twice, so if every Include were followed, d40 would
    // be reached 2^40 times, about 1.1 trillion.
    for (int i = 0; i < 40; ++i) {
        const std::string next = "Include conf/d" + std::to_string(i + 1) + ".conf\n";
        root.Write("conf/d" + std::to_string(i) + ".conf", next + next);
    }
    root.Write("conf/d40.conf", "ServerAlias x.test\n");
    try {
        LoadApacheConfTree(r, L"conf/httpd.conf");
        FAIL() << "a configuration reading its files without end was accepted";
    } catch (const ExceptionEx& e) {
        EXPECT_NE(std::string(e.what()).find("more than"), std::string::npos) << e.what();
    }
}

// The second argument to ReadApacheVirtualHosts, 80, is picked whenever it is among the ports
// listed, in either order, and is also what a bare * gets; otherwise the single port listed is
// taken.
TEST(ApacheSites, VirtualHostPortsAndAddresses) {
    struct {
        const char* open;
        int port;
        const char* address;
    } cases[] = {
        {"*:443", 443, ""},
        {"*:80 *:443", 80, ""},
        {"*:443 *:80", 80, ""},
        {"*", 80, ""},
        {"10.0.0.5:8080", 8080, "10.0.0.5"},
        {"localhost:80", 80, "localhost"},
        {"[::1]:443", 443, ""},
        {"_default_:443", 443, ""},
        // Only a real IPv4 address binds a section to an address.
        {"999.0.0.1:80", 80, ""},
        {"1.2.3:80", 80, ""},
        {"10.0.0.256:80", 80, ""},
        {"999.0.0.1:80 10.0.0.7:80", 80, "10.0.0.7"},
    };
    for (const auto& c : cases) {
        const ApacheConfFile f = FileOf("<VirtualHost " + std::string(c.open) + ">\nServerName x.test\n</VirtualHost>\n");
        const auto hosts = ReadApacheVirtualHosts(f, 80);
        ASSERT_EQ(hosts.size(), 1u) << c.open;
        EXPECT_EQ(hosts[0].port, c.port) << c.open;
        EXPECT_EQ(hosts[0].address, c.address) << c.open;
    }
}

TEST(ApacheSites, SectionsAndMainServer) {
    // The section inside <IfDefine NEVER> is not read, so two hosts come back; a.test shows the
    // scheme and port stripped from ServerName, and aliases gathered from two ServerAlias lines in
    // the order written.
    const std::string text =
        "ServerName main.test:8080\nDocumentRoot \"htdocs\"\n"
        "<VirtualHost *:443>\n"
        "  ServerName https://a.test:443\n  ServerAlias www.a.test  alt.test\n  ServerAlias third.test\n"
        "  DocumentRoot /srv/a\n  SSLEngine on\n  SSLCertificateFile \"/x/a.crt\"\n  SSLCertificateKeyFile /x/a.key\n"
        "</VirtualHost>\n"
        "<VirtualHost *:80>\n  ServerName b.test\n  SSLCertificateFile /x/b.crt\n</VirtualHost>\n"
        "<IfDefine NEVER>\n<VirtualHost *:80>\nServerName hidden.test\n</VirtualHost>\n</IfDefine>\n";
    const ApacheConfFile f = FileOf(text);
    const auto hosts = ReadApacheVirtualHosts(f, 80);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].serverName, "a.test");
    EXPECT_EQ(hosts[0].aliases, (std::vector<ByteText>{B("www.a.test"), B("alt.test"), B("third.test")}));
    EXPECT_EQ(hosts[0].documentRoot, "/srv/a");
    EXPECT_TRUE(hosts[0].isHttps);
    // certLine is the directive's own text, quotes included, not its parsed argument.
    EXPECT_EQ(hosts[0].certLine, "SSLCertificateFile \"/x/a.crt\"");
    // begin and end are byte offsets into the text, running from the < of the opening through the
    // line feed after </VirtualHost>.
    EXPECT_EQ(text.substr(hosts[1].begin, hosts[1].end - hosts[1].begin),
              "<VirtualHost *:80>\n  ServerName b.test\n  SSLCertificateFile /x/b.crt\n</VirtualHost>\n");
    EXPECT_FALSE(hosts[1].isHttps);  // a certificate without its key
    const ApacheMainServer m = ReadApacheMainServer(f);
    // The main server's port is cut from its name as well, and the quotes are taken from its
    // DocumentRoot.
    EXPECT_EQ(m.serverName, "main.test");
    EXPECT_EQ(m.documentRoot, "htdocs");
    EXPECT_FALSE(m.isHttps);
    // With no ServerName at all, the main server is named localhost.
    EXPECT_EQ(ReadApacheMainServer(FileOf("Listen 80\n")).serverName, "localhost");
    // Certificate lines serve TLS only with SSLEngine on.
    const std::string lines = "SSLCertificateFile /x/m.crt\nSSLCertificateKeyFile /x/m.key\n";
    EXPECT_FALSE(ReadApacheMainServer(FileOf(lines)).isHttps);
    EXPECT_TRUE(ReadApacheMainServer(FileOf(lines + "SSLEngine on\n")).isHttps);
    // Inside a VirtualHost too, a certificate and key without SSLEngine on give no TLS.
    EXPECT_FALSE(ReadApacheVirtualHosts(FileOf("<VirtualHost *:443>\n" + lines + "</VirtualHost>\n"), 80)[0].isHttps);
}

TEST(ApacheSites, OnlyTheSectionsOwnLevelCounts) {
    // httpd reads DocumentRoot, ServerName and the certificate only at the
    // server's or the VirtualHost's level; conditional sections are that
    // level, a <Directory>, <Location>, <Files> or <If> is not.
    struct Case {
        const char* what;
        const char* inside;
        const char* documentRoot;
    };
    // Each inside text is tried twice, in a VirtualHost and at the top level, and must give the
    // same DocumentRoot both times: the one on the section's own line, or none when it sits only
    // in an IfModule nested in <Files>.
    const Case cases[] = {
        {"own line after a Directory", "<Directory /srv>\n DocumentRoot /srv/dir\n</Directory>\nDocumentRoot /srv/own\n",
         "/srv/own"},
        {"Location and If", "<Location /x>\nDocumentRoot /srv/loc\n</Location>\n<If \"true\">\nDocumentRoot /srv/if\n"
                            "</If>\nDocumentRoot /srv/own\n", "/srv/own"},
        {"nested in IfModule inside Files", "<Files a>\n<IfModule !nothing.c>\nDocumentRoot /srv/f\n</IfModule>\n</Files>\n",
         ""},
        {"IfModule that holds", "<IfModule !nothing.c>\nDocumentRoot /srv/mod\n</IfModule>\n", "/srv/mod"},
    };
    for (const Case& c : cases) {
        const std::string section = std::string("<VirtualHost *:80>\nServerName a.test\n") + c.inside + "</VirtualHost>\n";
        const auto hosts = ReadApacheVirtualHosts(FileOf(section), 80);
        ASSERT_EQ(hosts.size(), 1u) << c.what;
        EXPECT_EQ(hosts[0].documentRoot, c.documentRoot) << c.what;
        EXPECT_EQ(ReadApacheMainServer(FileOf(c.inside)).documentRoot, c.documentRoot) << c.what;
    }
    // ServerName and certificate lines inside <Location> change neither the name nor TLS, even
    // though SSLEngine on stands at the section's level.
    const auto hosts = ReadApacheVirtualHosts(
        FileOf("<VirtualHost *:443>\nServerName a.test\nSSLEngine on\n<Location /x>\nServerName b.test\n"
               "SSLCertificateFile /x/b.crt\nSSLCertificateKeyFile /x/b.key\n</Location>\n</VirtualHost>\n"),
        80);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].serverName, "a.test");
    EXPECT_FALSE(hosts[0].isHttps);
}

TEST(ApacheSites, WildcardAliasesAreNoSiteNames) {
    // ServerAlias words holding * or ? go to wildcardAliases and the rest stay in aliases, each
    // list in the order written.
    const auto hosts = ReadApacheVirtualHosts(
        FileOf("<VirtualHost *:80>\nServerName a.test\nServerAlias *.b.test www.a.test site?.test\n</VirtualHost>\n"), 80);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].aliases, std::vector<ByteText>{B("www.a.test")});
    EXPECT_EQ(hosts[0].wildcardAliases, (std::vector<ByteText>{B("*.b.test"), B("site?.test")}));
    // Matching ignores case; * may span dots (x.y.b.test), but a literal dot in the pattern must
    // be present (b.test fails), and ? takes exactly one character (site.test fails).
    struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.b.test", "www.B.test", true}, {"*.b.test", "b.test", false},    {"*.b.test", "x.y.b.test", true},
        {"site?.test", "site1.test", true}, {"site?.test", "site.test", false}, {"*", "any.test", true},
        {"w*w.*.test", "www.a.test", true}, {"w*w.*.test", "www.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ApacheWildcardMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(ApacheSites, ListenAddresses) {
    // FindApacheListenAddrs returns true when some Listen on the port asked for, here 443, takes
    // every address, as [::] also does, and reports it as *; bound IPv4 addresses are listed
    // instead, while other ports, comments, inactive sections and malformed addresses add nothing.
    struct {
        const char* text;
        std::vector<std::wstring> addrs;  // as text
        bool all;
    } cases[] = {
        {"Listen 443\n", {L"*"}, true},
        {"Listen *:443\n", {L"*"}, true},
        {"Listen 80\nListen 443", {L"*"}, true},  // last line without a line feed
        {"Listen 10.0.0.5:443 https\nListen 10.0.0.6:443\n", {L"10.0.0.5", L"10.0.0.6"}, false},
        {"Listen 4430\nListen 10.0.0.5:80\n#Listen 443\n", {}, false},
        {"<IfDefine NEVER>\nListen 443\n</IfDefine>\n", {}, false},
        {"Listen [::]:443\n", {L"*"}, true},
        {"Listen 999.0.0.1:443\nListen 1.2.3:443\nListen 10.0.0.5:443\n", {L"10.0.0.5"}, false},
        // A port is one to five digits and nothing else.
        {"Listen 0443\n", {L"*"}, true},
        {"Listen 443443\nListen 443x\nListen 10.0.0.5:443x\nListen 10.0.0.6:\n", {}, false},
    };
    // Listen 0443 still reads as 443, while six digits, a trailing letter or an empty port after
    // the colon give no port at all.
    for (const auto& c : cases) {
        std::vector<std::wstring> addrs;
        EXPECT_EQ(FindApacheListenAddrs(FileOf(c.text), 443, addrs), c.all) << c.text;
        EXPECT_EQ(addrs, c.addrs) << c.text;
    }
}

}  // namespace
