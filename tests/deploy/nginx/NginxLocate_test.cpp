// Where a running nginx reads its configuration: its retitled command line,
// the paths built into the program, and the order in which they count.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "deploy/nginx/NginxConfTree.h"
#include "deploy/nginx/NginxLocate.h"

namespace {

namespace fs = std::filesystem;

// ParseNginxCommandLine takes the command line as raw bytes. A retitled master is one string
// ending in a NUL, while a plain command line has a NUL after each argument.
TEST(NginxLocate, ReadsTheRetitledAndThePlainCommandLine) {
    // In the retitled form, the program follows "master process". The value of -g is read whole,
    // spaces and semicolons included, up to the next flag.
    const NginxCommandLine t =
        ParseNginxCommandLine(std::string("nginx: master process /usr/sbin/nginx -g daemon on; master_process on; -c /x/n.conf") + '\0');
    EXPECT_EQ(t.program, "/usr/sbin/nginx");
    ASSERT_TRUE(t.globals && t.confFile);
    EXPECT_EQ(*t.globals, "daemon on; master_process on;");
    EXPECT_EQ(*t.confFile, "/x/n.conf");
    // No -p is written, so no prefix is reported, not even an empty one.
    EXPECT_FALSE(t.prefix);

    // The space inside "/srv/a b/" shows that plain arguments split only at NULs. "-p/srv/a b/"
    // shows that a flag with its value joined to it is read too. The explicit length keeps the
    // embedded NULs, which a plain C-string constructor would stop at; the "- 1" drops only the
    // literal's own terminator.
    static const char kPlain[] = "/srv/a b/nginx\0-p/srv/a b/\0-c\0conf/nginx.conf\0";
    const NginxCommandLine p = ParseNginxCommandLine(std::string(kPlain, sizeof kPlain - 1));
    EXPECT_EQ(p.program, "/srv/a b/nginx");
    ASSERT_TRUE(p.prefix && p.confFile);
    EXPECT_EQ(*p.prefix, "/srv/a b/");
    EXPECT_EQ(*p.confFile, "conf/nginx.conf");
}

// Each test gets a fresh directory holding bin/ and etc/nginx.conf, and removes it afterwards.
class NginxLocateOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so tmpl names the directory it created.
        char tmpl[] = "/tmp/nginx-locate-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        fs::create_directories(dir_ + "bin");
        fs::create_directories(dir_ + "etc");
        std::ofstream(dir_ + "etc/nginx.conf") << "events {}\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The reader answers any program with the same "configure arguments" line that nginx -V
    // prints. It gives a prefix of share and a conf-path of etc/nginx.conf under the test
    // directory.
    NginxBuildInfoReader Built() const {
        const std::string out = "configure arguments: --prefix=" + dir_ + "share --conf-path=" + dir_ + "etc/nginx.conf\n";
        return [out](const std::string&) { return std::optional<std::string>(out); };
    }
    // Each byte is widened to one wchar_t, which keeps the path intact only because the directory
    // name is ASCII.
    std::wstring Utf8Path(const std::string& rel) const { return std::wstring(dir_.begin(), dir_.end()) + std::wstring(rel.begin(), rel.end()); }
    std::string dir_;
};

TEST_F(NginxLocateOrder, CommandLineThenBuiltInPathsThenProgramFolder) {
    // Running without -c/-p: the built-in paths.
    NginxMaster running;
    running.pid = 4242;
    running.commandLine = ParseNginxCommandLine("nginx: master process " + dir_ + "bin/nginx");
    // With no -c or -p, the -V paths are used. The prefix gains a trailing slash, and confDir is
    // the folder of the conf file.
    NginxLocation loc = LocateNginxConf(running, dir_ + "bin/nginx", Built());
    EXPECT_EQ(loc.confFile, dir_ + "etc/nginx.conf");
    EXPECT_EQ(loc.prefix, dir_ + "share/");
    EXPECT_EQ(loc.confDir, dir_ + "etc/");

    // -p and a relative -c of the master win; -c is read from the prefix.
    fs::create_directories(dir_ + "p/conf");
    std::ofstream(dir_ + "p/conf/x.conf") << "events {}\n";
    // A relative -c is joined to the -p prefix, so conf/x.conf becomes p/conf/x.conf under the
    // test directory.
    running.commandLine = ParseNginxCommandLine("nginx: master process nginx -p " + dir_ + "p -c conf/x.conf");
    loc = LocateNginxConf(running, dir_ + "bin/nginx", Built());
    EXPECT_EQ(loc.confFile, dir_ + "p/conf/x.conf");

    // Not found: the message names the process, the program and the place.
    running.commandLine = ParseNginxCommandLine("nginx: master process nginx -c /nowhere/n.conf");
    // A missing file throws, and the message carries the pid, the program path and the path that
    // was tried.
    try {
        LocateNginxConf(running, dir_ + "bin/nginx", Built());
        ADD_FAILURE() << "a missing configuration was accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("nginx pid 4242 (" + dir_ + "bin/nginx) was not found at /nowhere/n.conf"),
                  std::string::npos)
            << e.what();
    }

    // Without -V the program's own folder.
    fs::create_directories(dir_ + "bin/conf");
    std::ofstream(dir_ + "bin/conf/nginx.conf") << "events {}\n";
    running.commandLine = ParseNginxCommandLine("nginx: master process nginx");
    // With an empty reader there are no built-in paths, so conf/nginx.conf next to the program is
    // used.
    loc = LocateNginxConf(running, dir_ + "bin/nginx", {});
    EXPECT_EQ(loc.confFile, dir_ + "bin/conf/nginx.conf");
}

TEST_F(NginxLocateOrder, IncludesAreReadWithTheirContext) {
    fs::create_directories(dir_ + "etc/sites");
    std::ofstream(dir_ + "etc/nginx.conf") << "include mods/*.conf;\nhttp {\n include sites/*;\n}\n";
    std::ofstream(dir_ + "etc/sites/b") << "server { listen 80; include snip.conf; }\n";
    std::ofstream(dir_ + "etc/sites/a") << "server { listen 80; }\n";
    std::ofstream(dir_ + "etc/snip.conf") << "root /x;\n";
    // The second argument is the folder that relative includes are read from. snip.conf, named
    // from sites/b, is found in etc/ rather than etc/sites/.
    const std::vector<NginxConfFile> files = ReadNginxConfTree(Utf8Path("etc/nginx.conf"), Utf8Path("etc/"));
    ASSERT_EQ(files.size(), 4u);
    // siteDepth counts the blocks above the sites in a file. The main file's sites sit one level
    // down, inside http, and a file included straight into http has its sites at the top (0).
    EXPECT_EQ(files[0].siteDepth, 1);
    // The glob result is visited in sorted order, so sites/a comes before sites/b although b was
    // written first. A file included from b follows b.
    EXPECT_EQ(files[1].path, Utf8Path("etc/sites/a"));  // sorted as nginx reads them
    EXPECT_EQ(files[1].siteDepth, 0);
    EXPECT_EQ(files[2].path, Utf8Path("etc/sites/b"));
    EXPECT_EQ(files[3].path, Utf8Path("etc/snip.conf"));
    EXPECT_EQ(files[3].siteDepth, -1);  // inside a server block: no sites there
}

}  // namespace
