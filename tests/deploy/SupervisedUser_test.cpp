// The user a supervisor starts a server as, read from a runit run script
// and from a systemd unit's properties; where that cannot be told for sure,
// nothing.
#include "deploy/SupervisedUser.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <optional>
#include <string>

namespace {

// One row's expectation: when known is false the row expects no user at all, and uid and gid stay
// unchecked because the loop continues once has_value matches.
struct Expected {
    bool known;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The chpst -u user in a run script decides the result: name:group takes both ids, a bare name
// takes that user's login group, and :uid:gid is taken as numbers. A script with no chpst call
// keeps runsv's ids, even if a comment mentions one. Anything else gives nothing.
TEST(SupervisedUser, RunScriptsUser) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    // Expected ids come from this system's user and group database, so the test is skipped rather
    // than failed where these names are missing.
    if (!nobody || !nogroup) GTEST_SKIP() << "needs the user nobody and the group nogroup";
    const uid_t n = nobody->pw_uid;
    const gid_t ng = nogroup->gr_gid;
    // The runsv's own user stands for a script that changes no user.
    constexpr uid_t kRunsv = 4321;
    constexpr gid_t kRunsvGroup = 4322;
    struct Row {
        const char* script;
        Expected expected;
    } rows[] = {
        {"#!/bin/sh\nexec 2>&1\nexec chpst -u nobody:nogroup /usr/bin/env -i A=1 /srv/tomcat/bin/catalina.sh run\n",
         {true, n, ng}},
        {"#!/bin/sh\nexec chpst -unobody java -jar x.jar\n", {true, n, nobody->pw_gid}},
        {"#!/bin/sh\nexec /usr/bin/chpst -e /etc/env -u :65534:65534 java\n", {true, 65534, 65534}},
        {"#!/bin/sh\n# once ran with chpst -u nobody\nexec /srv/tomcat/bin/catalina.sh run\n",
         {true, kRunsv, kRunsvGroup}},
        // Any other way of changing the user, or a user that is not there.
        {"#!/bin/sh\nexec su -s /bin/sh nobody -c '/srv/tomcat/bin/catalina.sh run'\n", {false}},
        {"#!/bin/sh\nexec setpriv --reuid=nobody /srv/tomcat/bin/catalina.sh run\n", {false}},
        {"#!/bin/sh\nexec chpst -U nobody /srv/tomcat/bin/catalina.sh run\n", {false}},
        {"#!/bin/sh\nexec chpst -u no-such-user-here java\n", {false}},
        {"#!/bin/sh\nexec chpst -u :65534 java\n", {false}},
    };
    // SCOPED_TRACE tags each failure with its script, and the ASSERT stops the row before an empty
    // optional is dereferenced.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.script);
        const std::optional<ServerReader> user = RunScriptUser(r.script, kRunsv, kRunsvGroup);
        ASSERT_EQ(user.has_value(), r.expected.known);
        if (!user) continue;
        EXPECT_EQ(user->uid, r.expected.uid);
        EXPECT_EQ(user->gid, r.expected.gid);
    }
}

// An empty User= means root with group 0, and an empty Group= takes the user's login group.
// DynamicUser=yes or an unknown user gives nothing.
TEST(SupervisedUser, SystemdUnitsUser) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "needs the user nobody";
    struct Row {
        const char* show;
        Expected expected;
    } rows[] = {
        {"User=\nGroup=\nDynamicUser=no\nSupplementaryGroups=\n", {true, 0, 0}},
        {"User=nobody\nGroup=\nDynamicUser=no\nSupplementaryGroups=\n", {true, nobody->pw_uid, nobody->pw_gid}},
        {"User=nobody\nGroup=root\nDynamicUser=no\nSupplementaryGroups=\n", {true, nobody->pw_uid, 0}},
        {"User=65534\nGroup=\nDynamicUser=no\nSupplementaryGroups=\n", {true, 65534, nobody->pw_gid}},
        {"User=tc\nGroup=\nDynamicUser=yes\nSupplementaryGroups=\n", {false}},
        {"User=no-such-user-here\nGroup=\nDynamicUser=no\nSupplementaryGroups=\n", {false}},
    };
    // The checks are the same as in the run-script loop, with systemctl output as input.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.show);
        const std::optional<ServerReader> user = SystemdUnitUser(r.show);
        ASSERT_EQ(user.has_value(), r.expected.known);
        if (!user) continue;
        EXPECT_EQ(user->uid, r.expected.uid);
        EXPECT_EQ(user->gid, r.expected.gid);
    }
}

}  // namespace
