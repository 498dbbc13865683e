// Which server block nginx answers a host name with, and which folder it
// reads the verification path from inside a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxLocations.h"
#include "deploy/nginx/NginxServerNames.h"
#include "deploy/nginx/NginxSiteBlocks.h"
#include "support/ByteTextPrint.h"

namespace {

// Each server_name value is parsed once, up front, so the chooser works on parsed forms rather
// than text.
std::vector<NginxServerName> Forms(const std::vector<std::string>& values) {
    std::vector<NginxServerName> out;
    for (const std::string& v : values) out.push_back(ParseNginxServerName(ByteText::FromBytes(v)));
    return out;
}

// A case lists each block's server_name values in order. chosen is the index of the answering
// block, or -1 when none answers.
TEST(NginxServerNames, BlockChosenAsNginxChoosesIt) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> blocks;  // server_name values per block, in order
        const char* host;
        int chosen;
    };
    // The cases spell out the precedence. An exact name wins first, then the longest leading
    // wildcard, then the longest trailing wildcard, then the first expression that matches in file
    // order. A tie between wildcards of equal length goes to the earlier block. A dot form serves
    // the bare name as well as any name below it. The WWW case shows that exact names are compared
    // without regard to case.
    const Case cases[] = {
        {"exact name", {{"a.test"}, {"site.test"}}, "site.test", 1},
        {"exact beats an earlier wildcard", {{"*.site.test"}, {"www.site.test"}}, "www.site.test", 1},
        {"exact beats an earlier expression", {{"~^www\\."}, {"www.site.test"}}, "WWW.site.test", 1},
        {"dot form serves the bare name", {{".site.test"}}, "site.test", 0},
        {"dot form serves names below", {{".site.test"}}, "a.b.site.test", 0},
        {"dot form is no other name", {{".site.test"}}, "xsite.test", -1},
        {"leading wildcard needs a label", {{"*.site.test"}}, "site.test", -1},
        {"longest leading wildcard", {{"*.test"}, {"*.site.test"}}, "www.site.test", 1},
        {"first of two equal wildcards", {{"*.site.test"}, {".site.test"}}, "www.site.test", 0},
        {"leading beats trailing", {{"www.site.*"}, {"*.site.test"}}, "www.site.test", 1},
        {"longest trailing wildcard", {{"www.*"}, {"www.site.*"}}, "www.site.test", 1},
        {"wildcard beats an earlier expression", {{"~site"}, {"www.site.*"}}, "www.site.test", 1},
        {"first matching expression", {{"~^b\\."}, {"~^(www\\.)?site\\.test$"}, {"~site"}}, "site.test", 1},
        {"expressions ignore case", {{"~^SITE\\.test$"}}, "site.TEST", 0},
        {"named capture read as a group", {{"~^(?<sub>.+)\\.site\\.test$"}}, "www.site.test", 0},
        {"expression that does not compile matches nothing", {{"~^(site"}, {"~site"}}, "site.test", 1},
        {"catch-all and empty names serve no host", {{"_", ""}}, "_", -1},
        {"no block names it", {{"a.test"}}, "site.test", -1},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<NginxServerName>> forms;
        for (const auto& b : c.blocks) forms.push_back(Forms(b));
        // The pointers are taken only after forms is complete, because a later push_back into
        // forms could move its elements and leave the pointers dangling.
        std::vector<const std::vector<NginxServerName>*> lists;
        for (const auto& f : forms) lists.push_back(&f);
        EXPECT_EQ(ChooseNginxServerBlock(lists, c.host), c.chosen) << c.what;
    }
}

TEST(NginxServerNames, OnlyNamesServedLiterallyAreSiteNames) {
    // The first block mixes every form: a catch-all, a dot form, two wildcards, an expression and
    // a literal.
    const std::string conf =
        "http {\n server {\n  listen 80;\n  server_name _ .site.test *.a.test www.b.* ~^c\\.test$ d.test;\n }\n"
        " server {\n  listen 80;\n  server_name ~^(www\\.)?e\\.test$;\n }\n}\n";
    const ByteText text = ByteText::FromBytes(conf);
    const auto blocks = ReadNginxServerBlocks(text, ScanNginxConf(text), 80, 443);
    ASSERT_EQ(blocks.size(), 2u);
    // A dot form yields its bare name as the site name. Only literal names become serverName or
    // aliases; wildcards and expressions stay in names alone.
    EXPECT_EQ(blocks[0].serverName, "site.test");
    EXPECT_EQ(blocks[0].aliases, std::vector<ByteText>{ByteText::FromBytes("d.test")});
    // Five of the six values are kept in names. The catch-all "_" is the one dropped.
    EXPECT_EQ(blocks[0].names.size(), 5u);
    // With a single block, an index of 0 means the block answers the host and -1 means it does
    // not.
    auto serves = [](const NginxServerBlock& b, const wchar_t* name) { return ChooseNginxBlockFor({&b}, name) == 0; };
    EXPECT_TRUE(serves(blocks[0], L"x.a.test"));
    EXPECT_TRUE(serves(blocks[0], L"c.test"));
    // The leading wildcard *.a.test needs a label in front of it, so the bare a.test is not
    // served.
    EXPECT_FALSE(serves(blocks[0], L"a.test"));
    // A block named only by an expression has no site name but still answers matching hosts.
    EXPECT_EQ(blocks[1].serverName, "");
    EXPECT_TRUE(serves(blocks[1], L"www.e.test"));
}

// The cases show the verification path to be /auth/auth.txt. They check which root or alias nginx
// would read it under.
TEST(NginxLocations, FolderOfTheVerificationPath) {
    struct Case {
        const char* what;
        std::string body;  // inside "server { ... }"
        const char* root;  // the root in force as written, "" for none
        // refused is set when the finder declines and explains why, instead of giving a folder.
        bool refused = false;
        const char* aliasFile = "";  // the file an alias names, as nginx reads it
    };
    // The rules traced by these cases follow nginx location matching. An exact match wins
    // outright. Otherwise the longest prefix is remembered, and expressions are then tried in
    // order, the first match winning over the prefix unless the prefix was marked ^~. A nested
    // location is searched inside the one that matched. An alias replaces the matched prefix by
    // plain joining, so "/srv/al" with prefix /auth/ gives /srv/alauth.txt. Named locations never
    // match a request.
    const Case cases[] = {
        {"server root after a location of another path", "location /downloads/ { root /srv/files; }\nroot /srv/site;",
         "/srv/site"},
        {"location / counts", "root /srv/site;\nlocation / { root /srv/slash; }", "/srv/slash"},
        {"longest prefix", "location / { root /srv/slash; }\nlocation /auth/ { root /srv/auth; }", "/srv/auth"},
        {"prefix that does not match the path", "root /srv/site;\nlocation /authx/ { root /srv/x; }", "/srv/site"},
        {"exact location of another path", "root /srv/site;\nlocation = /auth/ { root /srv/x; }", "/srv/site"},
        {"exact location of the path", "root /srv/site;\nlocation = /auth/auth.txt { root /srv/x; }", "/srv/x"},
        {"modifier written against the name", "root /srv/site;\nlocation =/auth/auth.txt { root /srv/x; }", "/srv/x"},
        {"expression before the prefix", "location /auth/ { root /srv/p; }\nlocation ~ \\.txt$ { root /srv/re; }",
         "/srv/re"},
        {"caseless expression", "root /srv/site;\nlocation ~* \\.TXT$ { root /srv/re; }", "/srv/re"},
        {"case-sensitive expression", "root /srv/site;\nlocation ~ \\.TXT$ { root /srv/re; }", "/srv/site"},
        {"^~ stops the expression search",
         "location ^~ /auth/ { root /srv/p; }\nlocation ~ \\.txt$ { root /srv/re; }", "/srv/p"},
        {"expression of another path", "root /srv/site;\nlocation ~ \\.php$ { root /srv/php; }", "/srv/site"},
        {"nested location inherits and overrides",
         "location / { root /srv/outer; location /auth/ { index i.html; } location /x/ { root /srv/x; } }",
         "/srv/outer"},
        {"nested expression wins inside its prefix",
         "location /auth/ { root /srv/p; location ~ auth\\.txt$ { root /srv/inner; } }", "/srv/inner"},
        {"named location never matches", "root /srv/site;\nlocation @auth { root /srv/x; }", "/srv/site"},
        {"no root anywhere", "location /downloads/ { root /srv/files; }", ""},
        {"alias of location / acts as a root", "location / { alias /srv/al/; }", "/srv/al/"},
        {"alias of /auth/ replaces the prefix", "root /srv/site;\nlocation /auth/ { alias /srv/al/; }", "", false,
         "/srv/al/auth.txt"},
        {"alias and prefix without the slash", "root /srv/site;\nlocation ^~ /auth { alias /srv/al; }", "", false,
         "/srv/al/auth.txt"},
        {"alias without the slash of its prefix", "location /auth/ { alias /srv/al; }", "", false,
         "/srv/alauth.txt"},
        {"alias of the exact path", "location = /auth/auth.txt { alias /srv/proof.txt; }", "", false,
         "/srv/proof.txt"},
        {"inner location keeps the outer alias", "location /auth/ { alias /srv/al/; location /auth/a { } }", "",
         false, "/srv/al/auth.txt"},
        {"alias through a variable is refused", "location /auth/ { alias /srv/$host/; }", "", true},
        {"alias of an expression is refused", "location ~ ^/auth/(.*)$ { alias /srv/al/$1; }", "", true},
    };
    for (const Case& c : cases) {
        const ByteText text = ByteText::FromBytes("server {\n" + c.body + "\n}\n");
        const NginxConf conf = ScanNginxConf(text);
        const NginxPathFolder f = FindNginxPathFolder(text, conf, 0, kNginxVerifyPath);
        // The root is compared as written, before any prefix is joined to it.
        EXPECT_EQ(f.rootRaw, c.root) << c.what;
        EXPECT_EQ(f.hasRoot, std::string(c.root) != "") << c.what;
        // A refusal gives neither a root nor an alias file. The refused cases expect both to be
        // empty.
        EXPECT_EQ(!f.refusal.empty(), c.refused) << c.what;
        EXPECT_EQ(f.aliasFile, c.aliasFile) << c.what;
    }
}

TEST(NginxLocations, ServerLevelDirectivesOnly) {
    // What a location sets for its own requests says nothing of the block.
    const std::string conf =
        "http {\n server {\n  listen 80;\n  server_name site.test;\n"
        "  location /a/ { root /srv/a; index a.html; }\n  root /srv/site;\n  index site.html;\n }\n}\n";
    const ByteText text = ByteText::FromBytes(conf);
    // The 80 and 443 arguments are the plain and TLS ports the sites are read for.
    const auto blocks = ReadNginxServerBlocks(text, ScanNginxConf(text), 80, 443);
    ASSERT_EQ(blocks.size(), 1u);
    // The root of location /a/ is ignored. The absolute server-level root replaces the /p/ prefix
    // and gets a trailing slash.
    EXPECT_EQ(NginxSiteFolder(L"/p/", blocks[0]), L"/srv/site/");
    EXPECT_EQ(blocks[0].indexRaw, "site.html");
}

}  // namespace
