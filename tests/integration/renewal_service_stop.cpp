// The renewal service's stop under systemd, answered by a stand-in
// systemctl: the service is stopped only once systemd's answer shows its
// unit ends the service's own process alone (KillMode=process). A query that
// fails, even once, or an answer that cannot be read tells nothing of the
// unit, which may still end every web server the service started: it is not
// stopped, and the failure says why. A unit systemd does not know is nothing
// to stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "app/RenewalService.h"
#include "platform/ServiceManager.h"
#include "support/SystemctlStandIn.h"
#include "support/TempRoot.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> answers;  // of each "show", the last repeated
    bool stopped;
    const char* says;  // a piece of the failure; empty: none
};

TEST(RenewalServiceStop, StopsOnlyWhereTheUnitIsSeenToEndItsOwnProcessAlone) {
    TempRoot root;
    testsupport::SystemctlStandIn systemctl(root.path() + "standin");
    std::string why;
    ASSERT_TRUE(systemctl.BindForThisProcess(&why)) << why;
    root.Write("run/systemd/system/.keep", "");
    auto manager = platform::OpenServiceManager();
    ASSERT_STREQ(manager->BackendName(), "systemd");

    const Case cases[] = {
        {"query fails once", {"fail", "control-group"}, false, "did not confirm"},
        {"query always fails", {"fail"}, false, "did not confirm"},
        {"answer is garbage", {"garbage", "control-group"}, false, "did not confirm"},
        {"kill mode control-group", {"control-group"}, false, "would end every process"},
        {"kill mode process", {"process"}, true, ""},
        {"unit not known", {"not-found"}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        systemctl.SetAnswers(c.answers);
        std::string failure;
        try {
            StopRenewalServiceAlone(*manager);
        } catch (const std::exception& e) {
            failure = WideToUtf8(GetExceptionText(e));
        }
        EXPECT_EQ(systemctl.StopAsked(), c.stopped) << ::testing::PrintToString(systemctl.Calls());
        if (*c.says) {
            EXPECT_NE(failure.find("not stopped"), std::string::npos) << failure;
            EXPECT_NE(failure.find(c.says), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, "");
        }
    }
}

}  // namespace
