// Name checks through the system's real resolver, with the test names that
// the private hosts file of the test namespace provides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/NetManager.h"
#include "platform/Resolver.h"

namespace {

class Resolution : public ::testing::Test {
protected:
    void SetUp() override {
        const char* inside = std::getenv("VANTREO_IN_TESTNS");
        if (!inside || std::string(inside) != "1")
            GTEST_SKIP() << "the test names resolve only inside scripts/testns";
    }
};

TEST_F(Resolution, SiteAddressesResolveToIpv4) {
    EXPECT_TRUE(CNetManager::IsValidSiteAddr(L"site.test"));
    EXPECT_TRUE(CNetManager::IsValidSiteAddr(L" www.site.test "));
    EXPECT_EQ(CNetManager::GetSiteAddrIP(L"www.site.test"), L"127.0.0.1");
    EXPECT_FALSE(CNetManager::IsValidSiteAddr(L"missing.invalid"));
    EXPECT_EQ(CNetManager::GetSiteAddrIP(L"missing.invalid"), L"");
    // Acceptable syntax comes first: nothing is resolved for a bad name.
    EXPECT_FALSE(CNetManager::IsValidSiteAddr(L"site.test;"));
}

TEST_F(Resolution, SameAddressComparesAllAnswers) {
    EXPECT_TRUE(CNetManager::IsSiteAddrHaveSameIP(L"a.test", L"www.b.test"));
    EXPECT_FALSE(CNetManager::IsSiteAddrHaveSameIP(L"a.test", L"missing.invalid"));
    EXPECT_FALSE(CNetManager::IsSiteAddrHaveSameIP(L"a.test", L"other.test"));

    // multi.test has two addresses; other.test shares one of them, whichever
    // order the resolver lists them in.
    auto addresses = platform::ResolveIpv4("multi.test");
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_TRUE(CNetManager::IsSiteAddrHaveSameIP(L"multi.test", L"other.test"));
    EXPECT_TRUE(CNetManager::IsSiteAddrHaveSameIP(L"other.test", L"multi.test"));
    std::wstring reported = CNetManager::GetSiteAddrIP(L"multi.test");
    EXPECT_TRUE(reported == L"127.0.0.2" || reported == L"127.0.0.3");
}

}  // namespace
