// The names of a deployment: normal form, the host-name check, and every
// name looked up once per run whatever the resolver says later.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "deploy/DomainPlan.h"

namespace {

// Answers from a table, counting the questions; `down` makes every later
// question fail, as a name server that stops answering would.
struct CountingResolver {
    std::map<std::wstring, std::vector<std::string>> answers;
    std::map<std::wstring, int> asked;
    bool down = false;

    DomainPlan::Resolver Fn() {
        return [this](const std::wstring& name) {
            ++asked[name];
            if (down) return std::vector<std::string>{};
            const auto found = answers.find(name);
            return found == answers.end() ? std::vector<std::string>{} : found->second;
        };
    }
};

TEST(DomainPlan, RequestedNamesTakeTheirNormalFormAndAreCheckedAsHostNames) {
    DomainPlan plan([](const std::wstring&) { return std::vector<std::string>{}; });
    EXPECT_EQ(plan.Plan({L" Shop.TEST", L"shop.test", L"", L"\t", L"WWW.shop.test", L"a b.test;}"}),
              (SiteAddrList{L"shop.test", L"www.shop.test", L"ab.test;}"}));
    EXPECT_EQ(plan.Requested(), (SiteAddrList{L"shop.test", L"www.shop.test", L"ab.test;}"}));
    const struct {
        const wchar_t* name;
        bool usable;
    } cases[] = {
        {L"shop.test", true}, {L"www.shop.test", true}, {L"ab.test;}", false}, {L"shop", false},
        {L"*.shop.test", false}, {L" shop.test", false}, {L"-a.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plan.IsUsableName(c.name), c.usable) << c.name;
}

TEST(DomainPlan, EachNameIsLookedUpOnceAndKeepsItsFirstAnswer) {
    CountingResolver r;
    r.answers = {{L"shop.test", {"192.0.2.7", "127.0.0.1"}},
                 {L"www.shop.test", {"127.0.0.1"}},
                 {L"other.test", {"198.51.100.1"}}};
    DomainPlan plan(r.Fn());
    EXPECT_TRUE(plan.TwinSharesAddress(L"shop.test")) << "any shared address counts";
    EXPECT_FALSE(plan.HaveSameAddress(L"shop.test", L"other.test"));
    EXPECT_FALSE(plan.HaveSameAddress(L"shop.test", L"gone.test")) << "a name that does not resolve shares nothing";
    EXPECT_EQ(plan.AddressOf(L"shop.test"), L"192.0.2.7");

    // The name server stops answering half-way through the run: nothing the
    // run decided changes, and nothing is asked again (spelling aside).
    r.down = true;
    EXPECT_TRUE(plan.HaveSameAddress(L"WWW.Shop.test ", L"shop.test"));
    EXPECT_EQ(plan.AddressOf(L" SHOP.test"), L"192.0.2.7");
    EXPECT_TRUE(plan.IsValidSiteAddr(L"other.test"));
    EXPECT_FALSE(plan.IsValidSiteAddr(L"gone.test"));
    EXPECT_EQ(r.asked, (std::map<std::wstring, int>{
                           {L"shop.test", 1}, {L"www.shop.test", 1}, {L"other.test", 1}, {L"gone.test", 1}}));
}

}  // namespace
