// The small machine layers: root, environment file, os-release, code page,
// named locks and systemd unit text.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/CodePage.h"
#include "platform/MachineEnvironment.h"
#include "platform/MachineRoot.h"
#include "platform/NamedLock.h"
#include "platform/OsRelease.h"
#include "platform/SystemProgram.h"
#include "platform/SystemdUnit.h"
#include "support/TempRoot.h"

namespace {

// With VANTREO_ROOT unset, paths resolve under "/". Set to "/tmp/r", MachineRoot gains a trailing
// slash and a leading slash on the argument is not doubled: "/run/lock/x" becomes
// "/tmp/r/run/lock/x".
TEST(MachineRoot, ResolvesUnderTheConfiguredRoot) {
    {
        ScopedEnv unset("VANTREO_ROOT", nullptr);
        EXPECT_EQ(platform::MachinePath("etc/environment"), "/etc/environment");
    }
    ScopedEnv set("VANTREO_ROOT", "/tmp/r");
    EXPECT_EQ(platform::MachineRoot(), "/tmp/r/");
    EXPECT_EQ(platform::MachinePath("/run/lock/x"), "/tmp/r/run/lock/x");
}

TEST(MachineFiles, EnvironmentAndOsReleaseParsing) {
    // One surrounding pair of double or single quotes is stripped, a leading "export" and blanks
    // are dropped, a line without '=' is skipped, an empty value is kept as a key, and only the
    // first '=' splits, so "A=b=c" gives "b=c".
    auto env = platform::ParseEnvironmentFile(
        "# comment\nPATH=\"/usr/bin:/bin\"\n  export JAVA_HOME='/usr/lib/jvm'  \nBROKEN\n=nothing\nEMPTY=\nA=b=c\n");
    EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(env["JAVA_HOME"], "/usr/lib/jvm");
    EXPECT_EQ(env["A"], "b=c");
    EXPECT_EQ(env.count("EMPTY"), 1u);
    EXPECT_EQ(env.count("BROKEN"), 0u);

    // Inside double quotes, backslash escapes are undone, a CR before the newline is dropped,
    // single quotes are stripped, and '#' lines are comments.
    auto os = platform::ParseOsRelease("NAME=\"Debian \\\"GNU\\\"/Linux\"\r\nID=debian\nVERSION='12'\n#X=1\n");
    EXPECT_EQ(os["NAME"], "Debian \"GNU\"/Linux");
    EXPECT_EQ(os["ID"], "debian");
    EXPECT_EQ(os["VERSION"], "12");
    EXPECT_EQ(os.count("#X"), 0u);
}

// zh_CN and zh_SG map to 936, zh_TW and zh_HK to 950, and everything else, bare "zh" included, to
// 1252. A codeset or an "@" modifier does not change the match.
TEST(CodePage, FollowsTheLocale) {
    struct {
        const char* locale;
        unsigned page;
    } cases[] = {{"zh_CN.UTF-8", 936}, {"zh_SG", 936}, {"zh_TW.Big5", 950}, {"zh_HK.UTF-8", 950},
                 {"en_US.UTF-8", 1252}, {"C", 1252}, {"zh", 1252}, {"zh_CN@pinyin", 936}};
    for (auto& c : cases) EXPECT_EQ(platform::CodePageForLocale(c.locale), c.page) << c.locale;

    // LC_CTYPE is unset, so only LC_ALL and LANG take part: LC_ALL overrides LANG while set, and
    // LANG's zh_TW gives 950 once it is gone.
    ScopedEnv lang("LANG", "zh_TW.UTF-8");
    ScopedEnv ctype("LC_CTYPE", nullptr);
    {
        ScopedEnv all("LC_ALL", "zh_CN.UTF-8");
        EXPECT_EQ(platform::GetACP(), 936u) << "LC_ALL wins";
    }
    ScopedEnv all("LC_ALL", nullptr);
    EXPECT_EQ(platform::GetACP(), 950u);
}

// A "Global\" prefix is dropped from the name, which becomes a ".lock" file under run/vantreo in
// the machine root.
TEST(NamedLock, OneHolderAtATime) {
    TempRoot root;
    int error = 0;
    auto first = platform::NamedLock::TryAcquire("Global\\KestraneGui", &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->path(), root.path() + "run/vantreo/KestraneGui.lock");

    // A second acquire while the first object lives fails at once with EWOULDBLOCK instead of
    // waiting.
    EXPECT_FALSE(platform::NamedLock::TryAcquire("Global\\KestraneGui", &error));
    EXPECT_EQ(error, EWOULDBLOCK);
    auto other = platform::NamedLock::TryAcquire("Global\\Kestrane", &error);
    EXPECT_TRUE(other) << "another name is another lock";

    first.reset();
    EXPECT_TRUE(platform::NamedLock::TryAcquire("Global\\KestraneGui", &error)) << "released with its owner";

    // A name that could step out of the folder, is empty after the prefix, holds a slash or holds
    // a blank is refused with EINVAL.
    for (const char* bad : {"Global\\../x", "Global\\", "a/b", "Global\\a b"}) {
        EXPECT_FALSE(platform::NamedLock::TryAcquire(bad, &error)) << bad;
        EXPECT_EQ(error, EINVAL);
    }
}

// PATH points at a planted "sh", but the program found must still be an absolute path outside that
// folder. A name with a slash and an unknown name both give an empty result.
TEST(SystemProgram, SearchPathDecidesNothing) {
    TempRoot root;
    root.Write("bin/sh", "#!/bin/sh\n");
    std::filesystem::permissions(root.path() + "bin/sh", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", (root.path() + "bin").c_str());
    EXPECT_EQ(platform::FindSystemProgram("sh").rfind("/", 0), 0u);
    EXPECT_EQ(platform::FindSystemProgram("sh").find(root.path()), std::string::npos);
    EXPECT_EQ(platform::FindSystemProgram("../bin/sh"), "");
    EXPECT_EQ(platform::FindSystemProgram("no-such-program-here"), "");
}

// Each command word is double-quoted, inner quotes are escaped, '$' becomes "$$" and '%' becomes
// "%%", so none of them is expanded when the unit runs.
TEST(SystemdUnit, CommandWordsAreQuotedAndUnsafeDefinitionsRefused) {
    platform::ServiceDefinition definition{"kestsvc", {"/opt/k/Kestrane", "a b", "say \"hi\" $HOME 50%"}, "",
                                           "Renewal"};
    auto unit = platform::MakeSystemdUnit(definition);
    ASSERT_TRUE(unit);
    EXPECT_NE(unit->find("ExecStart=\"/opt/k/Kestrane\" \"a b\" \"say \\\"hi\\\" $$HOME 50%%\"\n"), std::string::npos)
        << *unit;
    EXPECT_NE(unit->find("Description=Renewal\n"), std::string::npos);

    // Refused: a newline in a word or in the description, a program path that is not absolute, a
    // unit name with "..", and a relative third field.
    auto refused = [](platform::ServiceDefinition d) { return !platform::MakeSystemdUnit(d); };
    EXPECT_TRUE(refused({"kestsvc", {"/bin/x", "line\nExecStartPre=/bin/evil"}, "", ""}));
    EXPECT_TRUE(refused({"kestsvc", {"/bin/x"}, "", "two\nlines"}));
    EXPECT_TRUE(refused({"kestsvc", {"relative"}, "", ""}));
    EXPECT_TRUE(refused({"../kestsvc", {"/bin/x"}, "", ""}));
    EXPECT_TRUE(refused({"kestsvc", {"/bin/x"}, "relative/dir", ""}));
}

}  // namespace
