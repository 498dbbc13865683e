#pragma once
// The self-update of the running program: download the package, check and
// unpack it into the update folder, stop the application's workers, start the
// new copy from the update folder with "/UpdateVersion:" and the new version.
// The caller (the version window) then ends the process; the new copy
// installs itself over the installation (UpdateInstall.h).
//
// The package is checked in full before the workers are stopped, so a refused
// package leaves the application running as it was, with its progress shown.
#include <functional>
#include <string>
#include <vector>

struct SelfUpdateRequest {
    std::wstring packageUrl;        // the update package on the update host
    std::string programDir;         // the running program's folder, ending with "/"
    std::string exeName;            // the running program's file name
    std::wstring runningVersion;    // the package must be newer
    std::string publisherCertPem;   // the pinned publisher certificate
};

struct SelfUpdateHooks {
    std::function<void(int)> progress;             // 20 when the work begins, 100 before the start
    std::function<void()> stopWorkers;             // default: StopWorkersAndWait
    std::function<bool(const std::vector<std::string>&)> start;  // default: start detached
    // Asked before the workers are stopped; true abandons the update (its
    // window was closed), leaving the checked update folder for nothing.
    std::function<bool()> cancelled;
};

enum class SelfUpdateOutcome {
    DownloadFailed,  // the package could not be fetched
    Refused,         // the package failed a check, or the new copy could not be started
    Cancelled,       // abandoned before anything of the application was stopped
    Started,         // the new copy runs; the caller ends the process
};

SelfUpdateOutcome RunSelfUpdate(const SelfUpdateRequest& request, const SelfUpdateHooks& hooks = {});

// The request for this program: package URL from the update host setting,
// the running executable's folder, name and version, the pinned publisher.
SelfUpdateRequest CurrentSelfUpdateRequest();
