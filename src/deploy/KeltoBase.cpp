#include "deploy/KeltoBase.h"

#include <chrono>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "common/Utf8Conv.h"
#include "common/PathTool.h"
#include "deploy/WrittenFiles.h"
#include "platform/NamedLock.h"

KeltoBase::KeltoBase() {
    run.gatewayUrl = DEFAULT_GATEWAY_URL;
    LogTraceW(L"KeltoBase::KeltoBase");
}

void KeltoBase::UseSettings(const DeploymentSettings& settings) {
    run.runSettings = settings;
    run.gatewayUrl = settings.gatewayUrl;
}

KeltoBase::~KeltoBase() {
    LogTraceW(L"KeltoBase::~KeltoBase");
    certCenter.reset();
}

void KeltoBase::Initialize(const std::wstring& gatewayAddr, int httpPortIn, int httpsPortIn) {
    try {
        LogTraceW(L"KeltoBase::Initialize");
        run.gatewayUrl = gatewayAddr;
        run.httpPort = httpPortIn;
        run.httpsPort = httpsPortIn;
        GetWebServiceInfo();
        // A deployment that was cut short is set right before anything else
        // looks at the server's configuration.
        std::wstring recorded;
        bool running = false;
        if (ReadDeploymentRecord(recorded, running) && running) {
            const std::unique_ptr<platform::NamedLock> lock = TakeDeploymentLock();
            RepairInterruptedRun();
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::GetSitesInfo(SiteAddrList& siteAddrs) {
    try {
        LogTraceW(L"KeltoBase::GetSitesInfo");
        SitesRead read = ReadSites();
        // One listing rule for every server: sorted, without repeats.
        SortUnique(read.siteAddrs);
        RemoveDuplicateSites(read.detectedSites);
        SortUnique(read.certLinesInUse);
        SortUnique(read.httpListenAddrs);
        SortUnique(read.httpsListenAddrs);
        run.mainSite = std::move(read.mainSite);
        run.detectedSites = std::move(read.detectedSites);
        run.certLinesInUse = std::move(read.certLinesInUse);
        run.httpListenAddrs = std::move(read.httpListenAddrs);
        run.httpsListenAddrs = std::move(read.httpsListenAddrs);
        siteAddrs = std::move(read.siteAddrs);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

SitesRead KeltoBase::ReadSites() { return {}; }

void KeltoBase::BindCertToSite(const SiteAddrList& domains, int certTypeIn) {
    try {
        LogTraceW(L"KeltoBase::BindCertToSite");
        if (domains.empty()) FailUndefined(L"KeltoBase::BindCertToSite", L"no domain name was given");

        // Normalised and checked once; every step asks the plan after this.
        run.requestedDomains = run.domainPlan.Plan(domains);
        SetDefaultCertName(run.requestedDomains);
        run.certType = certTypeIn;

        // One deployment or undo at a time on this machine, whichever
        // program runs it; what another one left or changed is seen here.
        const std::unique_ptr<platform::NamedLock> lock = TakeDeploymentLock();
        RepairInterruptedRun();
        RemoveOwnLeftovers();
        SettleUnrecordedRunEntries();
        if (IsConfigChangedSinceRead()) ThrowEx(kTextConfigChanged);
        RefreshServerProcess();
        // The record of the last deployment finds a stopped server for an
        // undo; a deployment needs the running one (it verifies the domain
        // through it and checks what it serves).
        if (!AnyPortListening()) {
            LogErrorW(L"KeltoBase::BindCertToSite, nothing listens on port %d or %d", run.httpPort, run.httpsPort);
            ThrowEx(TEXT_PORT_NOT_LISTENING);
        }
        CheckConfigInForce();

        SetTaskStep(1);
        try {
            GetCertificate();

            SetTaskStep(3);
            LogInfoW(L"complete: get certificate");
            LogInfoW(L"web service root: %s", run.webRoot);

            // The undo record the backup replaces comes back unless the run
            // succeeds.
            KeepRecordBefore();
            try {
                // Written already marked as under way: from the moment it
                // replaces the old record, an interrupted run is put right by
                // the next run or undo.
                BackupWeb();
                LogInfoW(L"complete: backup config");
                MarkDeployment(true);
            } catch (const std::exception&) {
                // Nothing is changed yet: a record left "under way" would
                // only have the next run restart the server for nothing.
                ReturnToRecordBefore();
                throw;
            }

            SetTaskStep(4);
            try {
                ConfigCert();
            } catch (const std::exception&) {
                TakeBackConfig();
                throw;
            }
            CheckWrittenConfig();

            SetTaskStep(5);
            LogInfoW(L"complete: config certificate");

            ApplyConfigOrRollBack();
        } catch (const std::exception&) {
            RemoveWhatFailedRunMade();
            throw;
        }
        RecordRunDone();
        DropRecordBefore();
        // Only now: until the record kept from before is dropped, a kill puts
        // it back, and the sets it names must still be there.
        PruneOldCertSets();
        LogInfoW(L"complete: apply certificate");
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::GetTaskStep(int& step) { step = taskStep.load(); }

std::wstring KeltoBase::GetWebServiceRoot() { return run.webRoot; }

SYSTEMTIME KeltoBase::GetCertExpireTime() { return certNotAfter; }

void KeltoBase::ConfigCert() {
    try {
        LogTraceW(L"KeltoBase::ConfigCert");
        FileChanges changes = PlanConfigEdits();
        if (!changes.Empty()) {
            // A kill before the commit ends leaves its temporaries: recorded
            // first, the next run knows them for ours.
            WrittenFiles record(WideToUtf8(WrittenFilesPath()));
            ConfigCommit commit(ConfigFolders(), std::move(changes));
            commit.NoteTemps(record.TempNotes());
            commit.Commit(commitRename);
        }
        ConfigEditsCommitted();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

FileChanges KeltoBase::PlanConfigEdits() { return {}; }

void KeltoBase::ConfigEditsCommitted() {}

void KeltoBase::ApplyConfig() {
    try {
        LogTraceW(L"KeltoBase::ApplyConfig");
        run.started.reset();
        StopWebService();
        StartWebService();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoBase::StopWebService() {}

void KeltoBase::StartWebService() {}

void KeltoBase::BackupWeb() {}

bool KeltoBase::IsSupportInputSite() { return true; }

void KeltoBase::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested.store(true);
    }
    stopCv.notify_all();
}

bool KeltoBase::WaitUnlessStopped(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested.load(); });
}

void KeltoBase::SetTaskStep(int step) {
    int current = taskStep.load();
    while (current < step && !taskStep.compare_exchange_weak(current, step)) {
    }
}

std::wstring KeltoBase::ProgramDir() { return CPathTool::GetModuleDir(); }

std::wstring KeltoBase::BackupDir() { return ProgramDir() + L"Config/Backup/"; }

std::wstring KeltoBase::BackupXmlPath() { return BackupDir() + L"Backup.xml"; }
