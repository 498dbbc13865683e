// The www twin rule every server follows: when a twin is certified with a
// requested name, when it joins that name's site, and which site serves a
// name through its twin.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "deploy/HostName.h"
#include "deploy/KeltoBase.h"
#include "support/KeltoTestAccess.h"

namespace {

class TwinKelto : public KeltoBase {
public:
    TwinKelto() {
        StateOf(*this).domainPlan = DomainPlan([](const std::wstring& name) {
            static const std::map<std::wstring, std::string> addresses{
                {L"a.test", "10.0.0.1"},    {L"www.a.test", "10.0.0.1"},  {L"b.test", "10.0.0.2"},
                {L"www.b.test", "10.0.0.2"}, {L"c.test", "10.0.0.3"},     {L"www.c.test", "10.0.0.3"},
                {L"shop.test", "10.0.0.4"}, {L"www.shop.test", "10.0.0.9"}, {L"new.test", "10.0.0.5"},
                {L"www.new.test", "10.0.0.5"}, {L"lone.test", "10.0.0.6"},
            };
            const auto it = addresses.find(name);
            return it == addresses.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second};
        });
        // b.test and www.b.test are one site; c.test and www.c.test two.
        for (const wchar_t* name : {L"a.test", L"b.test", L"www.b.test", L"c.test", L"www.c.test", L"shop.test"}) {
            StateOf(*this).detectedSites.push_back(SiteInfo{name, L"/srv/", 80, false, L""});
        }
    }
    bool IsSupportInputSite() override { return supportInput; }
    bool AreNamesOfOneSite(const std::wstring& a, const std::wstring& b) override {
        return oneSite.count({a, b}) || oneSite.count({b, a});
    }

    using KeltoBase::ServedTwinOf;
    using KeltoBase::TwinJoinsSiteOf;
    using KeltoBase::UndetectedAreTwinsOfSites;

    bool supportInput = true;
    std::set<std::pair<std::wstring, std::wstring>> oneSite{{L"b.test", L"www.b.test"}};
};

TEST(KeltoTwinRule, TwinCertifiedAndJoiningTheSite) {
    struct {
        const wchar_t* name;
        bool support;
        bool certified;
        bool joins;  // no certificate yet, the twin requested with the name
    } cases[] = {
        {L"a.test", true, true, true},          // twin unserved, same address
        {L"www.a.test", true, false, false},    // its twin a.test has a site of its own
        {L"b.test", true, true, false},         // one site serves both: certified, already there
        {L"c.test", true, false, false},        // the twin is another site
        {L"shop.test", true, false, false},     // the twin resolves elsewhere
        {L"lone.test", true, false, false},     // the twin does not resolve
        {L"a.test", false, false, false},       // names without a site not allowed
    };
    for (const auto& c : cases) {
        TwinKelto k;
        k.supportInput = c.support;
        StateOf(k).requestedDomains = {c.name, WwwTwinOf(c.name)};
        EXPECT_EQ(KeltoTestAccess::IsTwinCertifiedWith(k, c.name), c.certified) << c.name;
        EXPECT_EQ(k.TwinJoinsSiteOf(c.name, ""), c.joins) << c.name;
    }
}

TEST(KeltoTwinRule, TwinJoinsOnlyWhenTheCertificateCoversIt) {
    TwinKelto k;
    StateOf(k).requestedDomains = {L"a.test"};
    EXPECT_TRUE(KeltoTestAccess::IsTwinCertifiedWith(k, L"a.test"));
    EXPECT_FALSE(k.TwinJoinsSiteOf(L"a.test", ""));
    StateOf(k).requestedDomains = {L"a.test", L"WWW.A.test"};
    EXPECT_TRUE(k.TwinJoinsSiteOf(L"a.test", ""));
    // A certificate in hand decides, not the requested names.
    EXPECT_FALSE(k.TwinJoinsSiteOf(L"a.test", "not a certificate"));
}

TEST(KeltoTwinRule, NameServedThroughItsTwin) {
    TwinKelto k;
    EXPECT_EQ(k.ServedTwinOf(L"www.a.test"), L"a.test");
    EXPECT_EQ(k.ServedTwinOf(L"WWW.c.test"), L"c.test");
    EXPECT_EQ(k.ServedTwinOf(L"new.test"), L"");
    EXPECT_EQ(k.ServedTwinOf(L"new.test", {L"other.test"}), L"");
    // A site this run added serves its twin too.
    EXPECT_EQ(k.ServedTwinOf(L"new.test", {L"WWW.NEW.test"}), L"www.new.test");

    struct {
        SiteAddrList requested;
        bool twins;
    } cases[] = {
        {{L"a.test", L"c.test"}, true},       // all have sites
        {{L"www.a.test"}, true},              // joins a.test at its address
        {{L"www.shop.test"}, false},          // its twin's site is at another address
        {{L"new.test"}, false},               // no twin with a site
        {{L"www.a.test", L"new.test"}, false},
    };
    for (const auto& c : cases) {
        StateOf(k).requestedDomains = c.requested;
        EXPECT_EQ(k.UndetectedAreTwinsOfSites(), c.twins) << c.requested.front();
    }
}

}  // namespace
