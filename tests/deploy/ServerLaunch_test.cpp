// What a server's relaunch loads, whether another user could have changed
// it, whether its user can read its files, and the launch as the deployment
// record keeps it.
#include "deploy/ServerLaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deploy/apache/ApacheStartForm.h"
#include "deploy/nginx/NginxStartForm.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh tree: a jvm/bin/java file, a lib folder of its own files, and an open
// folder that any user can write, whose files are the code the checks must refuse.
class ServerLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantreo-launch.XXXXXX";
        // mkdtemp makes the folder 0700; the chmod that follows opens it to 0755 so that a launch
        // user other than the owner can pass through it, which WhatTheServersUserCanRead relies
        // on.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);
        // A JVM and a library folder of ours alone; one folder any user may write.
        for (const char* d : {"/jvm/bin", "/lib", "/open"}) fs::create_directories(dir_ + d);
        // Explicit 0755 modes make these folders writable by the owner alone, whatever the umask,
        // so only /open, set to 0777, counts as a folder another user can write.
        for (const char* d : {"/jvm", "/jvm/bin", "/lib"}) ::chmod((dir_ + d).c_str(), 0755);
        ::chmod((dir_ + "/open").c_str(), 0777);
        for (const char* f : {"/jvm/bin/java", "/lib/agent.so", "/lib/app.jar", "/open/evil.so", "/open/evil.jar"}) {
            std::ofstream(dir_ + f) << "x";
            ::chmod((dir_ + f).c_str(), 0755);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Builds a launch run as the test's effective user in dir_/lib. Its argv is "java", then the
    // given options, then org.example.Main, then afterMain, so the words after the main class
    // belong to the program and not to the JVM.
    platform::UserLaunch Jvm(std::vector<std::string> env, std::vector<std::string> args,
                             std::vector<std::string> afterMain = {}) const {
        platform::UserLaunch l;
        l.program = dir_ + "/jvm/bin/java";
        l.uid = ::geteuid();
        l.gid = ::getegid();
        l.workDir = dir_ + "/lib";
        l.environment = std::move(env);
        l.argv = {"java"};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.argv.push_back("org.example.Main");
        l.argv.insert(l.argv.end(), afterMain.begin(), afterMain.end());
        return l;
    }

    std::string dir_;
};

struct LoadCase {
    const char* name;
    std::vector<std::string> env;   // "@/" stands for the test folder's "/"
    std::vector<std::string> args;
    // This is the suffix below the test folder that the refusal reason must contain; nullptr means
    // the launch must be accepted.
    const char* refused;
    // These words go after the main class, where the check must not read them as JVM options.
    std::vector<std::string> afterMain = {};            // the path named in the refusal; nullptr: trusted
};

// Replaces the "@" of each "@/" with dir. For dir "/tmp/x", "LD_LIBRARY_PATH=@/lib:@/open" becomes
// "LD_LIBRARY_PATH=/tmp/x/lib:/tmp/x/open". Only the "@" right before "/" is replaced, so
// "@@/open/args" becomes "@/tmp/x/open/args", which is an options-file word.
std::vector<std::string> At(std::vector<std::string> words, const std::string& dir) {
    for (std::string& w : words) {
        // Moving on by dir.size() after each replacement carries the search past the inserted
        // folder, so a "@/" inside dir itself is never replaced a second time.
        for (std::string::size_type at = 0; (at = w.find("@/", at)) != std::string::npos; at += dir.size()) {
            w.replace(at, 1, dir);
        }
    }
    return words;
}

// Each way the environment or the command line makes the process load code
// from a folder another user can write is refused, naming the path; the same
// forms pointing at our own files pass.
TEST_F(ServerLaunchTest, CodeLoadedFromAnotherUsersFolderIsRefused) {
    // Rows that name only lib files, or an empty LD_LIBRARY_PATH entry (the owner-only working
    // folder), must pass. Any path under open must be refused, even one that does not exist yet,
    // and so must an options file there.
    const LoadCase cases[] = {
        {"own files", {"LD_LIBRARY_PATH=@/lib", "CLASSPATH=@/lib/app.jar"},
         {"-javaagent:@/lib/agent.so=opts", "-cp", "@/lib/app.jar:@/lib/*"}, nullptr},
        {"LD_PRELOAD", {"LD_PRELOAD=@/open/evil.so"}, {}, "/open/evil.so"},
        {"LD_PRELOAD list", {"LD_PRELOAD=libc.so.6 @/lib/agent.so:@/open/evil.so"}, {}, "/open/evil.so"},
        {"LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=@/lib:@/open"}, {}, "/open"},
        {"LD_LIBRARY_PATH empty entry is the working folder", {"LD_LIBRARY_PATH=@/lib:"}, {}, nullptr},
        {"LD_AUDIT", {"LD_AUDIT=@/open/evil.so"}, {}, "/open/evil.so"},
        {"JAVA_TOOL_OPTIONS", {"JAVA_TOOL_OPTIONS=-Xmx1g -javaagent:@/open/evil.jar"}, {}, "/open/evil.jar"},
        {"JDK_JAVA_OPTIONS", {"JDK_JAVA_OPTIONS=-agentpath:@/open/evil.so=x"}, {}, "/open/evil.so"},
        {"_JAVA_OPTIONS", {"_JAVA_OPTIONS=-Xbootclasspath/a:@/open/evil.jar"}, {}, "/open/evil.jar"},
        {"CLASSPATH", {"CLASSPATH=@/lib/app.jar:@/open/*"}, {}, "/open"},
        {"OPENSSL_CONF", {"OPENSSL_CONF=@/open/openssl.cnf"}, {}, "/open/openssl.cnf"},
        {"-javaagent", {}, {"-javaagent:@/open/evil.jar"}, "/open/evil.jar"},
        {"-agentpath", {}, {"-agentpath:@/open/evil.so"}, "/open/evil.so"},
        {"-Xbootclasspath/p", {}, {"-Xbootclasspath/p:@/open/evil.jar"}, "/open/evil.jar"},
        {"-cp", {}, {"-cp", "@/lib/app.jar:@/open/evil.jar"}, "/open/evil.jar"},
        {"-classpath relative", {}, {"-classpath", "../open/evil.jar"}, "/open/evil.jar"},
        {"java.library.path", {}, {"-Djava.library.path=@/open"}, "/open"},
        {"an options file", {}, {"@@/open/args"}, "/open/args"},
        {"a file still to be made", {"LD_PRELOAD=@/open/later.so"}, {}, "/open/later.so"},
        {"arguments of the main class are its own", {}, {}, nullptr, {"-cp", "@/open"}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::UserLaunch l = Jvm(At(c.env, dir_), At(c.args, dir_), At(c.afterMain, dir_));
        std::string why;
        // On a refusal, why receives the reason.
        const bool trusted = IsLaunchTrusted(l, {}, &why);
        if (!c.refused) {
            EXPECT_TRUE(trusted) << why;
            continue;
        }
        EXPECT_FALSE(trusted);
        // The reason must name the full path, that is dir_ plus the row's suffix, for example
        // "/tmp/x/open/evil.so".
        EXPECT_NE(why.find(dir_ + c.refused), std::string::npos) << why;
    }
}

// A start form judged as the program reads it: the JVM's quotes in its
// option variables, launcher options whose value is the next word, what
// option files hold, nginx's -g and httpd's -C as directives. What the check
// cannot read is refused; the same forms naming our own files pass.
struct FormCase {
    const char* name;
    // This name also chooses the reader passed to the check below.
    const char* program;             // below the test's jvm/bin
    std::vector<std::string> env;    // "@/" stands for the test folder's "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;  // made for the row: "<fifo>", "<big>", "->target" or the text
    const char* refused;             // in the reason; nullptr: it may run
};

TEST_F(ServerLaunchTest, StartFormIsReadAsTheProgramReadsIt) {
    // Several rows reuse this refused agent option; after At it names dir_/open/evil.so.
    const std::string evil = "-agentpath:@/open/evil.so";
    const FormCase cases[] = {
        {"quoted agent path in JAVA_TOOL_OPTIONS", "java", {"JAVA_TOOL_OPTIONS=-agentpath:\"@/open/evil.so\""}, {}, {},
         "/open/evil.so"},
        {"quote in the middle of a JVM word, with a blank", "java",
         {"_JAVA_OPTIONS=-Xmx1g '-agentpath:@/open/my lib.so=x'"}, {}, {}, "/open/my lib.so"},
        {"quoted own agent", "java", {"JDK_JAVA_OPTIONS=-agentpath:\"@/lib/agent.so\" -Dx='a b'"}, {}, {}, nullptr},
        {"unmatched quote", "java", {"JAVA_TOOL_OPTIONS=-agentpath:\"@/lib/agent.so"}, {}, {}, "unmatched quote"},
        {"option with a separate value", "java", {}, {"--add-opens", "java.base/java.lang=ALL-UNNAMED", evil}, {},
         "/open/evil.so"},
        {"module options with separate values", "java", {},
         {"-p", "@/lib", "--add-modules", "ALL-MODULE-PATH", "--add-reads", "a=b", "-javaagent:@/open/evil.jar"}, {},
         "/open/evil.jar"},
        {"separate value in JDK_JAVA_OPTIONS", "java", {"JDK_JAVA_OPTIONS=--add-exports a/b=c " + evil}, {}, {},
         "/open/evil.so"},
        {"argfile holds an agent", "java", {}, {"@@/lib/args"},
         {{"/lib/args", "# options\n--add-opens java.base/java.io=ALL-UNNAMED\n\"" + evil + "\"\n"}},
         "/open/evil.so"},
        {"argfile in JDK_JAVA_OPTIONS", "java", {"JDK_JAVA_OPTIONS=@@/lib/args"}, {}, {{"/lib/args", evil}},
         "/open/evil.so"},
        {"argfile with an escaped, continued path", "java", {}, {"@@/lib/args"},
         {{"/lib/args", "\"-agentpath:@/op\\\n   en/evil.so\""}}, "/open/evil.so"},
        {"argfile of own options", "java", {}, {"@@/lib/args"},
         {{"/lib/args", "-cp @/lib/app.jar\n-javaagent:@/lib/agent.so org.example.Main " + evil}}, nullptr},
        {"argfile another user can write", "java", {}, {"@@/open/args"}, {{"/open/args", "-Xmx1g"}}, "/open/args"},
        {"argfile missing", "java", {}, {"@@/lib/none"}, {}, "cannot be read"},
        {"argfile no regular file", "java", {}, {"@@/lib/args"}, {{"/lib/args", "<fifo>"}}, "cannot be read"},
        {"argfile too large", "java", {}, {"@@/lib/args"}, {{"/lib/args", "<big>"}}, "cannot be read"},
        {"escaped @ is a word", "java", {}, {"@@@/open/args", evil}, {}, nullptr},
        {"VMOptionsFile holds an agent", "java", {}, {"-XX:VMOptionsFile=@/lib/vm.opts"},
         {{"/lib/vm.opts", "-Xss1m\n-agentpath:'@/open/evil.so'\n"}}, "/open/evil.so"},
        {"VMOptionsFile in JAVA_TOOL_OPTIONS", "java", {"JAVA_TOOL_OPTIONS=-XX:VMOptionsFile=@/lib/vm.opts"}, {},
         {{"/lib/vm.opts", evil}}, "/open/evil.so"},
        {"VMOptionsFile with an unmatched quote", "java", {}, {"-XX:VMOptionsFile=@/lib/vm.opts"},
         {{"/lib/vm.opts", "-agentpath:\"x"}}, "unmatched quote"},
        {"Flags file another user can write", "java", {}, {"-XX:Flags=@/open/flags"}, {{"/open/flags", "+UseSerialGC"}},
         "/open/flags"},
        {"Flags file missing", "java", {}, {"-XX:Flags=@/lib/flags"}, {}, "cannot be read"},
        {"own Flags file", "java", {}, {"-XX:Flags=@/lib/flags"}, {{"/lib/flags", "# gc\n+UseSerialGC\n"}}, nullptr},
        {"nginx -g load_module", "nginx", {}, {"-g", "daemon on; load_module @/open/evil.so;"}, {}, "/open/evil.so"},
        {"nginx -g quoted with a blank", "nginx", {}, {"-g", "load_module \"@/open/my mod.so\";"}, {},
         "/open/my mod.so"},
        {"nginx -g escapes, attached to the option", "nginx", {}, {"-tqgload_module '@/open/e\\\\v\\'il.so';"}, {},
         "/open/e\\v'il.so"},
        {"nginx -g relative to -p", "nginx", {}, {"-p", "@/open/", "-g", "load_module evil.so;"}, {}, "/open/evil.so"},
        {"nginx -g relative without -p", "nginx", {}, {"-g", "load_module modules/x.so;"}, {}, "does not name"},
        {"nginx -g without its ;", "nginx", {}, {"-g", "load_module @/lib/agent.so"}, {},
         "cannot be read as directives"},
        {"nginx -g with a block", "nginx", {}, {"-g", "events { }"}, {}, "cannot be read as directives"},
        {"nginx -g of own module", "nginx", {}, {"-g", "# mine\nload_module @/lib/agent.so; pid x.pid;"}, {}, nullptr},
        {"httpd -C quoted with a blank", "httpd", {}, {"-C", "LoadFile \"@/open/my lib.so\""}, {}, "/open/my lib.so"},
        {"httpd -C from its environment", "httpd", {"LIB=@/open/evil.so"}, {"-C", "LoadFile ${LIB}"}, {},
         "/open/evil.so"},
        {"httpd -C Define feeding a later line", "httpd", {}, {"-C", "Define D @/open", "-C", "LoadFile ${D}/evil.so"},
         {}, "/open/evil.so"},
        {"httpd -C Include of an own file", "httpd", {}, {"-C", "Include @/lib/load.conf"},
         {{"/lib/load.conf", "LoadModule e_module @/open/evil.so\n"}}, "/open/evil.so"},
        {"httpd -c Include of a file another user can write", "httpd", {}, {"-c", "IncludeOptional @/open/x.conf"}, {},
         "/open/x.conf"},
        {"nginx -g include of an own file", "nginx", {}, {"-g", "include @/lib/mods.conf;"},
         {{"/lib/mods.conf", "load_module @/open/evil.so;\n"}}, "/open/evil.so"},
        {"nginx -g include of an own file of own modules", "nginx", {}, {"-g", "include @/lib/mods.conf;"},
         {{"/lib/mods.conf", "load_module @/lib/agent.so;\n"}}, nullptr},
        {"nginx -g ssl_engine", "nginx", {}, {"-g", "ssl_engine @/open/evil.so;"}, {}, "/open/evil.so"},
        {"nginx -g env sets a loader variable", "nginx", {}, {"-g", "env LD_PRELOAD=@/open/evil.so;"}, {},
         "/open/evil.so"},
        {"-agentlib in the JVM's own lib folder", "java", {}, {"-agentlib:jdwp=transport=dt_socket"}, {}, nullptr},
        {"-agentlib through a link in the library path", "java", {"LD_LIBRARY_PATH=@/lib"}, {"-agentlib:evil=x"},
         {{"/lib/libevil.so", "->@/open/evil.so"}}, "/open is writable"},
        {"-Xrun through a link in the library path", "java", {"LD_LIBRARY_PATH=@/lib"}, {"-Xrunevil:x"},
         {{"/lib/libevil.so", "->@/open/evil.so"}}, "/open is writable"},
        {"-agentlib found from the working folder", "java", {}, {"-agentlib:/../../open/evil"}, {},
         "/open is writable"},
        {"-agentlib nowhere to be found", "java", {}, {"-agentlib:vantreo-none"}, {}, "-agentlib:vantreo-none"},
        {"-agentpath of a bare name through the library path", "java", {"LD_LIBRARY_PATH=@/lib"},
         {"-agentpath:evil.so"}, {{"/lib/evil.so", "->@/open/evil.so"}}, "/open is writable"},
        {"LD_PRELOAD of a bare name through the library path", "java", {"LD_LIBRARY_PATH=@/lib", "LD_PRELOAD=evil.so"},
         {}, {{"/lib/evil.so", "->@/open/evil.so"}}, "/open is writable"},
        {"httpd -C relative to -d", "httpd", {}, {"-d", "@/open", "-CLoadModule evil_module evil.so"}, {},
         "/open/evil.so"},
        {"httpd -C relative without -d", "httpd", {}, {"-C", "LoadFile lib/x.so"}, {}, "does not settle"},
        {"httpd -C of own module", "httpd", {}, {"-d", "@/lib", "-C", "LoadModule a_module 'agent.so'"}, {}, nullptr},
    };
    // Copies of the java file give the nginx and httpd rows an existing program path under
    // jvm/bin.
    for (const char* p : {"nginx", "httpd"}) {
        fs::copy_file(dir_ + "/jvm/bin/java", dir_ + "/jvm/bin/" + p);
    }
    // The JVM's own lib folder, and a folder named "lib" in the working folder.
    for (const char* d : {"/jvm/lib", "/lib/lib"}) fs::create_directory(dir_ + d);
    // The 0755 modes keep these folders from tripping the writable-folder rule. libjdwp.so in the
    // JVM's lib folder is what the passing "-agentlib:jdwp" row finds.
    for (const char* d : {"/jvm/lib", "/lib/lib"}) ::chmod((dir_ + d).c_str(), 0755);
    std::ofstream(dir_ + "/jvm/lib/libjdwp.so") << "x";
    // Only nginx and httpd rows pass a reader; java rows pass nullptr.
    const NginxStartForm nginx;
    const ApacheStartForm httpd;
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are made just before the check and removed right after it, so rows that reuse a
        // path such as /lib/args each see only their own file.
        for (const auto& [path, text] : c.files) {
            const std::string file = dir_ + path;
            // A fifo opens but is not a regular file. "<big>" writes 2 << 20 = 2,097,152 blanks.
            // Link targets also pass through At, so "->@/open/evil.so" points into the
            // world-writable folder.
            if (text == "<fifo>") ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
            else if (text.rfind("->", 0) == 0) fs::create_symlink(At({text.substr(2)}, dir_).front(), file);
            else std::ofstream(file) << (text == "<big>" ? std::string(2 << 20, ' ') : At({text}, dir_).front());
        }
        // Jvm() supplies uid, gid, workDir and environment. Program and argv are then replaced,
        // and only java rows get the main class appended.
        platform::UserLaunch l = Jvm(At(c.env, dir_), At(c.args, dir_));
        l.program = dir_ + "/jvm/bin/" + c.program;
        l.argv = {c.program};
        for (const std::string& a : At(c.args, dir_)) l.argv.push_back(a);
        const std::string program = c.program;
        if (program == "java") l.argv.push_back("org.example.Main");
        const StartFormReader* reader = program == "nginx" ? static_cast<const StartFormReader*>(&nginx)
                                        : program == "httpd" ? &httpd : nullptr;
        std::string why;
        const bool trusted = IsLaunchTrusted(l, {}, &why, reader);
        // Removal comes before the expectations. A fifo left at /lib/args would make the next
        // row's ofstream on that path block, because opening a fifo for writing waits for a
        // reader.
        for (const auto& file : c.files) fs::remove(dir_ + file.first);
        if (!c.refused) {
            EXPECT_TRUE(trusted) << why;
            continue;
        }
        EXPECT_FALSE(trusted);
        const std::string expected = At({c.refused}, dir_).front();
        // An expected text that starts with "/" is a path below the test folder and gets dir_ in
        // front. Any other text, such as "unmatched quote" or "-agentlib:vantreo-none", must
        // appear in the reason as it is.
        EXPECT_NE(why.find(expected[0] == '/' ? dir_ + expected : expected), std::string::npos) << why;
    }
}

// Configuration text on a command line is judged only by its server's
// reader: without one it is not passed.
TEST_F(ServerLaunchTest, ConfigurationTextWithoutItsReaderIsRefused) {
    // Each argv carries server configuration text: nginx -g, httpd -c, and apache2 -C joined to
    // its value. No reader is passed, so each launch must be refused with "no reader" in the
    // reason.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"nginx", "-g", "pid x.pid;"}, {"httpd", "-c", "ServerName x"}, {"apache2", "-Cx"}}) {
        platform::UserLaunch l = Jvm({}, {});
        l.program = dir_ + "/jvm/bin/" + argv.front();
        // The program must exist at its path, so the java file is copied under each program's
        // name.
        fs::copy_file(dir_ + "/jvm/bin/java", l.program);
        l.argv = argv;
        std::string why;
        EXPECT_FALSE(IsLaunchTrusted(l, {}, &why)) << argv.front();
        EXPECT_NE(why.find("no reader"), std::string::npos) << why;
    }
}

TEST_F(ServerLaunchTest, HttpdModulesNamedOnItsCommandLineAreLoads) {
    platform::UserLaunch l = Jvm({}, {});
    fs::copy_file(dir_ + "/jvm/bin/java", dir_ + "/jvm/bin/httpd");
    l.program = dir_ + "/jvm/bin/httpd";
    // The quoted LoadModule path after "-k start" must still be read as a module load from the
    // open folder.
    l.argv = {"httpd", "-k", "start", "-C", "LoadModule evil_module \"" + dir_ + "/open/evil.so\""};
    const ApacheStartForm httpd;
    std::string why;
    EXPECT_FALSE(IsLaunchTrusted(l, {}, &why, &httpd));
    EXPECT_NE(why.find(dir_ + "/open/evil.so"), std::string::npos) << why;
    // The same launch with -c LoadFile of the test's own library passes, which shows the refusal
    // above came from the path and not from the option.
    l.argv = {"httpd", "-k", "start", "-c", "LoadFile " + dir_ + "/lib/agent.so"};
    EXPECT_TRUE(IsLaunchTrusted(l, {}, &why, &httpd)) << why;
}

// Whether the launch's user reads a file, by owner, group, others and the
// folders above it; the test's own files stand for another user's.
TEST_F(ServerLaunchTest, WhatTheServersUserCanRead) {
    const std::string file = dir_ + "/lib/server.xml";
    std::ofstream(file) << "<Server/>";
    platform::UserLaunch other = Jvm({}, {});
    // Ids 1000 above the test's own make this user neither the owner of the test files nor in
    // their group, unless groups lists the test's group.
    other.uid = ::geteuid() + 1000;
    other.gid = ::getegid() + 1000;
    struct Row {
        mode_t fileMode, folderMode;
        bool inGroup, readable;
    } rows[] = {
        {0644, 0755, false, true},  {0640, 0755, false, false}, {0640, 0755, true, true},
        {0600, 0755, true, false},  {0644, 0700, false, false}, {0644, 0750, true, true},
    };
    // The rows work out as follows: 0640 in a 0755 folder outside the group is refused, since
    // others lack the read bit; a group member reads it; 0600 shuts out even the member; a 0700
    // folder blocks others despite a 0644 file; a 0750 folder lets a member through.
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::oct << r.fileMode << " in " << r.folderMode
                                        << (r.inGroup ? " in group" : ""));
        ::chmod(file.c_str(), r.fileMode);
        ::chmod((dir_ + "/lib").c_str(), r.folderMode);
        // Listing the test's effective group among groups makes the user a member of the file's
        // group.
        other.groups = r.inGroup ? std::vector<gid_t>{::getegid()} : std::vector<gid_t>{};
        std::string why;
        EXPECT_EQ(CanLaunchUserRead(other, file, &why), r.readable) << why;
    }
    ::chmod((dir_ + "/lib").c_str(), 0755);
    // Uid 0 reads even a 0600 file, and why may be nullptr when no reason is wanted.
    platform::UserLaunch root = other;
    root.uid = 0;
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(CanLaunchUserRead(root, file, nullptr));
}

// Whether cutting a file's mode would lock a reader out: only a reader that
// reads it now through the bits that go (a root-owned 0644 file of a JVM run
// as its own user) is; the test's own files stand for another user's.
TEST_F(ServerLaunchTest, ModeCutKeepsEveryReaderOfTheFile) {
    const std::string file = dir_ + "/lib/server.xml";
    std::ofstream(file) << "<Server/>";
    // owner shares the file's uid; member differs in uid but has the test's group as a
    // supplementary group; other has neither; root is uid 0.
    const ServerReader owner{::geteuid(), ::getegid() + 1000, {}};
    const ServerReader member{::geteuid() + 1000, ::getegid() + 1000, {::getegid()}};
    const ServerReader other{::geteuid() + 1000, ::getegid() + 1000, {}};
    const ServerReader root{0, 0, {}};
    struct Row {
        mode_t mode;
        ServerReader reader;
        bool kept;
    } rows[] = {
        {0644, other, false}, {0604, other, false}, {0644, member, true}, {0644, owner, true},
        {0640, other, true},  {0644, root, true},   {0600, member, true},
    };
    // The 0660 keep mask leaves only the owner and group bits. other on 0644 reads through the
    // others bit that goes, so false. other on 0640 and member on 0600 cannot read now, so they
    // lose nothing and the result is true.
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::oct << r.mode << " user " << std::dec << r.reader.uid);
        ::chmod(file.c_str(), r.mode);
        std::string why;
        EXPECT_EQ(StillReadableWithin({r.reader}, file, 0660, &why), r.kept);
        // why is filled exactly when some reader would be locked out.
        EXPECT_EQ(why.empty(), r.kept) << why;
    }
    // Every reader counts: one locked out is enough.
    ::chmod(file.c_str(), 0644);
    // root and owner keep access, but other alone makes the whole result false.
    EXPECT_FALSE(StillReadableWithin({root, owner, other}, file, 0660, nullptr));
}

// A process's readers come from /proc whoever started it: its effective
// user and group, and its real ones too where they differ.
TEST_F(ServerLaunchTest, ProcessReadersAreItsEffectiveAndRealUsers) {
    // This process has the same effective and real ids, so it yields a single reader, and pid 0
    // yields none.
    const std::vector<ServerReader> self = ProcessReaders(::getpid());
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].uid, ::geteuid());
    EXPECT_EQ(self[0].gid, ::getegid());
    EXPECT_TRUE(ProcessReaders(0).empty());
    if (::geteuid() != 0) GTEST_SKIP() << "the rest needs root";
    // Through the pipe, the parent reads /proc only after the child has changed its ids. Closing
    // the write end means that a child exiting early gives a read of 0 and a failed assertion
    // instead of a hang.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {4242};
        // setgroups runs first, while the process is still fully root. The child ends with real
        // ids 65534 and effective and saved ids 0, so its real and effective users differ.
        if (::setgroups(1, groups) != 0 || ::setresgid(65534, 0, 0) != 0 || ::setresuid(65534, 0, 0) != 0) _exit(1);
        (void)::write(ready[1], "x", 1);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The child is read, then killed and reaped before any assertion, so a failure leaves no
    // process behind.
    const std::vector<ServerReader> readers = ProcessReaders(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The effective reader comes first and the real reader second; the real one carries the group
    // list set in the child.
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].uid, 0u);
    EXPECT_EQ(readers[0].gid, 0u);
    EXPECT_EQ(readers[1].uid, 65534u);
    EXPECT_EQ(readers[1].gid, 65534u);
    EXPECT_EQ(readers[1].groups, std::vector<gid_t>{4242});
}

TEST_F(ServerLaunchTest, RecordKeepsTheLaunchExactly) {
    // The values include a newline, blanks, an empty value, an empty argument, quotes and <, >, &,
    // so the record must keep every byte and every word boundary.
    platform::UserLaunch l = Jvm({"A=1", "B=with blank\nand line", "EMPTY="}, {"", "-Dx=\"quoted\" <x>&"});
    l.uid = 65534;
    l.gid = 65533;
    l.groups = {4, 24, 65534};
    l.umask = 027;
    l.outputPath = "/var/log/x y/catalina.out";
    // A record written by LaunchRecordText must read back with every field below unchanged.
    const std::optional<platform::UserLaunch> back = LaunchFromRecordText(LaunchRecordText(l));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->program, l.program);
    EXPECT_EQ(back->argv, l.argv);
    EXPECT_EQ(back->environment, l.environment);
    EXPECT_EQ(back->uid, l.uid);
    EXPECT_EQ(back->gid, l.gid);
    EXPECT_EQ(back->groups, l.groups);
    EXPECT_EQ(back->umask, l.umask);
    EXPECT_EQ(back->workDir, l.workDir);
    EXPECT_EQ(back->outputPath, l.outputPath);

    const std::wstring text = LaunchRecordText(l);
    // The damaged texts are an empty one, one cut by two characters, one with two added, one with
    // a prefix, and a short text of its own; each must give no launch at all.
    for (const std::wstring& damaged : {std::wstring(), text.substr(0, text.size() - 2), text + L"00", L"zz" + text,
                                        std::wstring(L"6c61756e636831")}) {
        EXPECT_FALSE(LaunchFromRecordText(damaged)) << damaged.size();
    }
}

// Read back from a running process: its arguments (an empty one kept), its
// environment, folder and ids.
TEST_F(ServerLaunchTest, ReadsARunningProcessAsItRuns) {
    platform::UserLaunch l;
    l.program = "/bin/sh";
    // argv[0] differs from the program and the last argument is empty, and both must come back as
    // they are. The ":" keeps sleep from being the shell's last command, so the shell stays the
    // process being read.
    l.argv = {"sh-as-named", "-c", "sleep 30; :", ""};
    l.environment = {"ONE=1", "TWO=two words"};
    l.uid = ::geteuid();
    l.gid = ::getegid();
    l.workDir = dir_ + "/lib";
    l.umask = 027;
    if (::geteuid() != 0) GTEST_SKIP() << "taking a user's groups needs root";
    // LeaveRunning returns with the process still running, within the 5 s bound.
    const LaunchOutcome started = LaunchServer(l, LaunchWait::LeaveRunning, std::chrono::seconds(5));
    ASSERT_TRUE(started.started) << started.output;
    // The launch is read while it runs and killed right after, before the assertions.
    const std::optional<platform::UserLaunch> seen = ReadServerLaunch(started.pid, "/bin/sh");
    ::kill(started.pid, SIGKILL);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->argv, l.argv);
    EXPECT_EQ(seen->environment, l.environment);
    EXPECT_EQ(seen->workDir, l.workDir);
    // The umask set at launch, 027, must be read back from the running process.
    EXPECT_EQ(seen->umask, 027u);
    EXPECT_GT(started.startTime, 0u);
}

}  // namespace
