/*
 * The checks run in a fixed order, so a changing step outranks an undo: step 3 while restoring
 * gives RefuseProcessing.
 */
#include "app/CloseRule.h"

CloseVerdict DecideClose(int step, bool restoring, bool deferAnswered, bool executing) {
    if (step == 1 || step == 3 || step == 4 || (step == 5 && executing)) return CloseVerdict::RefuseProcessing;
    if (restoring) return CloseVerdict::RefuseRestoring;
    if (step == 2 && !deferAnswered) return CloseVerdict::WaitForDeferredAnswer;
    return CloseVerdict::Allow;
}
