// Turning requested domain names into selected sites, with names resolved
// for real through the test namespace's hosts file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "support/KeltoTestAccess.h"

namespace {

// Test double that writes detected sites, the main site, the server type, ports and listen
// addresses straight into the state, then runs site selection on them.
class SelectKelto : public KeltoBase {
public:
    bool supportInput = true;
    // When false, names that are not detected are refused instead of being accepted as input.
    bool IsSupportInputSite() override { return supportInput; }

    void Detect(std::wstring addr, std::wstring dir, int port, bool https, std::wstring ip = L"") {
        StateOf(*this).detectedSites.push_back({std::move(addr), std::move(dir), port, https, std::move(ip)});
    }
    void SetMain(const SiteInfo& s) { StateOf(*this).mainSite = s; }
    void SetType(const std::wstring& t) { StateOf(*this).webType = t; }
    void Ports(int http, int https) {
        StateOf(*this).httpPort = http;
        StateOf(*this).httpsPort = https;
    }
    void Listen(SiteAddrList http, SiteAddrList https) {
        StateOf(*this).httpListenAddrs = std::move(http);
        StateOf(*this).httpsListenAddrs = std::move(https);
    }
    // Empty on success, else the failure text.
    std::string Select(const SiteAddrList& names) {
        StateOf(*this).requestedDomains = names;
        try {
            KeltoTestAccess::ConstructSelSiteInfo(*this);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    const SiteInfoList& Selected() const { return StateOf(*this).selectedSites; }
    bool SameAddrOther(const SiteInfo& s, SiteInfo& out) const {
        return KeltoTestAccess::FindSameAddrOtherSite(*this, s, out);
    }
};

// "addr|dir|port|s" for an HTTPS record, without "|s" for plain.
std::vector<std::string> Describe(const SiteInfoList& sites) {
    std::vector<std::string> out;
    for (const SiteInfo& s : sites) {
        out.push_back(WideToUtf8(s.siteAddr) + "|" + WideToUtf8(s.siteDir) + "|" + std::to_string(s.sitePort) +
                      (s.isHttps ? "|s" : ""));
    }
    return out;
}

class DeploySites : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped outside the namespace, since the names are resolved through its hosts file.
        if (!std::getenv("VANTREO_IN_TESTNS")) GTEST_SKIP() << "needs the test namespace (scripts/testns)";
    }
};

struct SelectCase {
    const char* what;
    SiteAddrList requested;
    std::string error;
    std::vector<std::string> selected;
};

TEST_F(DeploySites, RequestedNamesAgainstDetectedSites) {
    // Each case starts from the same detection: site.test and b.test on port 80, site.test again
    // on 443 over HTTPS, and main.test as the main site. No expected selection includes the 443
    // record.
    const SelectCase cases[] = {
        {"twin added when it shares the address", {L"site.test"}, "", {"site.test|/srv/a/|80", "www.site.test|/srv/a/|80"}},
        {"order of a pair does not matter", {L"www.site.test", L"site.test"}, "",
         {"site.test|/srv/a/|80", "www.site.test|/srv/a/|80"}},
        {"upper-case prefix is the same name", {L"WWW.site.test", L"site.test"}, "",
         {"site.test|/srv/a/|80", "www.site.test|/srv/a/|80"}},
        {"mixed-case prefix after the bare name", {L"site.test", L"Www.Site.test"}, "",
         {"site.test|/srv/a/|80", "www.site.test|/srv/a/|80"}},
        {"blanks around and inside are dropped", {L" si te.test "}, "",
         {"site.test|/srv/a/|80", "www.site.test|/srv/a/|80"}},
        {"a repeated name counts once", {L"site.test", L" SITE.test"}, "",
         {"site.test|/srv/a/|80", "www.site.test|/srv/a/|80"}},
        {"only blanks gives nothing", {L"   "}, "", {}},
        {"two unrelated detected names", {L"site.test", L"b.test"}, "Too many domain names", {}},
        {"three names", {L"a.test", L"www.a.test", L"b.test"}, "Too many domain names", {}},
        {"twins on different addresses", {L"split.test", L"www.split.test"}, "Too many domain names", {}},
        {"undetected name takes the first site on its address", {L"a.test"}, "",
         {"a.test|/srv/a/|80", "www.a.test|/srv/a/|80"}},
        {"undetected name on another address takes the main site", {L"other.test"}, "",
         {"other.test|/srv/main/|80", "www.other.test|/srv/main/|80"}},
        {"not a host name", {L"a.test;include"}, "invalid domain.", {}},
    };
    for (const SelectCase& c : cases) {
        SelectKelto k;
        k.Detect(L"site.test", L"/srv/a/", 80, false);
        k.Detect(L"b.test", L"/srv/b/", 80, false);
        k.Detect(L"site.test", L"/srv/a/", 443, true);
        k.SetMain({L"main.test", L"/srv/main/", 80, false, L""});
        EXPECT_EQ(k.Select(c.requested), c.error) << c.what;
        EXPECT_EQ(Describe(k.Selected()), c.selected) << c.what;
    }
}

// The detected twin has its own folder, /srv/w/, and is still not added to the selection.
TEST_F(DeploySites, DetectedTwinIsNotAddedAgain) {
    SelectKelto k;
    k.Detect(L"site.test", L"/srv/a/", 80, false);
    k.Detect(L"www.site.test", L"/srv/w/", 80, false);
    EXPECT_EQ(k.Select({L"site.test"}), "");
    EXPECT_EQ(Describe(k.Selected()), std::vector<std::string>{"site.test|/srv/a/|80"});
}

// The detected "Site.Test" is matched, and the record comes back spelled as requested. With input
// support off, the detected twin on 443 is not added either.
TEST_F(DeploySites, DetectedSiteInOtherLetterCaseIsFound) {
    SelectKelto k;
    k.Detect(L"Site.Test", L"/srv/a/", 443, true);
    k.Detect(L"www.site.test", L"/srv/a/", 443, true);
    k.supportInput = false;
    EXPECT_EQ(k.Select({L"site.test"}), "");
    EXPECT_EQ(Describe(k.Selected()), std::vector<std::string>{"site.test|/srv/a/|443|s"});
}

TEST_F(DeploySites, InputNamesRefusedWhenTheServerCannotAddThem) {
    SelectKelto k;
    k.Detect(L"site.test", L"/srv/a/", 80, false);
    k.supportInput = false;
    EXPECT_EQ(k.Select({L"a.test"}), "input site addr confilict.");
    // A detected name alone does not get its twin without input support.
    EXPECT_EQ(k.Select({L"site.test"}), "");
    EXPECT_EQ(Describe(k.Selected()), std::vector<std::string>{"site.test|/srv/a/|80"});
}

// The undetected names take the main site's folder. The port and HTTPS flag come from Ports in the
// first three cases and from the main site itself in the last.
TEST_F(DeploySites, IisMapsUndetectedNamesOntoTheMainSiteByListenAddress) {
    struct Case {
        SiteAddrList http, https;
        std::string expected;
    };
    const Case cases[] = {
        {{L"127.0.0.2"}, {L"*"}, "a.test|/srv/main/|8443|s"},
        {{L""}, {L"*"}, "a.test|/srv/main/|8080"},
        {{L"127.0.0.1"}, {}, "a.test|/srv/main/|8080"},
        // No list names the address: the main site's own port and flag.
        {{L"127.0.0.2"}, {L"127.0.0.3"}, "a.test|/srv/main/|81|s"},
    };
    for (const Case& c : cases) {
        SelectKelto k;
        k.SetType(L"IIS");
        k.Ports(8080, 8443);
        k.Detect(L"site.test", L"/srv/a/", 80, false);
        k.SetMain({L"main.test", L"/srv/main/", 81, true, L""});
        k.Listen(c.http, c.https);
        EXPECT_EQ(k.Select({L"a.test", L"www.a.test"}), "");
        // Both requested names are selected; only the first record's port and flag are checked.
        ASSERT_EQ(k.Selected().size(), 2u);
        EXPECT_EQ(Describe(k.Selected())[0], c.expected);
    }
}

TEST_F(DeploySites, SameNameOnTheOtherPortIsFoundForVerification) {
    SelectKelto k;
    k.Detect(L"site.test", L"/srv/a/", 80, false);
    k.Detect(L"b.test", L"/srv/b/", 80, false);
    k.Detect(L"site.test", L"/srv/a/", 443, true);
    SiteInfo other;
    EXPECT_TRUE(k.SameAddrOther({L"site.test", L"/srv/a/", 80, false, L""}, other));
    // The match for the port 80 record is the HTTPS record on 443.
    EXPECT_EQ(other.sitePort, 443);
    EXPECT_FALSE(k.SameAddrOther({L"b.test", L"/srv/b/", 80, false, L""}, other));
    // The spelling alone does not make another site.
    EXPECT_FALSE(k.SameAddrOther({L"B.test", L"/srv/b/", 80, false, L""}, other));
}

}  // namespace
