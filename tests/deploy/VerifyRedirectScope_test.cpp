// Where the check before the gateway may follow a site's redirect: only to
// the names given and the ports given. The fetch itself is driven against a
// real nginx in tests/integration/verify_file_redirects.cpp; this table holds
// the spellings a site can use to point elsewhere.
#include <gtest/gtest.h>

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

}  // namespace
