// Tomcat's version from catalina.jar and what it decides, and where a running
// Tomcat's folders are.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/Utf8Conv.h"
#include "support/TempRoot.h"

#include "deploy/tomcat/TomcatHome.h"
#include "deploy/tomcat/TomcatVersion.h"

namespace {

// Leading spaces, spaces around "=", and a trailing "\r" from CRLF endings are all trimmed from
// the value. A server.number line without "=" gives false. When no line starts with the key, the
// result is true and the version keeps its seeded value.
TEST(TomcatVersion, ServerNumberLine) {
    struct Case {
        const char* text;
        bool ok;
        const wchar_t* version;
    } cases[] = {
        {"server.info=Apache Tomcat/7.0.42\nserver.number=7.0.42.0\nserver.built=x\n", true, L"7.0.42.0"},
        {"# comment\n  server.number = 10.1.60.0 \r\n", true, L"10.1.60.0"},
        {"server.info=Apache Tomcat\n", true, L"0.0.0.0"},          // no line: the version stays
        {"server.number 9.0.1\n", false, L"0.0.0.0"},               // no "="
        {"x server.number=1.2\n", true, L"0.0.0.0"},                // not at a line start
    };
    for (const Case& c : cases) {
        std::wstring version = L"0.0.0.0";
        EXPECT_EQ(ParseServerNumber(c.text, version), c.ok) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
    }
}

TEST(TomcatVersion, ProtocolAttributeAndConnectorForm) {
    struct Case {
        const wchar_t* version;
        const wchar_t* attr;
        bool sslHostConfig;
    } cases[] = {
        {L"7.0.42.0", L"sslEnabledProtocols", false}, {L"6.0.38.0", L"sslProtocols", false},
        {L"6.0.38", L"sslProtocols", false},          {L"6.0.39.0", L"sslEnabledProtocols", false},
        {L"0.0.0.0", L"sslProtocols", false},         {L"10.0.27.0", L"sslEnabledProtocols", false},
        {L"10.1.0.0", L"sslEnabledProtocols", true},  {L"11.0.2.0", L"sslEnabledProtocols", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProtocolsAttrNameFor(c.version), c.attr) << std::string(c.version, c.version + wcslen(c.version));
        EXPECT_EQ(NeedsSslHostConfig(c.version), c.sslHostConfig);
    }
}

TEST(TomcatVersion, ReadsTheInstalledCatalinaJar) {
    const wchar_t* jar = L"/usr/share/tomcat10/lib/catalina.jar";
    // Runs only where the tomcat10 package's jar can be read; otherwise the test is skipped.
    if (access("/usr/share/tomcat10/lib/catalina.jar", R_OK) != 0) GTEST_SKIP() << "tomcat10 is not installed";
    std::wstring version = L"0.0.0.0";
    ASSERT_TRUE(ReadTomcatVersion(jar, version));
    EXPECT_EQ(version.rfind(L"10.1.", 0), 0u);
    // A missing file and a file that is not an archive both give false.
    EXPECT_FALSE(ReadTomcatVersion(L"/nonexistent/catalina.jar", version));
    // A file that is no archive.
    EXPECT_FALSE(ReadTomcatVersion(L"/etc/hostname", version));
}

// CATALINA_HOME from the environment wins over -Dcatalina.home, and its trailing slash is dropped.
// The base defaults to the home when none is given. Without these variables both -D options are
// read, and with neither source the result is false.
TEST(TomcatHome, EnvironmentFirstThenCommandLine) {
    TomcatFolders f;
    EXPECT_TRUE(TomcatFoldersOf({{"CATALINA_HOME", "/opt/tc/"}}, {"java", "-Dcatalina.home=/other"}, f));
    EXPECT_EQ(f.home, "/opt/tc");
    EXPECT_EQ(f.base, "/opt/tc");
    EXPECT_TRUE(TomcatFoldersOf({{"PATH", "/bin"}},
                                {"java", "-Dcatalina.base=/var/lib/tc", "-Dcatalina.home=/usr/share/tc",
                                 "org.apache.catalina.startup.Bootstrap", "start"},
                                f));
    EXPECT_EQ(f.home, "/usr/share/tc");
    EXPECT_EQ(f.base, "/var/lib/tc");
    EXPECT_TRUE(TomcatFoldersOf({{"CATALINA_HOME", "/h"}, {"CATALINA_BASE", "/b"}}, {}, f));
    EXPECT_EQ(f.base, "/b");
    EXPECT_FALSE(TomcatFoldersOf({}, {"java", "-jar", "app.jar"}, f));
}

// Only the all-lowercase, capitalised and all-uppercase spellings count; "jAvA" and "javaw" do
// not.
TEST(TomcatHome, JavaLauncherNames) {
    EXPECT_TRUE(IsJavaLauncher(L"/usr/lib/jvm/java-17/bin/java"));
    EXPECT_TRUE(IsJavaLauncher(L"/opt/jdk/bin/Java"));
    EXPECT_TRUE(IsJavaLauncher(L"/opt/jdk/bin/JAVA"));
    EXPECT_FALSE(IsJavaLauncher(L"/opt/jdk/bin/jAvA"));
    EXPECT_FALSE(IsJavaLauncher(L"/opt/tomcat/bin/tomcat10"));
    EXPECT_FALSE(IsJavaLauncher(L"/opt/jdk/bin/javaw"));
}

TEST(TomcatHome, OwnCommandLine) {
    // Reads this process's own arguments; the first is expected to name the deploy_tests binary.
    const std::vector<std::string> argv = ProcessArguments(getpid());
    ASSERT_FALSE(argv.empty());
    EXPECT_NE(argv.front().find("deploy_tests"), std::string::npos);
}

}  // namespace

namespace {

// conf is followed as a link only when neither the link target nor the base folder is writable by
// others. linked reports which path was returned. The base folder is 0755 to start with.
TEST(TomcatHome, ConfLinkIsFollowedOnlyWhenNobodyElseCouldHaveMadeIt) {
    TempRoot temp;
    namespace fs = std::filesystem;
    const std::wstring root = Utf8ToWideLenient(temp.path()) + L"base/";
    const std::string etc = temp.path() + "etc-tomcat";
    fs::create_directories(temp.path() + "base");
    ::chmod((temp.path() + "base").c_str(), 0755);
    bool linked = true;

    // A plain folder.
    fs::create_directories(temp.path() + "base/conf");
    // A real conf folder is returned as root plus "conf/", with linked false.
    EXPECT_EQ(TomcatConfFolder(root, linked), root + L"conf/");
    EXPECT_FALSE(linked);

    // Debian's layout: conf is a link to a folder only its owner may write.
    fs::remove(temp.path() + "base/conf");
    fs::create_directories(etc);
    ::chmod(etc.c_str(), 0755);
    std::ofstream(etc + "/server.xml") << "<Server/>";
    ::chmod((etc + "/server.xml").c_str(), 0640);
    fs::create_symlink(etc, temp.path() + "base/conf");
    // The link target is 0755, so it is followed. The result is the target's path plus "/", with
    // linked true.
    EXPECT_EQ(TomcatConfFolder(root, linked), Utf8ToWideLenient(etc) + L"/");
    EXPECT_TRUE(linked);

    // A target others may write into, or a base folder others may write into
    // (where anybody could have made the link): not followed.
    ::chmod(etc.c_str(), 0777);
    // With the target at 0777 the link is ignored, and the result falls back to root plus "conf/".
    EXPECT_EQ(TomcatConfFolder(root, linked), root + L"conf/");
    EXPECT_FALSE(linked);
    ::chmod(etc.c_str(), 0755);
    ::chmod((temp.path() + "base").c_str(), 0777);
    // With the target back at 0755 but the base folder at 0777, the link is ignored again.
    EXPECT_EQ(TomcatConfFolder(root, linked), root + L"conf/");
    EXPECT_FALSE(linked);
}

}  // namespace
