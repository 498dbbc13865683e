// The deployment record: the application's rewrite, the service's reading and
// its expiry write-back, on real files.
#include <gtest/gtest.h>

#include <string>

#include "../common/FoundationTestUtil.h"
#include "common/ExceptionEx.h"
#include "deploy/DeploymentRecord.h"

using foundation_test::ReadFile;
using foundation_test::TempDir;
using foundation_test::WriteFile;

namespace {

// The record installed with the program, read where the build's source folder keeps it, so the
// test checks the data file itself.
const char* kShipped = VANTREO_SOURCE_DIR "/data/Config/Kestrane.xml";

// Wraps the children in an XML declaration and a config root with newline line ends; the children
// bring their own spacing, which the byte-for-byte checks rely on.
std::string Record(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n" + children + "</config>\n";
}

// A complete record in the order the rewrite accepts: three old sites to be replaced, plus a
// comment and an update element with a zero-padded interval and an escaped extra attribute, both
// of which the rewrite must leave untouched.
const std::string kFull = Record(
    "\t<webServer type=\"0\"/>\n"
    "\t<siteInfo siteHttpPort=\"80\" siteHttpsPort=\"443\">\n"
    "\t\t<site siteAddr=\"old1.test\"/>\n\t\t<site siteAddr=\"old2.test\"/>\n\t\t<site siteAddr=\"old3.test\"/>\n"
    "\t</siteInfo>\n"
    "\t<certExpireTime year=\"2016\" month=\"12\" day=\"31\"/>\n"
    "\t<!-- checked every 45 minutes -->\n"
    "\t<update interval=\"045\" extra=\"keep&amp;me\"/>\n"
    "\t<certType type=\"1\"/>\n");

// Differs from kFull in every field the rewrite sets; the second site holds &, < and >, which must
// be escaped on write and read back as given.
DeploymentRecord NewDeployment() {
    DeploymentRecord r;
    r.webServerType = 3;
    r.httpPort = 8080;
    r.httpsPort = 8443;
    r.sites = {L"a.test", L"b&<c>.test"};
    r.certExpireTime.wYear = 2027;
    r.certExpireTime.wMonth = 3;
    r.certExpireTime.wDay = 7;
    r.certType = 2;
    return r;
}

}  // namespace

TEST(DeploymentRecord, ApplicationRewriteReplacesSitesAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir / "Kestrane.xml";
    WriteFile(path, kFull);
    SaveDeploymentRecord(foundation_test::Wide(path), NewDeployment());

    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("old1.test"), std::string::npos) << text;
    EXPECT_NE(text.find("month=\"3\""), std::string::npos) << "no leading zeros: " << text;
    // The interval element and the comment are byte for byte the same.
    EXPECT_NE(text.find("\t<!-- checked every 45 minutes -->\n\t<update interval=\"045\" extra=\"keep&amp;me\"/>\n"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("<webServer"), text.find("<siteInfo"));
    EXPECT_LT(text.find("<siteInfo"), text.find("<certExpireTime"));

    DeploymentRecord back;
    ReadDeploymentRecord(foundation_test::Wide(path), back);
    const DeploymentRecord want = NewDeployment();
    EXPECT_EQ(back.webServerType, 3);
    EXPECT_EQ(back.httpPort, 8080);
    EXPECT_EQ(back.httpsPort, 8443);
    EXPECT_EQ(back.sites, want.sites);
    EXPECT_EQ(back.certExpireTime.wYear, 2027);
    EXPECT_EQ(back.certExpireTime.wMonth, 3);
    EXPECT_EQ(back.certExpireTime.wDay, 7);
    // interval is not part of NewDeployment: 45 comes from the untouched update element, whose
    // padded "045" still reads as a number.
    EXPECT_EQ(back.interval, 45);
    EXPECT_EQ(back.certType, 2);
}

// Each case breaks the element order the rewrite requires, lacks certType, or is not XML; every
// one must throw before anything is written.
TEST(DeploymentRecord, ApplicationRewriteRefusesWrongOrderAndLeavesFileAlone) {
    const std::string cases[] = {
        // certType before certExpireTime
        Record("<webServer type=\"1\"/><siteInfo/><certType type=\"1\"/><certExpireTime year=\"1\"/>"),
        // siteInfo before webServer
        Record("<siteInfo/><webServer type=\"1\"/><certExpireTime/><certType/>"),
        Record("<webServer type=\"1\"/><siteInfo/><certExpireTime/>"),
        // a repeated certType whose first stands before certExpireTime: the
        // service would read the other one
        Record("<webServer/><certType type=\"1\"/><siteInfo/><certExpireTime/><update/><certType type=\"1\"/>"),
        "not xml at all",
    };
    for (const std::string& content : cases) {
        TempDir dir;
        const std::string path = dir / "Kestrane.xml";
        WriteFile(path, content);
        try {
            SaveDeploymentRecord(foundation_test::Wide(path), NewDeployment());
            ADD_FAILURE() << "accepted: " << content;
        } catch (const std::exception& e) {
            // A refused layout fails with the plain text "undefined", not with a description of
            // what is wrong.
            EXPECT_STREQ(e.what(), "undefined");
        }
        EXPECT_EQ(ReadFile(path), content);
    }
    TempDir dir;
    // A file that does not exist is an ExceptionEx, not an empty record to fill in.
    EXPECT_THROW(SaveDeploymentRecord(foundation_test::Wide(dir / "missing.xml"), NewDeployment()), ExceptionEx);
}

// update may stand between certExpireTime and certType: the rewrite still finds certType after it
// and leaves the interval of 5 as it was.
TEST(DeploymentRecord, UpdateBetweenExpiryAndTypeIsWrittenCorrectly) {
    TempDir dir;
    const std::string path = dir / "Kestrane.xml";
    WriteFile(path, Record("<webServer type=\"1\"/><siteInfo siteHttpPort=\"1\"/><certExpireTime/>"
                           "<update interval=\"5\"/><certType type=\"1\"/>"));
    SaveDeploymentRecord(foundation_test::Wide(path), NewDeployment());
    DeploymentRecord back;
    ReadDeploymentRecord(foundation_test::Wide(path), back);
    EXPECT_EQ(back.interval, 5);
    EXPECT_EQ(back.certType, 2);
    EXPECT_EQ(back.sites.size(), 2u);
}

// The service accepts any element order; each unreadable number leaves its field as it was, while
// digits followed by text count up to the text.
TEST(DeploymentRecord, ServiceReadsInAnyOrderAndKeepsInitialValuesForBadNumbers) {
    TempDir dir;
    const std::string path = dir / "Kestrane.xml";
    WriteFile(path, Record("<certType type=\"x\"/><update interval=\" 15min\"/>"
                           "<certExpireTime year=\"-1\" month=\"70000\" day=\"\"/>"
                           "<siteInfo siteHttpPort=\"8080abc\" siteHttpsPort=\"99999999999\"/><webServer type=\"\"/>"));
    DeploymentRecord r;
    r.webServerType = 3;
    r.certExpireTime.wYear = 9;
    ReadDeploymentRecord(foundation_test::Wide(path), r);
    EXPECT_EQ(r.webServerType, 0) << "an empty type selects IIS";
    EXPECT_EQ(r.httpPort, 8080);
    // 99999999999 overflows, so the port keeps the 443 that a fresh record already holds.
    EXPECT_EQ(r.httpsPort, 443);
    // Leading blanks are skipped and the trailing "min" ignored, giving 15.
    EXPECT_EQ(r.interval, 15);
    EXPECT_EQ(r.certType, 0);
    // -1 is refused for the unsigned year, so the 9 set above stays; 70000 and the empty day also
    // keep their zero.
    EXPECT_EQ(r.certExpireTime.wYear, 9);
    EXPECT_EQ(r.certExpireTime.wMonth, 0);
    EXPECT_EQ(r.certExpireTime.wDay, 0);

    // Every element the service reads is required, update included.
    for (const char* missing : {"webServer", "siteInfo", "certExpireTime", "update", "certType"}) {
        // All five elements but the missing one, empty and in the service's order.
        std::string children;
        for (const char* e : {"webServer", "siteInfo", "certExpireTime", "update", "certType"})
            if (std::string(e) != missing) children += std::string("<") + e + "/>";
        WriteFile(path, Record(children));
        DeploymentRecord x;
        EXPECT_THROW(ReadDeploymentRecord(foundation_test::Wide(path), x), ExceptionEx) << missing;
    }
}

// The expected text is kFull with only the three date attributes replaced, so any change to
// spacing, the comment or another element fails.
TEST(DeploymentRecord, ExpiryWriteBackChangesOnlyTheDate) {
    TempDir dir;
    const std::string path = dir / "Kestrane.xml";
    WriteFile(path, kFull);
    SYSTEMTIME expiry{};
    expiry.wYear = 2030;
    expiry.wMonth = 1;
    expiry.wDay = 2;
    SaveRecordExpiry(foundation_test::Wide(path), expiry);
    std::string want = kFull;
    // 31 is the length of the old year, month and day attributes taken together; the new values
    // carry no leading zeros.
    want.replace(want.find("year=\"2016\" month=\"12\" day=\"31\""), 31, "year=\"2030\" month=\"1\" day=\"2\"");
    EXPECT_EQ(ReadFile(path), want);
}

// The installed default must be readable by the service and accepted by the rewrite, so a change
// to either side or to the data file shows here.
TEST(DeploymentRecord, ShippedDefaultIsAcceptedByBothSides) {
    DeploymentRecord r;
    ReadDeploymentRecord(foundation_test::Wide(kShipped), r);
    EXPECT_GT(r.interval, 0);
    EXPECT_EQ(r.certExpireTime.wYear, 0) << "a fresh installation has nothing to renew";

    TempDir dir;
    const std::string path = dir / "Kestrane.xml";
    WriteFile(path, ReadFile(kShipped));
    EXPECT_NO_THROW(SaveDeploymentRecord(foundation_test::Wide(path), NewDeployment()));
}

// ParseRecordNumber skips leading blanks, takes one optional sign and at least one digit, stops at
// the first other character and refuses values the target type cannot hold.
TEST(DeploymentRecord, NumberParsing) {
    struct Case {
        const wchar_t* text;
        bool ok;
        int value;
    } cases[] = {
        {L"42", true, 42},       {L"  +7", true, 7},      {L"-12x", true, -12},     {L"8080abc", true, 8080},
        {L"", false, 0},         {L"abc", false, 0},      {L"- 1", false, 0},       {L"2147483647", true, 2147483647},
        {L"2147483648", false, 0}, {L"-2147483648", true, -2147483647 - 1}, {L"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        int v = 123;
        EXPECT_EQ(ParseRecordNumber(c.text, v), c.ok) << std::string(c.text, c.text + wcslen(c.text));
        EXPECT_EQ(v, c.ok ? c.value : 123);
    }
    // For unsigned short the range is that type's own: 65536 and -1 are refused and u stays 5
    // until 65535 is taken.
    unsigned short u = 5;
    EXPECT_FALSE(ParseRecordNumber(L"65536", u));
    EXPECT_FALSE(ParseRecordNumber(L"-1", u));
    EXPECT_TRUE(ParseRecordNumber(L"65535", u));
    EXPECT_EQ(u, 65535);
}
