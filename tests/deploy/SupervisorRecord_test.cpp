// What ran the server, as the deployment record keeps it: taken back only
// while it is still the one that ran the server, and never a name a command
// line could read as something else.
#include "deploy/SupervisorRecord.h"

#include <gtest/gtest.h>

#include "support/TempRoot.h"

namespace {

// systemd's word on the recorded unit: its last main process must be the
// server's master as recorded, under the unit's own name.
TEST(SupervisorRecord, SystemdUnitOnlyWhileItsLastMainProcessIsTheRecordedOne) {
    const SupervisorText record{L"systemd", L"nginx.service", L"812:4711"};
    struct Case {
        const char* name;
        const char* show;
        bool taken;
    } cases[] = {
        {"same run, now down", "Id=nginx.service\nExecMainPID=812\nExecMainStartTimestampMonotonic=4711\n"
                               "FragmentPath=/lib/systemd/system/nginx.service\n", true},
        {"started again since", "Id=nginx.service\nExecMainPID=901\nExecMainStartTimestampMonotonic=9000\n"
                                "FragmentPath=/lib/systemd/system/nginx.service\n", false},
        {"pid reused by a later run", "Id=nginx.service\nExecMainPID=812\nExecMainStartTimestampMonotonic=9000\n"
                                      "FragmentPath=/lib/systemd/system/nginx.service\n", false},
        {"another unit", "Id=ssh.service\nExecMainPID=812\nExecMainStartTimestampMonotonic=4711\n"
                         "FragmentPath=/lib/systemd/system/ssh.service\n", false},
        {"never ran", "Id=nginx.service\nExecMainPID=0\nExecMainStartTimestampMonotonic=0\n"
                      "FragmentPath=/lib/systemd/system/nginx.service\n", false},
        {"no unit file", "Id=nginx.service\nExecMainPID=812\nExecMainStartTimestampMonotonic=4711\nFragmentPath=\n",
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRecordedSystemdRun(ParseSystemdShow(c.show), record), c.taken) << c.name;
    }
    SupervisorText nameOnly = record;
    nameOnly.identity.clear();
    EXPECT_FALSE(IsRecordedSystemdRun(ParseSystemdShow(cases[0].show), nameOnly));
}

TEST(SupervisorRecord, MalformedRecordsAreNothing) {
    const SupervisorText cases[] = {
        {L"systemd", L"-x.service", L"1:1"},
        {L"systemd", L"a b.service", L"1:1"},
        {L"systemd", L"nginx.service\nId=other.service", L"1:1"},
        {L"systemd", L"nginx", L"1:1"},
        {L"systemd", L"nginx.service", L"1:1"},  // the machine does not run systemd
        {L"runit", L"etc/sv/nginx", L"1:1:00"},          // not absolute
        {L"runit", L"/nonexistent/sv/nginx", L"1:1:00"},  // no runsv runs it
        {L"launchd", L"nginx", L""},
        {L"", L"", L""},
    };
    TempRoot root;
    for (const SupervisorText& c : cases) {
        EXPECT_FALSE(SupervisorFromRecord(c).has_value()) << c.kind << L" " << c.name;
    }
}

}  // namespace
