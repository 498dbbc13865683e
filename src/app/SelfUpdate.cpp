/*
 * Runs the self-update in a fixed order: remove an old package, download, check and unpack against
 * the pinned certificate and running version, honour a cancel, stop the workers, then start the
 * unpacked program detached. Hooks replace progress, the worker stop and the start; absent ones
 * fall back to defaults or are skipped. CurrentSelfUpdateRequest fills the request from the
 * running executable.
 */
#include "app/SelfUpdate.h"

#include <unistd.h>

#include "app/AppConstants.h"
#include "app/PublisherCertificate.h"
#include "app/RunningProgram.h"
#include "app/UpdateComm.h"
#include "app/UpdatePackage.h"
#include "app/WorkerState.h"
#include "common/Communicator.h"
#include "common/ExceptionEx.h"
#include "common/PathTool.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "platform/Spawn.h"

SelfUpdateOutcome RunSelfUpdate(const SelfUpdateRequest& request, const SelfUpdateHooks& hooks) {
    LogInfo("RunSelfUpdate, %s", WideToUtf8(request.packageUrl));
    // Calls the hook only when it is set, so a request without hooks reports nothing.
    auto progress = [&](int value) {
        if (hooks.progress) hooks.progress(value);
    };
    progress(20);

    const std::string packagePath = request.programDir + WideToUtf8(kUpdatePackageName);
    const std::string updateDir = request.programDir + WideToUtf8(kUpdateFolderName);
    // Any package left at this path is removed before the download writes there; the result of
    // unlink is ignored.
    unlink(packagePath.c_str());
    try {
        CCommunicator::Download(request.packageUrl, Utf8ToWideLenient(packagePath));
    } catch (const std::exception& e) {
        LogErrorW(L"RunSelfUpdate, %s", GetExceptionText(e));
        return SelfUpdateOutcome::DownloadFailed;
    }

    UnpackRequest unpack{packagePath, updateDir, request.publisherCertPem, request.runningVersion, request.exeName};
    PackageManifest manifest;
    std::string why;
    if (!UnpackUpdatePackage(unpack, manifest, &why)) {
        LogError("RunSelfUpdate, package refused: %s", why);
        return SelfUpdateOutcome::Refused;  // the package file stays for a look
    }
    // Deleted once unpacked; only a refused package stays on disk.
    unlink(packagePath.c_str());

    // The last point where the update can be abandoned with nothing of the application stopped.
    if (hooks.cancelled && hooks.cancelled()) {
        LogInfo("RunSelfUpdate, abandoned");
        return SelfUpdateOutcome::Cancelled;
    }
    if (hooks.stopWorkers) hooks.stopWorkers();
    else StopWorkersAndWait();
    progress(100);

    const std::vector<std::string> argv{updateDir + "/" + request.exeName,
                                        "/UpdateVersion:" + WideToUtf8(manifest.version)};
    const bool started = hooks.start ? hooks.start(argv) : platform::StartDetached(argv, "");
    if (!started) {
        LogError("RunSelfUpdate, cannot start %s", argv[0]);
        return SelfUpdateOutcome::Refused;
    }
    LogInfo("RunSelfUpdate, started %s %s", argv[0], argv[1]);
    return SelfUpdateOutcome::Started;
}

SelfUpdateRequest CurrentSelfUpdateRequest() {
    SelfUpdateRequest request;
    request.packageUrl = UpdatePackageUrl();
    request.programDir = WideToUtf8(CPathTool::GetModuleDir());
    const std::string path = WideToUtf8(CPathTool::GetModulePath());
    // With no '/' in the path, rfind gives npos and npos + 1 wraps to 0, so the whole path becomes
    // the name.
    request.exeName = path.substr(path.rfind('/') + 1);
    request.runningVersion = ReadRunningProgramInfo().version;
    request.publisherCertPem = std::string(PublisherCertificatePem());
    return request;
}
