// When the main window may close: the whole table of configurator step,
// undo running, deferred answer in and deployment running.
#include <gtest/gtest.h>

#include "app/CloseRule.h"

TEST(CloseRule, DecisionTable) {
    using V = CloseVerdict;
    const struct {
        int step;
        bool restoring;
        bool answered;
        bool executing;
        CloseVerdict expected;
    } rows[] = {
        {0, false, true, false, V::Allow},  // nothing runs
        {0, false, true, true, V::Allow},   // reading input, nothing changed yet
        {1, false, true, true, V::RefuseProcessing},
        {3, false, true, true, V::RefuseProcessing},
        {4, false, true, true, V::RefuseProcessing},
        {4, true, true, true, V::RefuseProcessing},  // the deployment's prompt wins
        {5, false, true, true, V::RefuseProcessing},  // server configured, record not yet written
        {5, false, true, false, V::Allow},             // the run has ended
        {0, true, true, false, V::RefuseRestoring},
        {2, true, false, true, V::RefuseRestoring},
        {2, false, false, true, V::WaitForDeferredAnswer},
        {2, false, true, true, V::Allow},  // between status requests: resumes at the next start
        {0, false, false, false, V::Allow},  // the answer counts only in step 2
        {1, false, false, true, V::RefuseProcessing},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DecideClose(r.step, r.restoring, r.answered, r.executing), r.expected)
            << "step " << r.step << " restoring " << r.restoring << " answered " << r.answered << " executing "
            << r.executing;
}
