// The Tomcat configurator's own steps on a server.xml in a temporary folder:
// sites and their folders, names no Host serves, the unique keystore name and
// the written file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/XmlDocument.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "support/TempRoot.h"
#include "support/KeltoTestAccess.h"

namespace {

// Opens up the protected steps of KeltoTomcat and builds, in the constructor, the state they
// expect. The 8080 and 8443 ports are set directly, without detecting them.
class TestTomcat : public KeltoTomcat {
public:
    using KeltoTomcat::AddHostAlias;
    using KeltoTomcat::ConfigCert;
    using KeltoTomcat::keystoreFilesInUse;

    // root must end in "/" because paths are joined by plain concatenation. The widening copies
    // one char per wchar_t, so only ASCII roots convert correctly. server.xml is written with mode
    // 0644, which the tests later compare against: it stays after a refused write and becomes 0640
    // after a successful one.
    TestTomcat(const std::string& root, const std::string& xml) {
        StateOf(*this).webRoot = std::wstring(root.begin(), root.end());
        catalinaHome = StateOf(*this).webRoot;
        StateOf(*this).httpPort = 8080;
        StateOf(*this).httpsPort = 8443;
        serverXmlPath = StateOf(*this).webRoot + L"conf/server.xml";
        std::filesystem::create_directories(root + "conf");
        std::ofstream(root + "conf/server.xml", std::ios::binary) << xml;
        ::chmod((root + "conf/server.xml").c_str(), 0644);
        serverXml = std::make_unique<CXmlDocument>();
        EXPECT_TRUE(serverXml->LoadFile(serverXmlPath));
    }
    const SiteInfoList& Detected() const { return StateOf(*this).detectedSites; }
    const SiteInfo& Main() const { return StateOf(*this).mainSite; }
    CXmlDocument& Document() { return *serverXml; }
    std::wstring& CertName() { return StateOf(*this).certName; }
    // Test 594 looks for the passphrase "s3cret" in the written certificateKeystorePassword
    // attribute.
    void SetKeystore(const std::wstring& path, const std::wstring& version) {
        keystorePath = path;
        StateOf(*this).keyPassPhrase = L"s3cret";
        tomcatVersion = version;
    }
    // Leaves exactly one keystore file to commit, at keystorePath, with these bytes and mode 0600.
    // The 0600 is the mode the transaction test expects the written keystore to have.
    void SetKeystoreBytes(const std::string& bytes) {
        keystoreFiles.clear();
        keystoreFiles.emplace_back(keystorePath, bytes, 0600, true);
    }
    // The hook counts every rename of one commit and fails only call number which, setting errno
    // to EIO; all other calls go to renameat. For example, which = 2 lets the first rename through
    // and fails the second.
    void FailRename(int which) {
        KeltoTestAccess::CommitRename(*this) = [which, n = 0](int fromDir, const char* from, int toDir,
                                                              const char* to) mutable {
            if (++n == which) {
                errno = EIO;
                return -1;
            }
            return renameat(fromDir, from, toDir, to);
        };
    }
};

// Reads the whole file as raw bytes; a file that cannot be opened reads as "".
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Any extra connectors go after the 8080 Connector and before the Engine, so they stand in the
// same Service.
std::string Xml(const std::string& defaultHost, const std::string& hosts, const std::string& connectors = "") {
    return "<?xml version=\"1.0\"?>\n<Server port=\"8005\">\n  <Service name=\"Catalina\">\n"
           "    <Connector port=\"8080\"/>\n" + connectors + "    <Engine name=\"Catalina\" defaultHost=\"" +
           defaultHost + "\">\n" + hosts + "    </Engine>\n  </Service>\n</Server>\n";
}

// Covers a relative appBase, an absolute one, one with ".." and ".", Host aliases, and a www Host
// whose bare name is not served.
const char* kHosts =
    "      <Host name=\"localhost\" appBase=\"webapps\"><Alias>alias.test</Alias></Host>\n"
    "      <Host name=\"abs.test\" appBase=\"/srv/sites/\"/>\n"
    "      <Host name=\"up.test\" appBase=\"../shared/./apps\"/>\n"
    "      <Host name=\"www.b.test\" appBase=\"webapps\"/>\n"
    "      <Host name=\"c.test\" appBase=\"webapps\"><Alias>www.twin.test</Alias></Host>\n";

class TomcatConfigurator : public ::testing::Test {
protected:
    // root_ lies inside a fresh temporary folder for each test and ends in "/".
    TempRoot temp_;
    std::string root_ = temp_.path() + "tomcat/";
};

// Host names and aliases come back in sorted order. An alias gets its Host's folder, which is
// appBase resolved against the root plus "ROOT/". root_ is T/tomcat/, so "../shared/./apps"
// resolves to T/shared/apps/ROOT/, with "." removed. The main site is the defaultHost.
TEST_F(TomcatConfigurator, SitesWithTheFoldersTomcatServes) {
    TestTomcat t(root_, Xml("localhost", kHosts));
    SiteAddrList sites;
    t.GetSitesInfo(sites);
    EXPECT_EQ(sites, (SiteAddrList{L"abs.test", L"alias.test", L"c.test", L"localhost", L"up.test", L"www.b.test",
                                   L"www.twin.test"}));
    auto dirOf = [&](const std::wstring& name) {
        for (const SiteInfo& s : t.Detected()) {
            if (s.siteAddr == name) return s.siteDir;
        }
        return std::wstring(L"?");
    };
    const std::wstring root(root_.begin(), root_.end());
    EXPECT_EQ(dirOf(L"localhost"), root + L"webapps/ROOT/");
    EXPECT_EQ(dirOf(L"alias.test"), root + L"webapps/ROOT/");
    EXPECT_EQ(dirOf(L"abs.test"), L"/srv/sites/ROOT/");
    const std::wstring parent = std::filesystem::path(root_).parent_path().parent_path().wstring();
    EXPECT_EQ(dirOf(L"up.test"), parent + L"/shared/apps/ROOT/");
    EXPECT_EQ(t.Main().siteAddr, L"localhost");
    for (const SiteInfo& s : t.Detected()) {
        EXPECT_EQ(s.sitePort, 8080);
        EXPECT_FALSE(s.isHttps);
    }
}

// A requested name that a Host or Alias already serves is accepted whatever defaultHost says. A
// new name needs a defaultHost that names an existing Host; otherwise the call throws one of the
// two exact messages.
TEST_F(TomcatConfigurator, InputNamesNeedADefaultHostOnlyWhenNoHostServesThem) {
    struct Case {
        std::string defaultHost;
        SiteAddrList requested;
        const char* failure;  // nullptr: answers true
    } cases[] = {
        {"", {L"localhost"}, nullptr},
        {"gone", {L"c.test"}, nullptr},
        {"", {L"new.test"}, "defaultHost is empty, not support user input site domain name"},
        {"gone", {L"new.test"}, "defaultHost is not exist, not support user input site domain name"},
        {"localhost", {L"new.test"}, nullptr},
    };
    for (const Case& c : cases) {
        TestTomcat t(root_, Xml(c.defaultHost, kHosts));
        SiteAddrList sites;
        t.GetSitesInfo(sites);
        StateOf(t).requestedDomains = c.requested;
        // A call that returns must return true in a case expecting no failure. A call that throws
        // must do so in a failing case, with exactly that message.
        try {
            EXPECT_TRUE(t.IsSupportInputSite());
            EXPECT_EQ(c.failure, nullptr) << c.defaultHost;
        } catch (const std::exception& e) {
            ASSERT_NE(c.failure, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.failure);
        }
    }
}

TEST_F(TomcatConfigurator, NewNamesBecomeAliasesOrHostCopies) {
    TestTomcat t(root_, Xml("localhost", kHosts));
    SiteAddrList sites;
    t.GetSitesInfo(sites);
    // b.test: its twin is a Host; twin.test: its twin is an Alias of c.test;
    // n.test and www.n.test: neither is served, the second joins the first.
    for (const wchar_t* name : {L"b.test", L"n.test", L"twin.test", L"www.n.test", L"localhost"}) {
        StateOf(t).selectedSites.push_back(SiteInfo{name, L"/x/", 8080, false, L""});
    }
    // localhost is already a Host, so its aliases stay as they were. n.test becomes a new Host,
    // which explains the count of six: the five in kHosts plus n.test.
    t.AddHostAlias();
    const TomcatEngine engine = ReadTomcatEngine(t.Document());
    auto aliasesOf = [&](const std::wstring& host) {
        for (const TomcatHost& h : engine.hosts) {
            if (h.name == host) return h.aliases;
        }
        return std::vector<std::wstring>{L"(no such Host)"};
    };
    EXPECT_EQ(aliasesOf(L"www.b.test"), std::vector<std::wstring>{L"b.test"});
    EXPECT_EQ(aliasesOf(L"c.test"), (std::vector<std::wstring>{L"www.twin.test", L"twin.test"}));
    EXPECT_EQ(aliasesOf(L"n.test"), std::vector<std::wstring>{L"www.n.test"});
    EXPECT_EQ(aliasesOf(L"localhost"), std::vector<std::wstring>{L"alias.test"});
    EXPECT_EQ(engine.hosts.size(), 6u);
}

// Both keystoreFile and truststoreFile count as names in use. Since a.test and a.test(1) are
// taken, the next free name is a.test(2); b.test is free and stays as it is.
TEST_F(TomcatConfigurator, UniqueKeystoreNameAvoidsThoseInUse) {
    const std::string inUse =
        "    <Connector port=\"8443\" SSLEnabled=\"true\" scheme=\"https\" secure=\"true\" "
        "keystoreFile=\"/t/conf/sslcert/a.test.pfx\" truststoreFile=\"/t/conf/sslcert/a.test(1).pfx\"/>\n";
    TestTomcat t(root_, Xml("localhost", kHosts, inUse));
    t.CertName() = L"a.test";
    t.MakeUniqueCertName();
    EXPECT_EQ(t.CertName(), L"a.test(2)");
    t.CertName() = L"b.test";
    t.MakeUniqueCertName();
    EXPECT_EQ(t.CertName(), L"b.test");
}

// A successful ConfigCert writes the keystore password into server.xml and narrows the file's mode
// from 0644 to 0640.
TEST_F(TomcatConfigurator, WrittenServerXmlIsNotReadableByOthers) {
    const std::string original = Xml("localhost", kHosts);
    TestTomcat t(root_, original);
    SiteAddrList sites;
    t.GetSitesInfo(sites);
    t.SetKeystore(L"/t/conf/sslcert/c.test.pfx", L"10.1.60.0");
    StateOf(t).selectedSites.push_back(SiteInfo{L"c.test", L"/x/", 8080, false, L""});
    t.ConfigCert();
    const std::string written = Read(root_ + "conf/server.xml");
    EXPECT_NE(written.find("certificateKeystorePassword=\"s3cret\""), std::string::npos) << written;
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "conf/server.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A name that cannot stand in server.xml: nothing is written.
    TestTomcat bad(root_, original);
    bad.GetSitesInfo(sites);
    bad.SetKeystore(L"/t/k.pfx", L"10.1.60.0");
    StateOf(bad).selectedSites.push_back(SiteInfo{L"a\"b.test", L"/x/", 8080, false, L""});
    // A double quote in the site name makes ConfigCert throw, and server.xml stays byte for byte
    // as it was.
    EXPECT_THROW(bad.ConfigCert(), std::exception);
    EXPECT_EQ(Read(root_ + "conf/server.xml"), original);
}

// server.xml and the keystore it names are replaced together: a failed
// rename of either leaves both as they were, whatever stood at the
// keystore's name.
TEST_F(TomcatConfigurator, ServerXmlAndKeystoreChangeTogetherOrNotAtAll) {
    // What stands at the keystore's name before: a link inside the server's
    // folder is replaced, never followed; one leading out is refused.
    enum class AtName { Nothing, OldFile, LinkInside, LinkOutside };
    struct Row {
        const char* name;
        AtName atName;
        // Which rename within the commit the hook fails, counted from 1.
        int failingRename;  // 0: none
        bool written;
    };
    // Failing the second rename must leave both files as before, whether the keystore name held
    // nothing, an old file or a link.
    const Row rows[] = {
        {"both_written", AtName::Nothing, 0, true},
        {"both_written_over_a_link", AtName::LinkInside, 0, true},
        {"link_leading_outside_refused", AtName::LinkOutside, 0, false},
        {"second_rename_fails_new_keystore", AtName::Nothing, 2, false},
        {"second_rename_fails_old_keystore", AtName::OldFile, 2, false},
        {"second_rename_fails_link_at_keystore_name", AtName::LinkInside, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempRoot temp;
        const std::string root = temp.path() + "tomcat/";
        const std::string original = Xml("localhost", kHosts);
        TestTomcat t(root, original);
        const std::string keystore = root + "conf/sslcert/c.test.pfx";
        // A "theirs" file both outside and inside the server's folder, so that any write through a
        // link would show up in the checks at the end.
        temp.Write("elsewhere", "theirs");
        temp.Write("tomcat/conf/other.pfx", "theirs");
        std::filesystem::create_directories(root + "conf/sslcert");
        if (row.atName == AtName::OldFile) {
            std::ofstream(keystore, std::ios::binary) << "old keystore";
            ASSERT_EQ(::chmod(keystore.c_str(), 0640), 0);
        }
        if (row.atName == AtName::LinkInside) std::filesystem::create_symlink(root + "conf/other.pfx", keystore);
        if (row.atName == AtName::LinkOutside) std::filesystem::create_symlink(temp.path() + "elsewhere", keystore);
        SiteAddrList sites;
        t.GetSitesInfo(sites);
        t.SetKeystore(std::wstring(keystore.begin(), keystore.end()), L"10.1.60.0");
        t.SetKeystoreBytes("new keystore");
        StateOf(t).selectedSites.push_back(SiteInfo{L"c.test", L"/x/", 8080, false, L""});
        if (row.failingRename) t.FailRename(row.failingRename);

        if (row.written) {
            EXPECT_NO_THROW(t.ConfigCert());
        } else {
            EXPECT_THROW(t.ConfigCert(), std::exception);
        }

        struct stat xml {}, ks {};
        ASSERT_EQ(::stat((root + "conf/server.xml").c_str(), &xml), 0);
        // lstat, not stat, so a link standing at the keystore's name is seen as a link rather than
        // as its target.
        const bool keystoreThere = ::lstat(keystore.c_str(), &ks) == 0;
        // After success the link has been replaced by a regular file with mode 0600, and
        // server.xml names the keystore.
        if (row.written) {
            EXPECT_NE(Read(root + "conf/server.xml").find("c.test.pfx"), std::string::npos);
            EXPECT_EQ(xml.st_mode & 0777, 0640u);
            ASSERT_TRUE(keystoreThere);
            EXPECT_TRUE(S_ISREG(ks.st_mode));
            EXPECT_EQ(ks.st_mode & 0777, 0600u);
            EXPECT_EQ(Read(keystore), "new keystore");
        } else {
            // After failure server.xml keeps both its bytes and its 0644 mode, and the keystore
            // name holds exactly what it held before.
            EXPECT_EQ(Read(root + "conf/server.xml"), original);
            EXPECT_EQ(xml.st_mode & 0777, 0644u);
            switch (row.atName) {
                case AtName::Nothing:
                    EXPECT_FALSE(keystoreThere);
                    break;
                case AtName::OldFile:
                    EXPECT_EQ(Read(keystore), "old keystore");
                    EXPECT_EQ(ks.st_mode & 0777, 0640u);
                    break;
                case AtName::LinkInside:
                case AtName::LinkOutside:
                    EXPECT_TRUE(keystoreThere && S_ISLNK(ks.st_mode));
                    break;
            }
        }
        // Whatever the row, the link targets keep their content.
        EXPECT_EQ(Read(root + "conf/other.pfx"), "theirs");
        EXPECT_EQ(Read(temp.path() + "elsewhere"), "theirs");
        // No temporary file from the commit may be left anywhere under the server's folder, on
        // success or on failure.
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            EXPECT_EQ(e.path().filename().string().find(".vantreo-tmp."), std::string::npos) << e.path();
        }
    }
}

}  // namespace
