// Removing repeated site records: the first of every group stays, in order,
// and a record that differs in any one field is another site.
#include <gtest/gtest.h>

#include <string>

#include "deploy/KeltoBase.h"
#include "support/KeltoTestAccess.h"

namespace {

class SiteListKelto : public KeltoBase {
public:
};

TEST(KeltoSiteList, RemoveDuplicateSitesKeepsTheFirstOfEachGroupInOrder) {
    const SiteInfo a{L"a.test", L"/srv/a/", 80, false, L""};
    const SiteInfo b{L"b.test", L"/srv/b/", 443, true, L"10.0.0.1"};
    // a with one field changed at a time: each is a site of its own.
    const SiteInfo aCase{L"A.test", L"/srv/a/", 80, false, L""};
    const SiteInfo aDir{L"a.test", L"/srv/x/", 80, false, L""};
    const SiteInfo aPort{L"a.test", L"/srv/a/", 8080, false, L""};
    const SiteInfo aHttps{L"a.test", L"/srv/a/", 80, true, L""};
    const SiteInfo aIp{L"a.test", L"/srv/a/", 80, false, L"10.0.0.2"};

    struct Case {
        SiteInfoList in, want;
    };
    const Case cases[] = {
        {{}, {}},
        {{a}, {a}},
        {{a, a, a}, {a}},
        {{b, a, b, a, b}, {b, a}},
        {{a, aCase, aDir, aPort, aHttps, aIp, a, aIp}, {a, aCase, aDir, aPort, aHttps, aIp}},
    };
    for (const Case& c : cases) {
        SiteInfoList sites = c.in;
        KeltoTestAccess::RemoveDuplicateSites(sites);
        EXPECT_EQ(sites, c.want);
    }

    // Many sites, each listed twice with the repeats in reverse order.
    SiteInfoList many, want;
    for (int i = 0; i < 5000; ++i) {
        want.push_back({L"s" + std::to_wstring(i) + L".test", L"/srv/", 80 + i % 2, i % 2 == 1, L""});
    }
    many = want;
    many.insert(many.end(), want.rbegin(), want.rend());
    KeltoTestAccess::RemoveDuplicateSites(many);
    EXPECT_EQ(many, want);
}

}  // namespace
