#pragma once
// Whether the main window may close while work is under way.
//
// Steps of the running configurator: 0 idle, 1 requesting the certificate,
// 2 issue deferred, 3 certificate obtained, 4 configuring the web server,
// 5 configured (the deployment record and the service restart follow).
enum class CloseVerdict {
    Allow,
    RefuseProcessing,       // a deployment is changing something
    RefuseRestoring,        // an undo runs
    WaitForDeferredAnswer,  // a status request for a deferred issue is in flight
};

// deferAnswered counts only in step 2. Step 5 refuses while the deployment
// still runs: the server has its new configuration but the record that lets
// the service renew it and undo find it is not written yet.
CloseVerdict DecideClose(int step, bool restoring, bool deferAnswered, bool executing);
