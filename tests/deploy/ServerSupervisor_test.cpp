// Finding the supervisor of a server from what the system shows: the unit in
// a process's cgroup file, systemctl's answer, runsv's command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include "deploy/ServerSupervisor.h"

namespace {

TEST(ServerSupervisor, UnitInCgroupFile) {
    struct Case {
        const char* text;
        const char* unit;
    } cases[] = {
        {"0::/system.slice/nginx.service\n", "nginx.service"},
        // A unit that delegates sub-groups: the service, not the payload group.
        {"0::/system.slice/tomcat10.service/payload\n", "tomcat10.service"},
        {"0::/system.slice/system-getty.slice/getty@tty1.service\n", "getty@tty1.service"},
        {"0::/system.slice/foo\\x2dbar.service", "foo\\x2dbar.service"},
        // Cgroup v1: the systemd hierarchy names the unit, whichever line it is on.
        {"12:cpuset:/\n1:name=systemd:/system.slice/apache2.service\n0::/\n", "apache2.service"},
        // The unified line wins over a stale v1 one.
        {"1:name=systemd:/system.slice/old.service\n0::/system.slice/new.service\n", "new.service"},
        // Started from a login session or a container: no service.
        {"0::/user.slice/user-0.slice/session-3.scope\n", ""},
        {"0::/\n", ""},
        {"", ""},
        {"garbage without colons\n", ""},
        // Names systemctl would read as an option or that hold a blank are not taken.
        {"0::/system.slice/-x.service\n", ""},
        {"0::/system.slice/a b.service\n", ""},
        {"0::/system.slice/.service\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemdUnitInCgroup(c.text), c.unit) << c.text;
}

TEST(ServerSupervisor, SystemctlShowOutput) {
    SystemdUnitShow s = ParseSystemdShow("MainPID=1234\nId=nginx.service\n");
    EXPECT_EQ(s.mainPid, 1234);
    EXPECT_EQ(s.id, "nginx.service");
    s = ParseSystemdShow("Id=tomcat10.service\r\nMainPID=77\r\n");
    EXPECT_EQ(s.mainPid, 77);
    EXPECT_EQ(s.id, "tomcat10.service");
    // A stopped unit reports 0; anything that is not a number is no pid.
    EXPECT_EQ(ParseSystemdShow("MainPID=0\nId=nginx.service\n").mainPid, 0);
    EXPECT_EQ(ParseSystemdShow("MainPID=12x\nId=nginx.service\n").mainPid, 0);
    EXPECT_EQ(ParseSystemdShow("MainPID=-5\n").mainPid, 0);
    EXPECT_EQ(ParseSystemdShow("MainPID=\n").mainPid, 0);
    EXPECT_EQ(ParseSystemdShow("").id, "");
    EXPECT_EQ(ParseSystemdShow("Id=-evil\n").id, "");
    // The state and the main process's start tell a unit in a restart loop.
    s = ParseSystemdShow("MainPID=9\nActiveState=activating\nExecMainStartTimestampMonotonic=5123\n");
    EXPECT_EQ(s.activeState, "activating");
    EXPECT_EQ(s.mainStarted, "5123");
}

// Whether a unit would start its server again after it died, from systemctl's
// answer: only then must a start be watched for a while.
TEST(ServerSupervisor, UnitRestartPolicyFromSystemctlShow) {
    struct Case {
        const char* show;
        bool restarts;
    } cases[] = {
        // Debian's apache2.service and tomcat10.service.
        {"MainPID=7\nRestart=on-abort\nRestartUSec=100ms\nRestartForceExitStatus=\n", true},
        // Debian's nginx.service names none: systemd's default.
        {"MainPID=7\nRestart=no\nRestartUSec=100ms\nRestartForceExitStatus=\n", false},
        {"MainPID=7\nRestart=always\n", true},
        {"MainPID=7\nRestart=on-failure\n", true},
        {"MainPID=7\nRestart=on-abnormal\n", true},
        {"MainPID=7\nRestart=on-success\n", true},
        {"MainPID=7\nRestart=on-watchdog\r\n", true},
        // Exit codes forced to a restart whatever Restart= says.
        {"Restart=no\nRestartForceExitStatus=1 SIGSEGV\n", true},
        {"Restart=no\nRestartForceExitStatus= \n", false},
        // Not shown (an older systemd): the default.
        {"MainPID=7\nRestartUSec=100ms\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemdRestartsAfterDeath(ParseSystemdShow(c.show)), c.restarts) << c.show;
}

TEST(ServerSupervisor, RunsvCommandLine) {
    EXPECT_TRUE(IsRunsvCommandLine({"runsv", "nginx"}));
    EXPECT_TRUE(IsRunsvCommandLine({"/usr/bin/runsv", "/etc/service/tomcat"}));
    EXPECT_FALSE(IsRunsvCommandLine({"runsvdir", "-P", "/etc/service"}));
    EXPECT_FALSE(IsRunsvCommandLine({"/usr/bin/runsv"}));
    EXPECT_FALSE(IsRunsvCommandLine({"/bin/sh", "runsv"}));
    EXPECT_FALSE(IsRunsvCommandLine({"myrunsv", "x"}));
    EXPECT_FALSE(IsRunsvCommandLine({}));
}

// A process started by hand here (the test itself) has no supervisor we may
// command, and ids that are never servers have none.
TEST(ServerSupervisor, NoneForUnsupervisedOrInvalidPids) {
    EXPECT_FALSE(FindServerSupervisor(0).has_value());
    EXPECT_FALSE(FindServerSupervisor(1).has_value());
    EXPECT_FALSE(FindServerSupervisor(-3).has_value());
}

}  // namespace
