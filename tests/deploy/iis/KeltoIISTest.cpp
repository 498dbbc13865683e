// The IIS configurator over a configuration store, SSL table and certificate
// store under a private machine root: how bindings become sites, which HTTPS
// bindings and SSL entries a deployment replaces, and what it refuses.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <memory>

#include "common/ExceptionEx.h"
#include "deploy/PrivateProgramDir.h"
#include "deploy/iis/KeltoIIS.h"
#include "platform/AppHostAdmin.h"
#include "platform/CertStoreLayer.h"
#include "platform/DigestHex.h"
#include "platform/HttpSslBindings.h"
#include "support/ServerChecks.h"
#include "support/TestGatewayCa.h"
#include "support/TestGatewaySite.h"
#include "support/KeltoTestAccess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::WriteFileForTest;

// Drives KeltoIIS through GetSitesInfo, GetCertificate, ConfigCert and RestoreWeb against a
// configuration store written as XML text, the SSL binding table and the "MY" certificate store
// under the private program directory. Every test but the parsing one starts with
// RunInPrivateProgramDir and passes without checking anything when that gives an empty path.
// TestIIS opens protected members and seeds the ports and the issued certificate that discovery
// and issuance would otherwise fill. StoredCert puts a real certificate and key in the store, so a
// thumbprint in an SSL entry points at something. The usual order is Ports, GetSitesInfo, Issued,
// ConfigCert, then the store file and the table are compared with what they held before.
constexpr const char* kAppId = "{4DC3E181-E14B-4A21-B022-59FC669B0914}";

// Brings protected members of KeltoIIS into public view, so tests read parse results, the hostless
// IP list, the HTTPS binding backups and the name-to-site map directly.
class TestIIS : public KeltoIIS {
public:
    using KeltoIIS::hostlessIPs;
    using KeltoIIS::httpsBindingBackups;
    using KeltoIIS::ParseBindingInformation;
    using KeltoIIS::siteNameByAddr;
    // The ports decide which bindings become sites: with 80 and 443, site A's http binding on 8080
    // is not listed in the started-bindings test.
    void Ports(int http, int https) {
        StateOf(*this).httpPort = http;
        StateOf(*this).httpsPort = https;
    }
    // What GetCertificate leaves for ConfigCert.
    void Issued(const std::string& pem, const std::string& thumbprint, const std::vector<std::wstring>& names) {
        StateOf(*this).certPem = pem;
        // certHash holds the thumbprint as wide text with each character upper-cased, so a
        // thumbprint "ab01" becomes L"AB01".
        certHash.assign(thumbprint.begin(), thumbprint.end());
        for (wchar_t& c : certHash) c = static_cast<wchar_t>(std::towupper(c));
        // Clearing first keeps repeated calls from piling up sites; each name becomes a site on
        // port 443 with folder "/srv/", its boolean set and its last field empty.
        StateOf(*this).selectedSites.clear();
        for (const std::wstring& n : names)
            StateOf(*this).selectedSites.push_back(SiteInfo{n, L"/srv/", 443, true, L""});
    }
};

// The certificate as PEM, its DER bytes held in a std::string, and the SHA-1 thumbprint of those
// bytes.
struct Cert {
    std::string pem, der, thumbprint;
};

// A certificate for the names, put with its key into the machine store.
Cert StoredCert(testsupport::TestGatewayCa& ca, const std::vector<std::string>& names) {
    // A fresh 2048-bit RSA key per call gives each certificate its own key; PkeyPtr frees it when
    // the function returns.
    testsupport::PkeyPtr key(EVP_RSA_gen(2048));
    Cert c;
    c.pem = ca.Issue(names, key.get());
    c.der = testsupport::Der(c.pem);
    // The thumbprint is taken over the same DER bytes that are later added to the store, so an SSL
    // entry holding c.thumbprint refers to this certificate.
    c.thumbprint = platform::Sha1Thumbprint(c.der.data(), c.der.size());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    // The key goes out as unencrypted PEM, since no cipher and no password are passed.
    PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // BIO_get_mem_data hands back a pointer into the BIO's buffer with no terminating NUL, so the
    // view is built from the length and is valid only while out lives, which covers the Add call
    // below.
    const long length = BIO_get_mem_data(out.get(), &data);
    auto store = platform::CertStore::Open("MY", false);
    // EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot stand in a
    // function returning Cert; a failed Add is recorded and the certificate is still returned.
    EXPECT_TRUE(store && store->Add(std::vector<unsigned char>(c.der.begin(), c.der.end()),
                                    std::string_view(data, static_cast<std::size_t>(length)), true));
    return c;
}

// Text is spliced in unescaped, so names, folders and binding texts must hold no quotes or angle
// brackets; Site("B", "", "/b", {{"https", "*:443:b.test"}}) gives one site element with
// physicalPath="/b" and one binding element with protocol="https" and
// bindingInformation="*:443:b.test", ending in a line end, and extra lands right after the name
// attribute.
std::string Site(const std::string& name, const std::string& extra, const std::string& dir,
                 const std::vector<std::pair<std::string, std::string>>& bindings) {
    std::string text = "<site name=\"" + name + "\"" + extra + "><application path=\"/\"><virtualDirectory path=\"/\" "
                       "physicalPath=\"" + dir + "\"/></application><bindings>";
    for (const auto& [protocol, info] : bindings) {
        text += "<binding protocol=\"" + protocol + "\" bindingInformation=\"" + info + "\"/>";
    }
    return text + "</bindings></site>\n";
}

// Creates the store's folder if needed and replaces the whole file, so each call leaves only the
// sites given; an empty string gives a store with no site at all.
void WriteStore(const std::string& sites) {
    fs::create_directories(fs::path(platform::AppHostConfigPath()).parent_path());
    WriteFileForTest(platform::AppHostConfigPath(),
                     "<configuration><system.applicationHost><sites>\n" + sites +
                         "</sites></system.applicationHost></configuration>\n");
}

// GetExceptionText of any std::exception thrown, or an empty string when f returns, so tests
// compare with L"" for success; exceptions of other types pass through.
std::wstring Failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return GetExceptionText(e);
    }
    return L"";
}

// Fields split as ip:port:host: a text with no colon is all IP ("*" gives IP "*", port 0); "808:*"
// gives IP "808" and port 0 because "*" has no digits; "*:8x:h" keeps the leading digits as port
// 8; a port past int's range, 99999999999, gives 0.
TEST(KeltoIIS, BindingInformationIsSplitAtColons) {
    struct {
        const wchar_t* text;
        const wchar_t* ip;
        int port;
        const wchar_t* host;
    } cases[] = {
        {L"*:443:", L"*", 443, L""},           {L"*:80:h.test", L"*", 80, L"h.test"},
        {L"10.0.0.5:443:h.test", L"10.0.0.5", 443, L"h.test"},
        {L"*", L"*", 0, L""},                  {L"808:*", L"808", 0, L""},
        {L"*:8x:h", L"*", 8, L"h"},            {L"*:99999999999:h", L"*", 0, L"h"},
    };
    for (const auto& c : cases) {
        SiteInfo s;
        // Called through the class with no object, so parsing needs no store.
        TestIIS::ParseBindingInformation(c.text, s);
        EXPECT_EQ(s.siteIP, c.ip) << c.text;
        EXPECT_EQ(s.sitePort, c.port) << c.text;
        EXPECT_EQ(s.siteAddr, c.host) << c.text;
    }
}

TEST(KeltoIIS, StartedBindingsOnTheTwoPortsBecomeSites) {
    // The private program directory's path ends in a separator, as dir + "www/b/" shows; an empty
    // path means it could not be set up, and the test returns.
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    testsupport::TestGatewayCa ca;
    const Cert any = StoredCert(ca, {"n.test", "www.n.test"});
    // Site A's physicalPath holds %IIS_TEST_ROOT%\a; with the variable set to dir + "www", the
    // folder expected below is dir + "www/a/": the variable expanded, the backslash turned into a
    // slash and a trailing slash added.
    setenv("IIS_TEST_ROOT", (dir + "www").c_str(), 1);
    // A's bindings cover a plain http one, a hostless https one with an empty IP, a net.tcp one,
    // one on 8080 and an https one repeating a.test; C is stopped.
    WriteStore(Site("A", "", "%IIS_TEST_ROOT%\\a", {{"http", "*:80:a.test"}, {"https", ":443:"}, {"net.tcp", "808:*"},
                                                   {"http", "*:8080:x.test"}, {"https", "*:443:a.test"}}) +
               Site("B", "", dir + "www/b/", {{"https", "*:443:b.test"}}) +
               Site("C", " state=\"Stopped\"", dir + "www/c", {{"http", "*:80:c.test"}}));
    ASSERT_TRUE(platform::AddSslCertBinding({"0.0.0.0:443", any.thumbprint, kAppId}).ok());

    TestIIS k;
    k.Ports(80, 443);
    SiteAddrList addrs;
    ASSERT_NO_THROW(k.GetSitesInfo(addrs));
    // b.test's HTTPS binding has a certificate through 0.0.0.0:443 too.
    EXPECT_EQ(addrs, (SiteAddrList{L"a.test", L"b.test", L"n.test", L"www.n.test"}));
    const std::wstring a = std::wstring(dir.begin(), dir.end()) + L"www/a/";
    // Names reached through the hostless binding take A's folder as well.
    for (const SiteInfo& s : StateOf(k).detectedSites) {
        if (s.siteAddr == L"n.test" || s.siteAddr == L"a.test") { EXPECT_EQ(s.siteDir, a) << s.siteAddr; }
    }
    // The empty IP of ":443:" is recorded as "*".
    EXPECT_EQ(k.hostlessIPs, (SiteAddrList{L"*"}));
    // Three HTTPS bindings in store order: A's hostless one, A's a.test one, then B's; the
    // hostless one's backup keeps its IP as "*" and an empty host.
    ASSERT_EQ(k.httpsBindingBackups.size(), 3u);
    EXPECT_EQ(k.httpsBindingBackups[0].ipAddr, L"*");
    EXPECT_EQ(k.httpsBindingBackups[0].siteAddr, L"");
    EXPECT_EQ(k.httpsBindingBackups[2].site, L"B");
    EXPECT_EQ(k.siteNameByAddr.at(L"www.n.test"), L"A");
    // A stopped site's names never enter the name-to-site map.
    EXPECT_FALSE(k.siteNameByAddr.count(L"c.test"));
}

TEST(KeltoIIS, UnusableStoresAndCertificateNamesAreRefused) {
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    testsupport::TestGatewayCa ca;
    // The wildcard certificate is bound for all addresses on 443, so only a hostless HTTPS binding
    // reaches it, as in the third case.
    const Cert wild = StoredCert(ca, {"*.w.test"});
    struct {
        std::string sites;
        const wchar_t* error;
    } cases[] = {
        {Site("C", " state=\"Stopped\"", "/srv/c", {{"http", "*:80:c.test"}}), L"web service is not running."},
        {"", L"web service is not running."},
        {Site("W", "", "/srv/w", {{"https", "*:443:"}}), L"Not support wildcard domain name"},
    };
    ASSERT_TRUE(platform::AddSslCertBinding({"0.0.0.0:443", wild.thumbprint, kAppId}).ok());
    for (const auto& c : cases) {
        WriteStore(c.sites);
        // Built after WriteStore because construction opens the store; the failure texts come from
        // GetSitesInfo.
        TestIIS k;
        k.Ports(80, 443);
        SiteAddrList addrs;
        EXPECT_EQ(Failure([&] { k.GetSitesInfo(addrs); }), c.error) << c.sites;
    }
    // With no store file, construction fails: GetLastResult is negative and both GetSitesInfo and
    // RestoreWeb throw their init-failure texts instead of working on an empty store.
    fs::remove(platform::AppHostConfigPath());
    TestIIS k;
    SiteAddrList addrs;
    EXPECT_LT(k.GetLastResult(), 0);
    EXPECT_EQ(Failure([&] { k.GetSitesInfo(addrs); }), KeltoIIS::kTextInitFailed);
    EXPECT_EQ(Failure([&] { k.RestoreWeb(); }), KeltoIIS::kTextInitFailedUndo);
}

// Another site's HTTPS binding that the entry for all addresses serves keeps
// working: a certificate that does not name it is refused with nothing
// changed; one that does replaces only the requested name's binding.
TEST(KeltoIIS, OtherSitesKeepTheirHttpsBindings) {
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    testsupport::TestGatewayCa ca;
    const Cert other = StoredCert(ca, {"other.test"});
    const Cert narrow = StoredCert(ca, {"site.test"});
    const Cert wide = StoredCert(ca, {"site.test", "other.test"});
    WriteStore(Site("Main", "", "/srv/main", {{"http", "*:80:site.test"}, {"https", "*:443:site.test"}}) +
               Site("Other", "", "/srv/other", {{"https", "*:443:other.test"}}));
    // other.test's binding depends on this entry, so replacing its certificate reaches site Other.
    ASSERT_TRUE(platform::AddSslCertBinding({"0.0.0.0:443", other.thumbprint, kAppId}).ok());
    // Byte snapshots of the store and table let the refused attempt be checked for no change at
    // all.
    const std::string store = ReadFileForTest(platform::AppHostConfigPath());
    const std::string table = ReadFileForTest(platform::SslBindingTablePath());

    {
        TestIIS k;
        k.Ports(80, 443);
        SiteAddrList addrs;
        ASSERT_NO_THROW(k.GetSitesInfo(addrs));
        k.Issued(narrow.pem, narrow.thumbprint, {L"site.test"});
        const std::wstring why = Failure([&] { k.ConfigCert(); });
        EXPECT_NE(why.find(L"the HTTPS site other.test of IIS site Other also uses the certificate bound to 0.0.0.0:443"),
                  std::wstring::npos)
            << why;
        EXPECT_EQ(ReadFileForTest(platform::AppHostConfigPath()), store);
        EXPECT_EQ(ReadFileForTest(platform::SslBindingTablePath()), table);
    }
    // A fresh object reads the store again.
    TestIIS k;
    k.Ports(80, 443);
    SiteAddrList addrs;
    ASSERT_NO_THROW(k.GetSitesInfo(addrs));
    k.Issued(wide.pem, wide.thumbprint, {L"site.test"});
    ASSERT_EQ(Failure([&] { k.ConfigCert(); }), L"");
    const std::string after = ReadFileForTest(platform::AppHostConfigPath());
    EXPECT_NE(after.find("*:443:other.test"), std::string::npos) << after;
    // Equal first and last positions mean the text occurs at most once, so site.test's binding is
    // not duplicated.
    EXPECT_EQ(after.find("*:443:site.test"), after.rfind("*:443:site.test")) << after;
    std::vector<platform::SslCertBinding> bound;
    ASSERT_TRUE(platform::ListSslCertBindings(&bound).ok());
    // Still one entry, the one for all addresses, now with wide's thumbprint and the
    // configurator's own application id in place of kAppId.
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].ipPort, "0.0.0.0:443");
    EXPECT_EQ(bound[0].certHash, wide.thumbprint);
    EXPECT_EQ(bound[0].appId, std::string(k.GetAppId().begin(), k.GetAppId().end()));
}

// An undo needs IIS's own record: another server's Backup.xml must not make
// it remove the HTTPS bindings and put none back.
TEST(KeltoIIS, UndoWithoutIisRecordChangesNothing) {
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    WriteStore(Site("Main", "", "/srv/main", {{"https", "*:443:site.test"}}));
    const std::string store = ReadFileForTest(platform::AppHostConfigPath());
    // A backup record in the expected place whose only operation is a file change, with no record
    // of IIS bindings.
    fs::create_directories(dir + "Config/Backup");
    WriteFileForTest(dir + "Config/Backup/Backup.xml",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n<operate type=\"modifyFile\" "
                     "srcFilePath=\"/x\" bakFilePath=\"/y\"/>\n</config>\n");
    TestIIS k;
    k.Ports(80, 443);
    // RestoreWeb runs without GetSitesInfo; it refuses with this text and leaves the store byte
    // for byte.
    EXPECT_NE(Failure([&] { k.RestoreWeb(); }).find(L"holds no backup of IIS's bindings"), std::wstring::npos);
    EXPECT_EQ(ReadFileForTest(platform::AppHostConfigPath()), store);
}

// The repair of an interrupted run puts the store's file back after this
// object opened it: the sites, the backup and the commit follow the file as
// it is when the sites are read, never the view opened before.
TEST(KeltoIIS, SitesAreReadFromTheStoreAsItIsAfterARepair) {
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    testsupport::TestGatewayCa ca;
    const Cert cert = StoredCert(ca, {"site.test"});
    const Cert other = StoredCert(ca, {"other.test"});
    ASSERT_TRUE(platform::AddSslCertBinding({"10.0.0.2:443", other.thumbprint, kAppId}).ok());
    const std::string original = Site("Main", "", "/srv/main", {{"http", "*:80:site.test"}}) +
                                 Site("Other", "", "/srv/other", {{"https", "10.0.0.2:443:other.test"}});
    // What an interrupted run left: its HTTPS binding for site.test.
    WriteStore(Site("Main", "", "/srv/main", {{"http", "*:80:site.test"}, {"https", "*:443:site.test"}}) +
               Site("Other", "", "/srv/other", {{"https", "10.0.0.2:443:other.test"}}));
    // The object is built while the store still holds the interrupted run's binding for site.test;
    // the store is then put back before any site is read.
    TestIIS k;
    k.Ports(80, 443);
    StateOf(k).domainPlan = DomainPlan([](const std::wstring&) { return std::vector<std::string>{"10.0.0.1"}; });
    WriteStore(original);

    SiteAddrList addrs;
    ASSERT_NO_THROW(k.GetSitesInfo(addrs));
    // Only Other's binding is backed up; the *:443:site.test present at construction is gone, so
    // sites come from the file as rewritten.
    ASSERT_EQ(k.httpsBindingBackups.size(), 1u);
    EXPECT_EQ(k.httpsBindingBackups[0].siteAddr, L"other.test");
    k.Issued(cert.pem, cert.thumbprint, {L"site.test"});
    ASSERT_EQ(Failure([&] { k.ConfigCert(); }), L"");
    const std::string after = ReadFileForTest(platform::AppHostConfigPath());
    // ConfigCert writes site.test's HTTPS binding into the current file, and other.test's
    // address-specific binding stays.
    EXPECT_NE(after.find("*:443:site.test"), std::string::npos) << after;
    EXPECT_NE(after.find("10.0.0.2:443:other.test"), std::string::npos) << after;
}

// Host names compare without regard to ASCII case: a name spelt otherwise
// than the binding that serves it gets its HTTPS binding on that binding's
// site and address.
TEST(KeltoIIS, NamesFindTheirSiteWhateverTheCase) {
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    testsupport::TestGatewayCa ca;
    const Cert cert = StoredCert(ca, {"shop.test"});
    struct {
        const char* host;         // as the administrator wrote the binding
        const wchar_t* requested; // as the selection hands it over
    } cases[] = {{"Shop.Test", L"shop.test"}, {"Shop.Test", L"SHOP.TEST"}, {"shop.test", L"Shop.Test"},
                 {"WWW.Shop.Test", L"www.shop.test"}};
    for (const auto& c : cases) {
        // One wide character becomes one char, which holds for these ASCII names.
        const std::string requested(c.requested, c.requested + std::wcslen(c.requested));
        SCOPED_TRACE(std::string(c.host) + " <- " + requested);
        // Entries from the previous case are removed, so the table holds only what this case's
        // ConfigCert writes.
        platform::DeleteSslCertBinding("10.0.0.5:443");
        platform::DeleteSslCertBinding("0.0.0.0:443");
        WriteStore(Site("A", "", "/srv/a", {{"http", "*:80:a.test"}}) +
                   Site("B", "", "/srv/b", {{"http", std::string("10.0.0.5:80:") + c.host}}));
        TestIIS k;
        k.Ports(80, 443);
        StateOf(k).domainPlan = DomainPlan([](const std::wstring&) { return std::vector<std::string>{"10.0.0.5"}; });
        SiteAddrList addrs;
        ASSERT_NO_THROW(k.GetSitesInfo(addrs));
        EXPECT_EQ(addrs.size(), 2u);
        k.Issued(cert.pem, cert.thumbprint, {c.requested});
        ASSERT_EQ(Failure([&] { k.ConfigCert(); }), L"");
        const std::string store = ReadFileForTest(platform::AppHostConfigPath());
        const std::size_t b = store.find("<site name=\"B\"");
        const std::size_t binding = store.find("10.0.0.5:443:" + requested);
        EXPECT_TRUE(b != std::string::npos && binding != std::string::npos && binding > b) << store;
        std::vector<platform::SslCertBinding> table;
        ASSERT_TRUE(platform::ListSslCertBindings(&table).ok());
        ASSERT_EQ(table.size(), 1u);
        // The SSL entry is for B's address, not for all addresses.
        EXPECT_EQ(table[0].ipPort, "10.0.0.5:443");
        EXPECT_EQ(table[0].certHash, cert.thumbprint);
    }
}

// A name that no binding answers (the only binding without host name is on
// another address) is refused before the gateway is asked, naming it; one
// that reaches that address takes that site.
TEST(KeltoIIS, NameNoBindingAnswersIsRefusedBeforeTheGateway) {
    const std::string dir = RunInPrivateProgramDir();
    if (dir.empty()) return;
    WriteStore(Site("A", "", "/srv/www", {{"http", "10.0.0.9:80:"}}) +
               Site("B", "", "/srv/www", {{"http", "10.0.0.5:80:Shop.Test"}}));
    const std::string store = ReadFileForTest(platform::AppHostConfigPath());
    TestIIS k;
    k.Ports(80, 443);
    StateOf(k).domainPlan = DomainPlan([](const std::wstring& name) {
        return std::vector<std::string>{name.find(L"nobody") != std::wstring::npos ? "10.0.0.7" : "10.0.0.9"};
    });
    // No gateway listens here: reaching it would fail with another text.
    StateOf(k).gatewayUrl = L"https://127.0.0.1:9/";
    SiteAddrList addrs;
    ASSERT_NO_THROW(k.GetSitesInfo(addrs));
    StateOf(k).requestedDomains = StateOf(k).domainPlan.Plan({L"nobody.test"});
    const std::wstring why = Failure([&] { k.GetCertificate(); });
    EXPECT_NE(why.find(L"no started IIS site has a binding for nobody.test"), std::wstring::npos) << why;
    EXPECT_EQ(ReadFileForTest(platform::AppHostConfigPath()), store);

    testsupport::TestGatewayCa ca;
    const Cert cert = StoredCert(ca, {"any.test"});
    k.Issued(cert.pem, cert.thumbprint, {L"any.test"});
    ASSERT_EQ(Failure([&] { k.ConfigCert(); }), L"");
    const std::string after = ReadFileForTest(platform::AppHostConfigPath());
    const std::size_t binding = after.find("10.0.0.9:443:any.test");
    EXPECT_TRUE(binding != std::string::npos && binding < after.find("<site name=\"B\"")) << after;
}

}  // namespace
