// The domain-verification record: where the gateway fetches the file and
// where it must lie on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/Utf8Conv.h"
#include "deploy/KeltoBase.h"
#include "support/KeltoTestAccess.h"

namespace {

// Reaches BuildVerifySite through KeltoTestAccess so the record can be checked without running a
// deployment.
class VerifyKelto : public KeltoBase {
public:
    VerifySiteInfo Build(const SiteInfo& s) { return KeltoTestAccess::BuildVerifySite(*this, s); }
};

TEST(KeltoVerifySite, UrlAndLocalPathAndNothingMadeYet) {
    namespace fs = std::filesystem;
    // The process id keeps concurrent runs apart, and the first remove_all clears anything a
    // crashed earlier run left behind.
    const fs::path root = fs::temp_directory_path() / ("kelto-verify-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "html");
    // The site folder ends in "/", so the expected local path is that folder with "auth/auth.txt"
    // appended.
    const std::wstring dir = Utf8ToWide((root / "html").string() + "/");

    VerifyKelto k;
    struct Case {
        SiteInfo site;
        std::wstring url;
    };
    const Case cases[] = {
        {{L"site.test", dir, 443, true, L""}, L"https://site.test:443/auth/auth.txt"},
        {{L"www.site.test", dir, 80, false, L"127.0.0.1"}, L"http://www.site.test:80/auth/auth.txt"},
    };
    for (const Case& c : cases) {
        VerifySiteInfo v = k.Build(c.site);
        EXPECT_EQ(v.verifyFileUrlPath, c.url);
        EXPECT_EQ(v.domain, c.site.siteAddr);
        EXPECT_EQ(v.port, c.site.sitePort);
        EXPECT_EQ(v.isHttps, c.site.isHttps);
        EXPECT_EQ(v.verifyFileLocalPath, dir + L"auth/auth.txt");
    }
    // Made only when the file is written, as ours.
    EXPECT_FALSE(fs::exists(root / "html" / "auth"));

    // The folder x/y does not exist; Build only composes the path and creates neither it nor any
    // parent.
    VerifySiteInfo deep = k.Build({L"a.test", Utf8ToWide((root / "x" / "y").string() + "/"), 80, false, L""});
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(deep.verifyFileLocalPath, Utf8ToWide((root / "x" / "y" / "auth" / "auth.txt").string()));
    fs::remove_all(root);
}

// Where the file goes for a site that sends every visitor to its www name:
// the plain block names both, the bare name's TLS block redirects, the www
// TLS block serves the pages from its own folder.
TEST(KeltoVerifySite, EveryBlockOfTheNamesOnBothPortsAndTheTwinsWhereRedirectsEnd) {
    // Two plain blocks for site.test (/html/ and /second/), TLS blocks on 443 for both names in
    // different folders, and a www block on 8443.
    const SiteInfoList detected{
        {L"site.test", L"/html/", 80, false, L""},     {L"www.site.test", L"/html/", 80, false, L""},
        {L"site.test", L"/html/", 443, true, L""},     {L"www.site.test", L"/site/", 443, true, L""},
        {L"site.test", L"/second/", 80, false, L""},   {L"www.site.test", L"/alt/", 8443, true, L""},
        {L"other.test", L"/other/", 80, false, L""},
    };
    // Renders each site as name:port followed by its folder, so the lists compare as readable
    // strings.
    auto shown = [](const SiteInfoList& sites) {
        std::vector<std::wstring> out;
        for (const SiteInfo& s : sites) out.push_back(s.siteAddr + L":" + std::to_wstring(s.sitePort) + s.siteDir);
        return out;
    };
    struct Case {
        const char* what;
        SiteInfoList selected;
        std::vector<std::wstring> fetched, alsoWritten;
    };
    const Case cases[] = {
        {"both names requested",
         {detected[0], {L"www.site.test", L"/html/", 80, false, L""}},
         {L"site.test:80/html/", L"site.test:443/html/", L"www.site.test:80/html/", L"www.site.test:443/site/"},
         {L"site.test:80/second/"}},
        {"the www name not requested: written where the redirects end, never fetched",
         {detected[0]},
         {L"site.test:80/html/", L"site.test:443/html/"},
         {L"site.test:80/second/", L"www.site.test:80/html/", L"www.site.test:443/site/"}},
    };
    // In both cases site.test:80/second/ is written but not fetched, and the 8443 block never
    // appears, since only ports 80 and 443 are set.
    for (const Case& c : cases) {
        VerifyKelto k;
        StateOf(k).httpPort = 80;
        StateOf(k).httpsPort = 443;
        StateOf(k).detectedSites = detected;
        StateOf(k).selectedSites = c.selected;
        const auto places = KeltoTestAccess::PlanVerifyPlaces(k);
        EXPECT_EQ(shown(places.fetched), c.fetched) << c.what;
        EXPECT_EQ(shown(places.alsoWritten), c.alsoWritten) << c.what;
    }
}

}  // namespace
