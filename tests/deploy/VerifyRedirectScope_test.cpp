// Where the check before the gateway may follow a site's redirect: only to
// the names given and the ports given. The fetch itself is driven against a
// real nginx in tests/integration/verify_file_redirects.cpp; this table holds
// the spellings a site can use to point elsewhere.
#include <gtest/gtest.h>

#include <map>

#include "deploy/DomainPlan.h"
#include "deploy/VerifyRedirectScope.h"

namespace {

TEST(VerifyRedirectScope, FollowsOnlyTheGivenNamesAtTheGivenPorts) {
    VerifyRedirectScope scope;
    for (const wchar_t* name : {L"site.test", L"www.site.test", L"Shop.Site.test",
                                // Names a configuration may carry that are no place the gateway
                                // reaches: they never make a redirect followed.
                                L"127.0.0.1", L"10.1.2.3", L"192.168.1.1.", L"2130706433", L"localhost",
                                L"admin.localhost", L"*.site.test", L".site.test", L"~^(.+)\\.test$", L"_", L""}) {
        scope.AddName(name);
    }
    scope.AddPort(80);
    scope.AddPort(8443);
    scope.AddPort(0);

    struct Case {
        const char* host;
        int port;
        const char* why;  // a piece of the reason; empty: followed
    };
    const Case cases[] = {
        {"site.test", 80, ""},
        {"www.site.test", 8443, ""},
        {"shop.site.test", 80, ""},  // as the URL parser gives it: lower case
        {"SITE.TEST", 80, ""},
        {"site.test", 443, "port 443"},
        {"site.test", 6379, "port 6379"},
        {"site.test", 0, "port 0"},
        {"other.site.test", 80, "does not verify"},
        {"site.test.", 80, "does not verify"},
        {"evil-site.test", 80, "does not verify"},
        {"localhost", 80, "does not verify"},
        {"admin.localhost", 80, "does not verify"},
        {"127.0.0.1", 80, "IP address"},
        {"10.1.2.3", 80, "IP address"},
        {"169.254.169.254", 80, "IP address"},
        {"2130706433", 80, "IP address"},
        {"127.1", 80, "IP address"},
        {"0x7f.0x1", 80, "IP address"},
        {"[::1]", 80, "IP address"},
        {"[fe80::1%25eth0]", 80, "IP address"},
        {"[::ffff:127.0.0.1]", 80, "IP address"},
    };
    for (const Case& c : cases) {
        const std::string why = scope.WhyNotFollowed(c.host, c.port);
        if (*c.why == '\0') {
            EXPECT_EQ(why, "") << c.host << ":" << c.port;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.host << ":" << c.port << ": " << why;
        }
    }
}

// One deployment's scope: the names it verifies and the www twin it adds,
// at the ports the server serves these names on. Another site of the server
// (its own name, or its port, where it is the first site) is no place of the
// deployment's, and neither is a twin that resolves elsewhere.
TEST(VerifyRedirectScope, ADeploymentFollowsItsOwnNamesAndTheTwinSharingTheirAddress) {
    const std::map<std::wstring, std::vector<std::string>> hosts{
        {L"site.test", {"192.0.2.1"}},      {L"www.site.test", {"192.0.2.1"}},
        {L"split.test", {"192.0.2.1"}},     {L"www.split.test", {"192.0.2.7"}},
        {L"admin.test", {"192.0.2.1"}},     {L"alias.test", {"192.0.2.1"}},
    };
    const DomainPlan plan([&](const std::wstring& name) {
        auto it = hosts.find(name);
        return it == hosts.end() ? std::vector<std::string>{} : it->second;
    });
    const VerifySiteList verified{{false, 80, L"site.test", L"http://site.test/auth/auth.txt", L"/a/auth.txt"},
                                  {false, 80, L"split.test", L"http://split.test/auth/auth.txt", L"/b/auth.txt"}};
    auto record = [](const wchar_t* name, const wchar_t* dir, int port, bool https) {
        return SiteInfo{name, dir, port, https, L""};
    };
    const SiteInfoList served{record(L"site.test", L"/a/", 80, false),     record(L"site.test", L"/a/", 443, true),
                              record(L"www.site.test", L"/a/", 8443, true), record(L"alias.test", L"/a/", 80, false),
                              record(L"www.split.test", L"/b/", 80, false), record(L"admin.test", L"/c/", 8081, false)};
    const VerifyRedirectScope scope = VerifyRedirectScope::OfDeployment(verified, served, plan);

    struct Case {
        const char* host;
        int port;
        bool followed;
    };
    const Case cases[] = {
        {"site.test", 80, true},       {"site.test", 443, true},       {"www.site.test", 8443, true},
        {"www.site.test", 80, true},   {"split.test", 80, true},       {"www.split.test", 80, false},
        {"alias.test", 80, false},     {"admin.test", 8081, false},    {"site.test", 8081, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scope.WhyNotFollowed(c.host, c.port).empty(), c.followed) << c.host << ":" << c.port;
    }
}

}  // namespace
