// What ran the server, as the deployment record keeps it: taken back only
// while it still supervises that service, and never a name a command line
// could read as something else.
#include "deploy/SupervisorRecord.h"

#include <gtest/gtest.h>

#include "support/TempRoot.h"

namespace {

TEST(SupervisorRecord, TakenBackOnlyWhileItStillSupervises) {
    struct Case {
        bool systemdRuns;
        const wchar_t* kind;
        const wchar_t* name;
        bool taken;
    } cases[] = {
        {true, L"systemd", L"nginx.service", true},
        {true, L"systemd", L"getty@tty1.service", true},
        {false, L"systemd", L"nginx.service", false},  // the machine no longer runs systemd
        {true, L"systemd", L"-x.service", false},
        {true, L"systemd", L"a b.service", false},
        {true, L"systemd", L"nginx.service\nId=other.service", false},
        {true, L"systemd", L"nginx", false},
        {true, L"runit", L"etc/sv/nginx", false},          // not absolute
        {true, L"runit", L"/nonexistent/sv/nginx", false},  // no runsv runs it
        {true, L"launchd", L"nginx", false},
        {true, L"", L"", false},
    };
    for (const Case& c : cases) {
        TempRoot root;
        if (c.systemdRuns) root.Write("run/systemd/system/.keep", "");
        const std::optional<ServerSupervisor> s = SupervisorFromRecord(SupervisorText{c.kind, c.name});
        EXPECT_EQ(s.has_value(), c.taken) << c.kind << L" " << c.name;
        if (s && c.taken) {
            const SupervisorText back = RecordOfSupervisor(*s);
            EXPECT_EQ(back.kind, c.kind);
            EXPECT_EQ(back.name, c.name);
        }
    }
}

}  // namespace
