// The check that a site serves the domain check's file, on sites that
// redirect: a real nginx answers with 301, 302, 303, 307 and 308 between
// its plain port and its TLS port (whose certificate is self-signed, for a
// name nobody asked), to the other name, in chains and loops. The check must
// come to the verdict the gateway comes to, fetching as the test gateway
// fetches: what the gateway finds is served, what it does not is refused
// with the chain walked, and a chain that ends where this machine gets no
// answer is left for the gateway to try. A redirect away from the site's own
// names and ports (an IP address, another host, a local service) is not
// fetched at all: that too is left to the gateway, which fetches from
// elsewhere. Neither is another site of the same server, nor a name of the
// site this deployment does not verify.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/DomainPlan.h"
#include "deploy/VerifyFileServed.h"
#include "common/Utf8Conv.h"
#include "platform/Spawn.h"
#include "support/FreePort.h"
#include "support/NginxSandbox.h"
#include "support/ServerChecks.h"
#include "support/ServiceClock.h"
#include "support/ServerRun.h"
#include "support/TestGatewayFetch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WriteFileForTest;

constexpr const char* kProof = "the signed nonce";

// NotFollowed: the chain stops at a redirect the check does not follow.
enum class Verdict { Served, Refused, Unreachable, NotFollowed };

struct RedirectCase {
    const char* name;
    std::string path;                  // asked on the plain port of site.test
    Verdict verdict;
    std::vector<long> statuses;        // of each URL asked, in order
    std::string says{};                // a piece of what the check reports
    std::string lastUrl{};             // the last URL asked (placeholders replaced)
};

// Every redirect the tests need, as administrators write them. @DEAD@ is a
// port nothing listens on, @STALL@ one that accepts and never answers (both
// ports the server is taken to serve), @LOCAL@ a local service's port.
std::string Servers(int hops) {
    // Which address and name each request reached.
    std::string plain =
        "    log_format seen '$server_addr $host \"$request\"';\n    access_log logs/seen.log seen;\n"
        "    server {\n        listen @HTTP@;\n        server_name site.test www.site.test c.test;\n"
        "        root html;\n"
        "        location = /https { return 301 https://$host:@HTTPS@/auth/auth.txt; }\n"
        "        location = /found { return 302 https://$host:@HTTPS@/auth/auth.txt; }\n"
        "        location = /see-other { return 303 https://$host:@HTTPS@/auth/auth.txt; }\n"
        "        location = /temporary { return 307 https://$host:@HTTPS@/auth/auth.txt; }\n"
        "        location = /permanent { return 308 https://$host:@HTTPS@/auth/auth.txt; }\n"
        "        location = /relative { absolute_redirect off; return 302 /auth/auth.txt; }\n"
        "        location = /to-www { return 301 http://www.site.test:@HTTP@/auth/auth.txt; }\n"
        "        location = /both-ways { return 301 https://site.test:@HTTPS@/then-www; }\n"
        "        location = /moved { return 301 https://$host:@HTTPS@/moved/auth/auth.txt; }\n"
        "        location = /loop { return 301 https://$host:@HTTPS@/loop; }\n"
        "        location = /spelled-loop { return 302 http://SITE.test:@HTTP@/spelled-loop; }\n"
        "        location = /ftp { return 301 ftp://$host/auth/auth.txt; }\n"
        "        location = /dead { return 301 http://$host:@DEAD@/auth/auth.txt; }\n"
        "        location = /stall { return 307 http://$host:@STALL@/auth/auth.txt; }\n"
        "        location = /other { return 200 \"another file\"; }\n"
        "        location = /loopback { return 302 http://127.0.0.1:@LOCAL@/admin/delete-all?confirm=yes; }\n"
        "        location = /loopback-number { return 302 http://2130706433:@LOCAL@/admin; }\n"
        "        location = /ipv6 { return 301 http://[::1]:@HTTP@/auth/auth.txt; }\n"
        "        location = /localhost { return 302 http://localhost:@LOCAL@/admin; }\n"
        "        location = /own-name-other-port { return 302 http://$host:@LOCAL@/admin; }\n"
        "        location = /other-host { return 301 http://a.test:@HTTP@/auth/auth.txt; }\n"
        "        location = /to-other-site { return 302 http://b.test:@HTTP@/admin/delete-all?confirm=yes; }\n"
        "        location = /to-unverified-name { return 302 http://c.test:@HTTP@/auth/auth.txt; }\n"
        "        location = /h1 { return 302 http://$host:@HTTP@/auth/auth.txt; }\n";
    // /hN: N redirects before the file.
    for (int i = 2; i <= hops; ++i) {
        plain += "        location = /h" + std::to_string(i) + " { return 302 http://$host:@HTTP@/h" +
                 std::to_string(i - 1) + "; }\n";
    }
    plain += "    }\n";
    // Another site of this server that only this machine may use, and a
    // site whose www name resolves to another loopback address.
    plain +=
        "    server {\n        listen @HTTP@;\n        server_name b.test;\n        root html;\n"
        "        location /admin/ { allow 127.0.0.1; deny all; return 200 \"everything deleted\"; }\n    }\n"
        "    server {\n        listen @HTTP@;\n        server_name split.test www.split.test;\n        root html;\n"
        "        location = /to-www { return 301 http://www.split.test:@HTTP@/auth/auth.txt; }\n    }\n";
    const std::string tls =
        "    server {\n        listen @HTTPS@ ssl;\n        server_name site.test www.site.test;\n        root html;\n"
        "        ssl_certificate self.crt;\n        ssl_certificate_key self.key;\n"
        "        location = /then-www { return 308 http://www.site.test:@HTTP@/auth/auth.txt; }\n"
        "        location = /loop { return 301 http://$host:@HTTP@/loop; }\n    }\n";
    return plain + tls;
}

class VerifyFileRedirects : public testsupport::NginxSandbox {
protected:
    // The site with the file served and the redirects above; @LOCAL@ is
    // local_'s port.
    void StartSite() {
        // A certificate no one trusts, for a name no one asks: the
        // certificate being replaced.
        auto made = platform::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                          "-keyout", root_ + "conf/self.key", "-out", root_ + "conf/self.crt", "-subj",
                                          "/CN=self-signed.invalid", "-days", "2"},
                                         60s);
        ASSERT_TRUE(made.exited && made.exitCode == 0) << made.output;
        std::filesystem::create_directories(root_ + "html/auth");
        WriteFileForTest(root_ + "html/auth/auth.txt", std::string(kProof) + "\n");
        dead_ = testsupport::FreePort();
        std::string servers = Servers(kVerifyMaxRedirects + 1);
        const std::vector<std::pair<std::string, int>> ports{
            {"@DEAD@", dead_}, {"@STALL@", stall_.Port()}, {"@LOCAL@", local_.Port()}};
        for (const auto& [mark, port] : ports) {
            servers = testsupport::ReplaceAll(servers, mark, std::to_string(port));
        }
        StartNginx(servers);
    }

    // The site's names, the ports the server answers on, and two it is
    // taken to answer on whose listener is gone or stuck.
    VerifyRedirectScope Scope() const {
        VerifyRedirectScope scope;
        scope.AddName(L"site.test");
        scope.AddName(L"www.site.test");
        for (const char* port : {"@HTTP@", "@HTTPS@"}) scope.AddPort(std::stoi(WithPorts(port)));
        scope.AddPort(dead_);
        scope.AddPort(stall_.Port());
        return scope;
    }

    // The requests nginx logged that reached `host` at `address` (empty:
    // any address).
    int RequestsTo(const std::string& host, const std::string& address = "") const {
        std::ifstream log(root_ + "logs/seen.log");
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::string at, name;
            words >> at >> name;
            if (name == host && (address.empty() || at == address)) ++count;
        }
        return count;
    }

    // How many requests for `path` nginx logged.
    int Requests(const std::string& path) const {
        std::ifstream log(root_ + "logs/access.log");
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"GET " + path + " HTTP") != std::string::npos) ++count;
        }
        return count;
    }

    testsupport::HeldPort stall_;
    // A service on this machine, listening on loopback, that must see no
    // request of ours.
    testsupport::HeldPort local_;
    int dead_ = 0;
};

TEST_F(VerifyFileRedirects, TheCheckFollowsTheRedirectsTheGatewayFollows) {
    StartSite();
    if (HasFatalFailure()) return;

    const std::string file = WithPorts("https://site.test:@HTTPS@/auth/auth.txt");
    const std::vector<RedirectCase> cases{
        {"plain file", "/auth/auth.txt", Verdict::Served, {200}},
        {"http to https, self-signed", "/https", Verdict::Served, {301, 200}, "", file},
        {"302", "/found", Verdict::Served, {302, 200}, "", file},
        {"303", "/see-other", Verdict::Served, {303, 200}, "", file},
        {"307", "/temporary", Verdict::Served, {307, 200}, "", file},
        {"308", "/permanent", Verdict::Served, {308, 200}, "", file},
        {"relative location", "/relative", Verdict::Served, {302, 200}, "",
         WithPorts("http://site.test:@HTTP@/auth/auth.txt")},
        {"bare to www", "/to-www", Verdict::Served, {301, 200}, "",
         WithPorts("http://www.site.test:@HTTP@/auth/auth.txt")},
        {"to https, then to www over http", "/both-ways", Verdict::Served, {301, 308, 200}, "",
         WithPorts("http://www.site.test:@HTTP@/auth/auth.txt")},
        {"as many redirects as the gateway follows", "/h" + std::to_string(kVerifyMaxRedirects), Verdict::Served,
         std::vector<long>(kVerifyMaxRedirects, 302)},
        {"to a path nothing serves", "/moved", Verdict::Refused, {301, 404},
         WithPorts("HTTP status 301 to https://site.test:@HTTPS@/moved/auth/auth.txt: HTTP status 404")},
        {"a loop over both ports", "/loop", Verdict::Refused, {301, 301},
         WithPorts("HTTP status 301 to http://site.test:@HTTP@/loop, asked before")},
        {"a loop spelled another way", "/spelled-loop", Verdict::Refused, {302}, "asked before"},
        {"one redirect more than the gateway follows", "/h" + std::to_string(kVerifyMaxRedirects + 1),
         Verdict::Refused, std::vector<long>(kVerifyMaxRedirects + 1, 302),
         "more than " + std::to_string(kVerifyMaxRedirects) + " redirects"},
        {"to another scheme", "/ftp", Verdict::Refused, {301}, "not an http or https address"},
        {"other content", "/other", Verdict::Refused, {200}, "other content"},
        {"to a port nothing listens on", "/dead", Verdict::Unreachable, {301, 0}, "HTTP status 301 to http://"},
        {"to a port that never answers", "/stall", Verdict::Unreachable, {307, 0}, "HTTP status 307 to http://"},
        {"to a loopback port", "/loopback", Verdict::NotFollowed, {302},
         "302 to http://127.0.0.1:" + std::to_string(local_.Port()) + "/admin/delete-all?confirm=yes, not followed"},
        {"to loopback, spelled as a number", "/loopback-number", Verdict::NotFollowed, {302}, "an IP address"},
        {"to an IPv6 address of the site's own server", "/ipv6", Verdict::NotFollowed, {301}, "an IP address"},
        {"to localhost", "/localhost", Verdict::NotFollowed, {302}, "a host this deployment does not verify"},
        {"to the site's name at a local service's port", "/own-name-other-port", Verdict::NotFollowed, {302},
         "port " + std::to_string(local_.Port())},
        // Served by this nginx too (its first block answers every name),
        // but the gateway asks the other host's own address.
        {"to another host", "/other-host", Verdict::NotFollowed, {301}, "a host this deployment does not verify"},
    };
    const VerifyRedirectScope scope = Scope();
    for (RedirectCase c : cases) {
        SCOPED_TRACE(c.name);
        // The last redirect of the long chains leads to the file.
        if (c.verdict == Verdict::Served && c.statuses.back() != 200) c.statuses.push_back(200);
        const std::string url = WithPorts("http://site.test:@HTTP@") + c.path;
        const VerifyFetch f = FetchVerifyFile(url, scope, 5000, 30000);
        std::vector<long> statuses;
        for (const VerifyHop& hop : f.chain) statuses.push_back(hop.status);
        EXPECT_EQ(statuses, c.statuses);
        ASSERT_FALSE(f.chain.empty());
        EXPECT_EQ(f.chain.front().url, url);
        if (!c.lastUrl.empty()) {
            EXPECT_EQ(f.chain.back().url, c.lastUrl);
        }
        const bool served = f.answered && f.body == std::string(kProof) + "\n";
        EXPECT_EQ(served, c.verdict == Verdict::Served) << f.error;
        EXPECT_EQ(f.reached, c.verdict == Verdict::Served || c.verdict == Verdict::Refused) << f.error;
        EXPECT_FALSE(local_.ConnectionWaiting());
        // The check refuses only what the gateway refuses, and passes
        // nothing the gateway does not find; what it does not follow, the
        // gateway judges alone (and from here would reach the local service).
        if (c.verdict != Verdict::NotFollowed) {
            const testsupport::GatewayFetch gateway = testsupport::FetchAsGateway(url);
            EXPECT_EQ(gateway.ok && gateway.body == std::string(kProof) + "\n", served) << gateway.error;
        }

        // What the deployment reports: the chain and how it ended.
        if (!c.says.empty()) {
            EXPECT_NE(DescribeVerifyFetch(f).find(c.says), std::string::npos) << DescribeVerifyFetch(f);
        }
    }
}

// The scope one deployment gives the check: the names it verifies and the
// www twin it adds. Every other name this server serves (another site, one
// only this machine may use, or a further name of the site itself) and a
// twin that resolves to another address are not fetched by root from here:
// the gateway, fetching from elsewhere, judges them.
TEST_F(VerifyFileRedirects, TheCheckFollowsOnlyTheNamesTheDeploymentVerifiesAndTheTwinItAdds) {
    StartSite();
    if (HasFatalFailure()) return;
    const int http = std::stoi(WithPorts("@HTTP@"));
    const int https = std::stoi(WithPorts("@HTTPS@"));
    // The records the server has, as its configuration above declares them.
    SiteInfoList served;
    for (const wchar_t* name : {L"site.test", L"www.site.test", L"c.test", L"b.test", L"split.test", L"www.split.test"})
        served.push_back({name, L"/html/", http, false, L""});
    for (const wchar_t* name : {L"site.test", L"www.site.test"}) served.push_back({name, L"/html/", https, true, L""});

    struct Case {
        const char* name;
        const wchar_t* verified;  // the one name the deployment verifies
        std::string path;         // asked on its plain port
        bool followed;
        std::string host;         // the redirect's host
        std::string address{};    // ... which must see no request when not followed
    };
    const Case cases[] = {
        {"to another site of the server", L"site.test", "/to-other-site", false, "b.test"},
        {"to a name of the site that is not verified", L"site.test", "/to-unverified-name", false, "c.test"},
        {"to the www name, at another local address", L"split.test", "/to-www", false, "www.split.test",
         "127.0.0.2"},
        {"to the site's own www", L"site.test", "/to-www", true, "www.site.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = WithPorts("http://" + WideToUtf8(c.verified) + ":@HTTP@") + c.path;
        const VerifySiteList verified{{false, http, c.verified, Utf8ToWide(url), L"/html/auth/auth.txt"}};
        const DomainPlan plan;
        const VerifyRedirectScope scope = VerifyRedirectScope::OfDeployment(verified, served, plan);
        const int before = RequestsTo(c.host, c.address);
        const VerifyFetch f = FetchVerifyFile(url, scope, 5000, 30000);
        // nginx logs a request once it has answered: a request of the test's
        // own, after the check's, is logged after any the check made.
        testsupport::Get(WithPorts("http://" + c.host + ":@HTTP@/logged"));
        const int logged = before + (c.followed ? 2 : 1);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return RequestsTo(c.host, c.address) >= logged; }, 10s));

        ASSERT_FALSE(f.chain.empty());
        EXPECT_EQ(f.chain.front().status, c.path == "/to-www" ? 301 : 302);
        if (c.followed) {
            ASSERT_EQ(f.chain.size(), 2u) << DescribeVerifyFetch(f);
            EXPECT_TRUE(f.answered && f.body == std::string(kProof) + "\n") << DescribeVerifyFetch(f);
        } else {
            EXPECT_EQ(f.chain.size(), 1u) << DescribeVerifyFetch(f);
            EXPECT_FALSE(f.reached);
            EXPECT_NE(f.error.find("not followed from here"), std::string::npos) << f.error;
        }
        EXPECT_EQ(RequestsTo(c.host, c.address), logged);
    }
    // The other site saw nothing of ours at all.
    EXPECT_EQ(Requests("/admin/delete-all?confirm=yes"), 0);
}

// The whole wait before the gateway: a site that answers with something
// else is walked again a few times, more and more slowly (a server that
// caches the old file shows the new one within seconds), not for the whole
// wait; a redirect the check does not follow is asked once and never
// followed.
TEST_F(VerifyFileRedirects, TheWaitWalksEachChainAFewTimesAndNeverLeavesTheSite) {
    StartSite();
    if (HasFatalFailure()) return;
    VerifySiteList sites;
    for (const char* path : {"/moved", "/loopback", "/auth/auth.txt"}) {
        sites.push_back({false, 0, L"site.test", Utf8ToWide(WithPorts("http://site.test:@HTTP@") + path), L"/x/auth.txt"});
    }
    std::vector<int> waits;
    // No time passes between walks: only the walks' own bound ends the wait.
    const std::vector<VerifyFileMiss> missed =
        WaitForVerifyFiles(sites, Scope(), kProof, std::chrono::milliseconds(kVerifyFileWaitMs), [&](int ms) {
            waits.push_back(ms);
            return true;
        });

    std::vector<std::string> urls;
    for (const VerifyFileMiss& m : missed) urls.push_back(m.url);
    EXPECT_EQ(urls, (std::vector<std::string>{WithPorts("http://site.test:@HTTP@/moved"),
                                               WithPorts("http://site.test:@HTTP@/loopback")}));
    EXPECT_EQ(Requests("/moved"), kVerifyMaxWalks);
    EXPECT_EQ(Requests("/loopback"), 1);
    EXPECT_EQ(Requests("/auth/auth.txt"), 1);
    EXPECT_FALSE(local_.ConnectionWaiting());
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(kVerifyMaxWalks - 1));
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GT(waits[i], waits[i - 1]);
}

}  // namespace
