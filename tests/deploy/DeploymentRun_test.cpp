// The shared deployment run: the configurator's calls in their order, the
// record handed back, the three ways of choosing the sites and their failure
// texts, and the merge of detected and typed names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "deploy/DeploymentRun.h"
#include "deploy/SiteListMerge.h"

namespace {

// Records every call, in one list shared with the run's hooks.
class CallLogKelto : public KeltoBase {
public:
    // calls_ is the harness's list, so the configurator's entries and the hooks' entries
    // interleave in the order the run makes them; detected is copied at creation.
    CallLogKelto(std::vector<std::wstring>& calls, SiteAddrList detected) : calls_(calls), detected_(std::move(detected)) {}
    void Initialize(const std::wstring& gateway, int http, int https) override {
        calls_.push_back(L"Initialize " + gateway + L" " + std::to_wstring(http) + L" " + std::to_wstring(https));
    }
    std::wstring GetWebServiceRoot() override {
        calls_.push_back(L"GetWebServiceRoot");
        return L"/srv/w/";
    }
    // Hands back the detected names unfiltered; dropping loopback and invalid names is the run's
    // work.
    void GetSitesInfo(SiteAddrList& sites) override {
        calls_.push_back(L"GetSitesInfo");
        sites = detected_;
    }
    // One line with the certificate type and each bound site in order, which shows the exact list
    // the run chose.
    void BindCertToSite(const SiteAddrList& sites, int certType) override {
        std::wstring line = L"BindCertToSite " + std::to_wstring(certType);
        for (const std::wstring& s : sites) line += L" " + s;
        calls_.push_back(line);
    }
    // A fixed expiry that the run must copy into the record and pass to the bound hook.
    SYSTEMTIME GetCertExpireTime() override {
        calls_.push_back(L"GetCertExpireTime");
        SYSTEMTIME t{};
        t.wYear = 2031;
        t.wMonth = 4;
        t.wDay = 9;
        return t;
    }

private:
    std::vector<std::wstring>& calls_;
    SiteAddrList detected_;
};

// Owns the log, the detected names and the configurator the run creates; calls is declared before
// kelto, so it is destroyed after the object that refers to it.
struct Harness {
    std::vector<std::wstring> calls;
    SiteAddrList detected;
    std::unique_ptr<KeltoBase> kelto;

    // Every hook captures this, so the Harness must stay where it is while the run holds them.
    DeploymentRunHooks Hooks() {
        DeploymentRunHooks h;
        // Makes a fresh configurator on each call from detected as it stands then, and logs the
        // type as a number.
        h.create = [this](WebServerType type) -> KeltoBase& {
            calls.push_back(L"create " + std::to_wstring(static_cast<int>(type)));
            kelto = std::make_unique<CallLogKelto>(calls, detected);
            return *kelto;
        };
        h.gateway = [](KeltoBase&) { return std::wstring(L"https://gw.test/"); };
        // Calling GetWebServiceRoot here is what puts it between Initialize and GetSitesInfo in
        // the expected log.
        h.initialized = [](KeltoBase& k) { k.GetWebServiceRoot(); };
        // A name is valid unless it contains "nores".
        h.isValidSite = [](KeltoBase&, const std::wstring& s) { return s.find(L"nores") == std::wstring::npos; };
        h.sitesChosen = [this](const SiteAddrList& sites) { calls.push_back(L"chosen " + std::to_wstring(sites.size())); };
        h.binding = [this](const SiteAddrList&) { calls.push_back(L"binding"); };
        h.bound = [this](const SYSTEMTIME& t) { calls.push_back(L"bound " + std::to_wstring(t.wYear)); };
        return h;
    }
};

TEST(DeploymentRunSteps, CallsTheConfiguratorInOrderAndReturnsTheRecord) {
    Harness h;
    h.detected = {L"a.test", L"localhost"};
    DeploymentRun run(L"Test", h.Hooks());
    DeploymentRequest request;
    request.type = kWebServerTomcat;
    request.httpPort = 8080;
    request.httpsPort = 8443;
    request.certType = 2;
    request.choice = SiteChoice::Merged;
    request.typed = {L"b.test"};
    const DeploymentRecord record = run.Execute(request);

    // create 2 is kWebServerTomcat as a number; the merged list drops localhost and puts detected
    // a.test before typed b.test.
    const std::vector<std::wstring> want = {
        L"create 2",     L"Initialize https://gw.test/ 8080 8443", L"GetWebServiceRoot",
        L"GetSitesInfo", L"chosen 2",                               L"binding",
        L"BindCertToSite 2 a.test b.test", L"GetCertExpireTime",   L"bound 2031",
    };
    EXPECT_EQ(h.calls, want);
    // The record takes the type, ports and certificate type from the request, and the sites as
    // bound.
    EXPECT_EQ(record.webServerType, 2);
    EXPECT_EQ(record.httpPort, 8080);
    EXPECT_EQ(record.httpsPort, 8443);
    EXPECT_EQ(record.certType, 2);
    EXPECT_EQ(record.sites, (SiteAddrList{L"a.test", L"b.test"}));
    EXPECT_EQ(record.certExpireTime.wYear, 2031);
    EXPECT_EQ(record.certExpireTime.wMonth, 4);
    EXPECT_EQ(record.certExpireTime.wDay, 9);
}

TEST(DeploymentRunSteps, SiteChoicesAndTheirFailures) {
    struct Case {
        const char* what;
        SiteChoice choice;
        SiteAddrList detected;
        SiteAddrList typed;
        const wchar_t* failure;  // nullptr: the run binds `bound`
        SiteAddrList bound;
        std::wstring invalid;
    };
    // LocalHost is dropped like localhost, so loopback names match regardless of case; Typed binds
    // the typed names in their order and ignores the detected ones; only refused typed names reach
    // InvalidDomains, joined by ", ", while an invalid detected name fails the run with no valid
    // domain and is named nowhere.
    const Case cases[] = {
        {"detected without loopback names", SiteChoice::Detected, {L"LocalHost", L"a.test", L"127.0.0.1"}, {},
         nullptr, {L"a.test"}, L""},
        {"detected loopback only", SiteChoice::Detected, {L"localhost", L"127.0.0.1"}, {},
         TEXT_WEB_SERVICE_NOT_RUNNING, {}, L""},
        {"typed names as given", SiteChoice::Typed, {L"a.test"}, {L"z.test", L"y.test"}, nullptr,
         {L"z.test", L"y.test"}, L""},
        {"typed names refused are all named", SiteChoice::Merged, {L"a.test"}, {L"x.nores", L"b.test", L"y.nores"},
         TEXT_INVALID_DOMAIN, {}, L"x.nores, y.nores"},
        {"nothing left to certify", SiteChoice::Merged, {L"localhost", L"q.nores"}, {}, TEXT_NO_VALID_DOMAIN, {},
         L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.detected = c.detected;
        DeploymentRun run(L"Test", h.Hooks());
        DeploymentRequest request;
        request.choice = c.choice;
        request.typed = c.typed;
        if (c.failure) {
            try {
                run.Execute(request);
                ADD_FAILURE() << "the run did not fail";
            } catch (const std::exception& e) {
                EXPECT_EQ(GetExceptionText(e), c.failure);
            }
            EXPECT_EQ(h.calls.back(), L"GetSitesInfo") << "nothing is bound after a refused site list";
        } else {
            EXPECT_EQ(run.Execute(request).sites, c.bound);
        }
        // InvalidDomains is checked after success too, where it must stay empty.
        EXPECT_EQ(run.InvalidDomains(), c.invalid);
    }
}

// A default request with a valid detected name reaches the bound hook; its throw must end the run
// rather than be swallowed.
TEST(DeploymentRunSteps, ABoundHookThatRefusesTheCertificateFailsTheRun) {
    Harness h;
    h.detected = {L"a.test"};
    DeploymentRunHooks hooks = h.Hooks();
    hooks.bound = [](const SYSTEMTIME&) { ThrowExText(TEXT_UNDEFINED); };
    DeploymentRun run(L"Test", std::move(hooks));
    EXPECT_THROW(run.Execute(DeploymentRequest{}), std::exception);
}

// OutcomeOf must invert OutcomeText for each outcome listed, so the texts of these outcomes are
// all distinct.
TEST(RunOutcomes, EveryOutcomeStandsForItsTextAndBack) {
    for (RunOutcome o : {RunOutcome::Succeed, RunOutcome::CommunicationFailed, RunOutcome::InputSiteConflict,
                         RunOutcome::WebServiceNotRunning, RunOutcome::PortNotListening, RunOutcome::NoValidDomain,
                         RunOutcome::InvalidDomain, RunOutcome::HighFrequency, RunOutcome::TooManyDomains,
                         RunOutcome::InvalidSiteAddrInCert, RunOutcome::NoWildcard, RunOutcome::Failed}) {
        EXPECT_EQ(OutcomeOf(OutcomeText(o)), o) << static_cast<int>(o);
    }
    // Texts that match no outcome, such as these, give Other.
    EXPECT_EQ(OutcomeOf(L"succeed "), RunOutcome::Other);
    EXPECT_EQ(OutcomeOf(L"undefined"), RunOutcome::Other);
}

// SplitTypedSites breaks on commas and drops blank parts; the merge trims, compares without regard
// to case keeping the first spelling, lists detected before typed, and moves loopback and
// unresolvable names to dropped.
TEST(SiteListMerge, NormalisesBeforeRemovingDuplicates) {
    // The same rule as the run's hooks: "nores" marks a name that does not resolve.
    auto resolvable = [](const std::wstring& s) { return s.find(L"nores") == std::wstring::npos; };
    struct Case {
        const char* what;
        SiteAddrList detected;
        std::wstring typed;
        SiteAddrList sites;
        SiteAddrList dropped;
    };
    const Case cases[] = {
        {"detected only keeps its order", {L"b.test", L"a.test"}, L"", {L"b.test", L"a.test"}, {}},
        {"typed with blanks equal to a detected one", {L"a.test"}, L"b.test, a.test", {L"a.test", L"b.test"}, {}},
        {"case differences are one name", {L"A.test"}, L"a.TEST,,", {L"A.test"}, {}},
        {"localhost and unresolvable dropped", {L"localhost", L"x.nores"}, L" 127.0.0.1 , c.test",
         {L"c.test"}, {L"127.0.0.1", L"localhost", L"x.nores"}},
        {"blanks inside detected names", {L" d.test\t"}, L"", {L"d.test"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SiteListMerge m = MergeSiteList(c.detected, SplitTypedSites(c.typed), resolvable);
        EXPECT_EQ(m.sites, c.sites);
        EXPECT_EQ(m.dropped, c.dropped);
    }
}

}  // namespace
