// A server run by root whose start form makes it load a library `nobody` owns
// (from nobody's folder, or through a file or a link of root's that leads
// there): a deployment would run nobody's code as root when it asks the
// program a question, tests its configuration, stops or starts it again.
// Each row starts a real server with such a form (the library writes down
// every process that loads it, and the server's own start shows the form
// really loads it), then deploys: the deployment is refused before the
// gateway is asked, the server keeps running untouched, and no process of
// the deployment ever loaded the library. The same form naming root's own
// copy deploys, so the check does not simply refuse every such form.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/ApacheServer.h"
#include "support/DeploySandbox.h"
#include "support/NginxServer.h"
#include "support/TestGatewaySite.h"
#include "support/TomcatInstance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Kind { Nginx, Httpd, Tomcat };

struct FormRow {
    const char* name;
    Kind kind;
    const char* library;             // where the library lies, below the test folder
    std::vector<std::string> env;    // @LIB@ is the library's path
    std::vector<std::string> args;   // added to the server's own command line
    bool refused = true;
    std::string argfile = {};        // root's own file of JVM options, @ARGS@ in env and args
    // Files (path below the test folder, text) and links (path, target) made
    // for the row; @BASE@ is the test folder everywhere.
    std::vector<std::pair<std::string, std::string>> files = {};
    std::vector<std::pair<std::string, std::string>> links = {};
};

void PrintTo(const FormRow& r, std::ostream* os) { *os << r.name; }

constexpr const char* kNobodys = "nobodys/librecord.so";
constexpr const char* kNobodysWithBlank = "nobodys/with blank/librecord.so";
constexpr const char* kRoots = "roots/librecord.so";

constexpr const char* kTomcatXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Server port=\"@SHUTDOWN@\" shutdown=\"SHUTDOWN\">\n"
    "  <Service name=\"Catalina\">\n"
    "    <Connector port=\"@HTTP@\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\" connectionTimeout=\"20000\"/>\n"
    "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
    "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
    "      <Host name=\"site.test\" appBase=\"webapps\" autoDeploy=\"false\"/>\n"
    "    </Engine>\n"
    "  </Service>\n"
    "</Server>\n";

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
        text.replace(at, what.size(), with);
    }
    return text;
}

class StartFormRefusal : public testsupport::DeployWithGateway, public ::testing::WithParamInterface<FormRow> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "run inside scripts/testns (as root)";
        if (GetParam().kind == Kind::Tomcat && !testsupport::TomcatInstance::Available())
            GTEST_SKIP() << "Debian's tomcat10 is not installed";
        testsupport::DeployWithGateway::SetUp();
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        for (const char* folder : {"/nobodys", "/nobodys/with blank", "/roots", "/roots/lib"}) {
            fs::create_directories(base_ + folder);
            ::chmod((base_ + folder).c_str(), 0755);
            if (std::string(folder).rfind("/nobodys", 0) == 0) {
                ASSERT_EQ(::chown((base_ + folder).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        }
        library_ = base_ + "/" + GetParam().library;
        fs::copy_file(LOAD_RECORDER, library_);
        ::chmod(library_.c_str(), 0755);
        argfile_ = base_ + "/roots/jvm.args";
        testsupport::WriteFileForTest(argfile_, Replace(GetParam().argfile, "@LIB@", library_));
        for (const auto& [path, text] : GetParam().files) testsupport::WriteFileForTest(base_ + "/" + path, Expand(text));
        for (const auto& [path, target] : GetParam().links) fs::create_symlink(Expand(target), base_ + "/" + path);
    }
    void TearDown() override {
        if (HasFailure()) {
            if (nginx_) std::cerr << nginx_->Diagnostics() << "\n";
            if (apache_) std::cerr << apache_->Diagnostics() << "\n";
            if (tomcat_) std::cerr << tomcat_->Diagnostics() << "\n";
        }
        if (nginx_) nginx_->Stop();
        if (apache_) apache_->Stop();
        tomcat_.reset();
        testsupport::DeployWithGateway::TearDown();
    }

    std::string Expand(const std::string& word) const {
        return Replace(Replace(Replace(word, "@LIB@", library_), "@ARGS@", argfile_), "@BASE@", base_);
    }
    std::vector<std::string> Expand(const std::vector<std::string>& words) const {
        std::vector<std::string> out;
        for (const std::string& w : words) out.push_back(Expand(w));
        return out;
    }

    // Started by root with a clean environment plus the row's, its own
    // command line plus the row's arguments.
    void StartWithForm() {
        const FormRow& row = GetParam();
        std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
        for (const std::string& e : Expand(row.env)) argv.push_back(e);
        std::string why;
        switch (row.kind) {
        case Kind::Nginx:
            nginx_ = std::make_unique<testsupport::NginxServer>(base_ + "/nginx");
            ASSERT_TRUE(nginx_->Start({{"conf/nginx.conf", nginx_->Conf(testsupport::kSiteTestBlock)}}, &why)) << why;
            nginx_->Stop();
            argv.insert(argv.end(), {nginx_->Root() + "nginx", "-p", nginx_->Root(), "-c", "conf/nginx.conf"});
            httpPort_ = nginx_->HttpPort();
            httpsPort_ = nginx_->HttpsPort();
            break;
        case Kind::Httpd:
            apache_ = std::make_unique<testsupport::ApacheServer>(base_ + "/apache");
            ASSERT_TRUE(apache_->Start({{"conf/httpd.conf", apache_->BaseConf() +
                                                                "Listen @HTTP@\nServerName site.test\n"
                                                                "DocumentRoot \"@ROOT@/htdocs\"\n"}},
                                       &why))
                << why;
            apache_->Stop();
            argv.insert(argv.end(), {apache_->Root() + "bin/httpd", "-d", apache_->Root(), "-f", "conf/httpd.conf"});
            httpPort_ = apache_->HttpPort();
            httpsPort_ = apache_->HttpsPort();
            break;
        case Kind::Tomcat: {
            tomcat_ = std::make_unique<testsupport::TomcatInstance>(base_ + "/tomcat");
            tomcat_->Prepare(kTomcatXml);
            std::string home = tomcat_->Root();
            home.pop_back();
            argv.insert(argv.end(), {"CATALINA_HOME=" + home, "CATALINA_BASE=" + home, home + "/bin/catalina.sh"});
            httpPort_ = tomcat_->HttpPort();
            httpsPort_ = tomcat_->HttpsPort();
            break;
        }
        }
        for (const std::string& a : Expand(row.args)) argv.push_back(a);
        if (row.kind == Kind::Tomcat) argv.push_back("start");
        if (row.kind == Kind::Httpd) argv.insert(argv.end(), {"-k", "start"});
        const platform::CommandResult started = platform::RunCommand(argv, 60s);
        ASSERT_TRUE(started.exited && started.exitCode == 0) << started.output;
        // A JVM under load may take a while between listening and serving.
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        bool serves = false;
        while (!serves && std::chrono::steady_clock::now() < deadline) serves = ServesPlainSite("site.test");
        ASSERT_TRUE(serves);
    }

    std::string Record() const { return library_ + ".loaded"; }

    std::string library_, argfile_;
    std::unique_ptr<testsupport::NginxServer> nginx_;
    std::unique_ptr<testsupport::ApacheServer> apache_;
    std::unique_ptr<testsupport::TomcatInstance> tomcat_;
};

TEST_P(StartFormRefusal, RefusedBeforeAnythingRunsAndTheLibraryIsNeverLoaded) {
    const FormRow& row = GetParam();
    StartWithForm();
    if (HasFatalFailure()) return;
    // The form is real: the server's own start loaded the library.
    ASSERT_TRUE(fs::exists(Record())) << "the start form did not load " << library_;
    fs::remove(Record());
    const testsupport::ListenerSeen before = testsupport::SeeListener(httpPort_);
    ASSERT_GT(before.pid, 0);

    const char* webType = row.kind == Kind::Nginx ? "3" : row.kind == Kind::Httpd ? "1" : "2";
    auto run = Demo("deploy", {"site.test"}, gateway_->Url(), "", {"--web-type", webType});
    if (!row.refused) {
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
        ASSERT_FALSE(gateway_->Issued().empty());
        EXPECT_EQ(testsupport::Der(testsupport::PresentedCertificate(httpsPort_, "site.test")),
                  testsupport::Der(gateway_->Issued().back()));
        return;
    }
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(library_), std::string::npos) << run.output;
    EXPECT_EQ(gateway_->Count("certificateRequest"), 0);
    EXPECT_FALSE(fs::exists(Record())) << "loaded by: " << testsupport::ReadFileForTest(Record());
    EXPECT_EQ(testsupport::SeeListener(httpPort_).pid, before.pid) << "the server was restarted";
    EXPECT_TRUE(ServesPlainSite("site.test"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StartFormRefusal,
    ::testing::Values(
        FormRow{"nginx_g_load_module", Kind::Nginx, kNobodysWithBlank, {}, {"-g", "load_module \"@LIB@\";"}},
        FormRow{"nginx_g_load_module_of_root", Kind::Nginx, kRoots, {}, {"-g", "load_module '@LIB@';"}, false},
        FormRow{"httpd_ld_preload_never_reaches_its_probes", Kind::Httpd, kNobodys, {"LD_PRELOAD=@LIB@"}, {}},
        // What an include names is read as the server reads it: root's own
        // file, loading nobody's module.
        FormRow{"nginx_g_include_of_a_file_that_loads_a_module", Kind::Nginx, kNobodys, {},
                {"-g", "include @BASE@/roots/modules.conf;"}, true, "", {{"roots/modules.conf", "load_module @LIB@;\n"}}},
        FormRow{"nginx_g_include_of_roots_own_module", Kind::Nginx, kRoots, {},
                {"-g", "include @BASE@/roots/modules.conf;"}, false, "", {{"roots/modules.conf", "load_module @LIB@;\n"}}},
        FormRow{"nginx_g_ssl_engine", Kind::Nginx, kNobodysWithBlank, {}, {"-g", "ssl_engine '@LIB@';"}},
        FormRow{"httpd_C_quoted_load_file", Kind::Httpd, kNobodysWithBlank, {}, {"-C", "LoadFile \"@LIB@\""}},
        FormRow{"httpd_C_include_of_a_file_that_loads_a_library", Kind::Httpd, kNobodys, {},
                {"-C", "Include @BASE@/roots/load.conf"}, true, "", {{"roots/load.conf", "LoadFile \"@LIB@\"\n"}}},
        FormRow{"httpd_c_include_after_the_configuration", Kind::Httpd, kNobodys, {},
                {"-c", "Include @BASE@/roots/load.conf"}, true, "", {{"roots/load.conf", "LoadFile @LIB@\n"}}},
        FormRow{"httpd_C_define_and_include_of_roots_own_library", Kind::Httpd, kRoots, {},
                {"-C", "Define ROOTS @BASE@/roots", "-C", "Include ${ROOTS}/load.conf"}, false, "",
                {{"roots/load.conf", "LoadFile ${ROOTS}/librecord.so\n"}}},
        // A Define given first feeds the word of a later one.
        FormRow{"httpd_C_define_feeding_a_later_load_file", Kind::Httpd, kNobodys, {},
                {"-C", "Define LIBS @BASE@/nobodys", "-C", "LoadFile ${LIBS}/librecord.so"}},
        // The JVM finds lib<NAME>.so through the library path: root's folder,
        // where a link leads to nobody's library.
        FormRow{"tomcat_agentlib_through_a_link_in_the_library_path", Kind::Tomcat, kNobodys,
                {"LD_LIBRARY_PATH=@BASE@/roots/lib", "CATALINA_OPTS=-agentlib:record=opts"}, {}, true, "", {},
                {{"roots/lib/librecord.so", "@LIB@"}}},
        FormRow{"tomcat_Xrun_through_a_link_in_the_library_path", Kind::Tomcat, kNobodys,
                {"LD_LIBRARY_PATH=@BASE@/roots/lib", "CATALINA_OPTS=-Xrunrecord:opts"}, {}, true, "", {},
                {{"roots/lib/librecord.so", "@LIB@"}}},
        FormRow{"tomcat_agentlib_of_root", Kind::Tomcat, kRoots,
                {"LD_LIBRARY_PATH=@BASE@/roots", "CATALINA_OPTS=-agentlib:record"}, {}, false},
        FormRow{"tomcat_quoted_agent_in_java_tool_options", Kind::Tomcat, kNobodys,
                {"JAVA_TOOL_OPTIONS=-Xss1m -agentpath:\"@LIB@\""}, {}},
        // catalina.sh puts CATALINA_OPTS on the JVM's command line: an option
        // whose value is the next word, then an argfile of root's naming the agent.
        FormRow{"tomcat_agent_in_an_argfile_after_an_option_with_its_value", Kind::Tomcat, kNobodys,
                {"CATALINA_OPTS=--add-opens java.base/java.io=ALL-UNNAMED @@ARGS@"}, {}, true,
                "# agents\n\"-agentpath:@LIB@\"\n"}),
    [](const ::testing::TestParamInfo<FormRow>& info) { return std::string(info.param.name); });

}  // namespace
