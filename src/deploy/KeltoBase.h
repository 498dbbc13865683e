#pragma once
// The configurator interface: puts one certificate into one local web server.
// The desktop application and the renewal service drive every web server
// through these virtual operations (deploy/DeploymentRun.h). The run's state
// is private here; a concrete class fills the protected part that differs
// per server, keeps its own state, and reads the run's through Run().
//
// Every operation either returns (success) or throws ExceptionEx carrying one
// of the program-wide texts. A configurator lives for one deployment or one
// undo and is destroyed through this interface.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DeploymentSettings.h"
#include "common/SystemTime.h"
#include "deploy/ConfigCommit.h"
#include "deploy/DomainPlan.h"
#include "deploy/RunState.h"
#include "deploy/SiteInfo.h"

class CertCenterComm;
class CreatedEntries;
class CertFiles;
struct CertFile;
struct DeploymentRecord;
struct IssuedCert;
class CXmlDocument;
namespace platform {
class NamedLock;
}

// Web-server type and version as sent to the gateway.
struct WebInfo {
    std::wstring webType;
    std::wstring webVersion;
};

// What a concrete configurator fixes before the certificate is requested.
struct CertParam {
    std::wstring passPhrase;
    std::wstring certName;
    int certType = 0;
};

// Source path -> path of its copy in the backup folder, ordered by source path.
using BackupFileMap = std::map<std::wstring, std::wstring>;

// What an undo that returns did.
enum class UndoOutcome {
    Undone,         // the saved configuration was put back (and the server restarted on it)
    NothingToUndo,  // the record holds nothing left to put back: nothing was changed or restarted
};

class KeltoBase {
public:
    KeltoBase();
    virtual ~KeltoBase();
    KeltoBase(const KeltoBase&) = delete;
    KeltoBase& operator=(const KeltoBase&) = delete;

    // The virtual operations, in their fixed order.
    virtual void Initialize(const std::wstring& gatewayAddr, int httpPort, int httpsPort);
    virtual void GetSitesInfo(SiteAddrList& siteAddrs);
    virtual void BindCertToSite(const SiteAddrList& domains, int certType);
    virtual void GetTaskStep(int& step);
    virtual UndoOutcome RestoreWeb();
    virtual void GetCertificate();
    virtual std::wstring GetWebServiceRoot();
    virtual SYSTEMTIME GetCertExpireTime();
    virtual void GetWebServiceInfo();
    virtual void MakeUniqueCertName();
    virtual void CheckInputSite(const SiteAddrList& names);
    virtual void ConfigCert();
    virtual void ApplyConfig();
    virtual void StopWebService();
    virtual void StartWebService();
    virtual void BackupWeb();
    virtual bool IsSupportInputSite();

    // The settings this deployment or undo runs with, read once by the
    // program that starts it; given before Initialize. Without them the
    // built-in values apply.
    void UseSettings(const DeploymentSettings& settings);
    const DeploymentSettings& RunSettings() const { return run.runSettings; }
    // Whether a name the user gave or discovery found is a domain name that
    // resolves, answered from this deployment's plan: a name is looked up
    // once for the whole run, whoever asks.
    bool IsValidSiteAddr(const std::wstring& siteAddr) const { return run.domainPlan.IsValidSiteAddr(siteAddr); }

    // The deployment record as it stood when the last backup was taken,
    // while an earlier deployment was in force (it names a certificate):
    // what an undo to that backup serves again. False when the backup was
    // taken before any deployment, or its copy of the record is unreadable.
    static bool RecordAtBackup(DeploymentRecord& record);

    // Asks a running deployment to give up at its next wait (the deferred-issue
    // polling). Safe from any thread; the deployment then fails with
    // kTextTaskStopped.
    void RequestStop();
    bool IsStopRequested() const { return stopRequested.load(); }

    // Base name of the certificate files when no single domain names them.
    static constexpr const wchar_t* kDefaultCertName = L"NorvaneSSLCertificate";
    // Milliseconds between status requests while the gateway defers the issue.
    static constexpr int kDeferWaitMs = 15000;
    // Request cycles started again after the gateway dropped the client key.
    static constexpr int kMaxRequestRestarts = 3;
    static constexpr const wchar_t* kTextTaskStopped = L"task stopped";
    // A configuration file, or the undo record's entry for one, that leads
    // outside the server's folder (%s: its path).
    static constexpr const wchar_t* kTextOutsideTree =
        L"%s leads outside the web server's folder; it is not changed";
    // Another deployment or undo held the machine-wide lock too long.
    static constexpr const wchar_t* kTextDeploymentBusy =
        L"another deployment is running on this machine; try again when it has finished";
    // The configuration on disk is no longer what the sites were read from
    // (another deployment changed it meanwhile).
    static constexpr const wchar_t* kTextConfigChanged =
        L"the web server's configuration changed while this deployment waited; run it again";
    // After the restart, a name is not presented the new certificate on the
    // HTTPS port (%d: the port, %s: the name, %s: what was presented there).
    static constexpr const wchar_t* kTextNotServed =
        L"the web server does not present the new certificate on port %d for %s: %s";
    // The HTTPS port's listener is no process of the server found on the
    // HTTP port (%d: the port, %d: its pid, %s: its user).
    static constexpr const wchar_t* kTextPortHeldByOther = L"port %d is held by another process (pid %d, user %s)";
    // A folder or file the run would write is not safe to write as root
    // (%s: the path, %s: why); refused before anything is written.
    static constexpr const wchar_t* kTextUnsafeWritePath = L"%s cannot be written safely (%s); nothing was changed";
    // The configuration the server runs on already fails the server's own
    // test before this run changed anything (%s: what the test said).
    static constexpr const wchar_t* kTextConfigInForceFails =
        L"the web server's configuration in force already fails its own test, so nothing was changed and no "
        L"certificate was requested: %s";
    // Name of that lock (a named lock of the platform layer).
    static constexpr const char* kDeploymentLockName = "Global\\VantreoDeployment";
    // The deferred issue outlasted the defer limit setting (%s: its days).
    static constexpr const wchar_t* kTextDeferLimitReached =
        L"the gateway has deferred the issue for %s days; the deployment gives up";

protected:
    // ---- What a server's configurator fills, beside the operations above
    // it overrides (GetWebServiceInfo, GetCertificate, BackupWeb, the stop
    // and start, IsSupportInputSite). Its own state stays in its class.

    // The sites its configuration serves on the two ports, for GetSitesInfo.
    virtual SitesRead ReadSites();
    // ConfigCert's edit, planned in memory: the whole new content of every
    // file it changes and the links it makes. The run writes them all or
    // none (deploy/ConfigCommit.h), within ConfigFolders.
    virtual FileChanges PlanConfigEdits();
    // Once they are all in place (files of ours the edit no longer names
    // may go).
    virtual void ConfigEditsCommitted();
    // The server's own test of the configuration on disk (true when it
    // passes or the server has none); output receives what it said.
    virtual bool TestWebConfig(std::wstring& output);
    // Whether the configuration on disk is no longer what the sites were
    // read from.
    virtual bool IsConfigChangedSinceRead();
    // Whether two names are served by one site of the server (one is the
    // other's alias there): a www twin served that way is certified with it.
    virtual bool AreNamesOfOneSite(const std::wstring& a, const std::wstring& b);
    // The folders whose files a backup may save and an undo may put back:
    // the server's folder, and where a server keeps its configuration
    // elsewhere by the administrator's choice, that folder too.
    virtual std::vector<std::wstring> ConfigFolders() const;
    // The folders whose files may name a certificate file of ours (what the
    // server reads its configuration from): ConfigFolders, where a server
    // keeps nothing else there.
    virtual std::vector<std::wstring> CertNamingFolders() const { return ConfigFolders(); }
    // The configuration files the server reads, where some may lie outside
    // ConfigFolders (a file it includes from elsewhere).
    virtual std::vector<std::wstring> ConfigFilesInForce() const { return {}; }
    // How the server's process `pid` runs (deploy/ServerLaunch.h); a server
    // that rewrites its own command line gives it back as it was started.
    virtual std::optional<platform::UserLaunch> ReadLaunchOf(pid_t pid) const;
    // The folder this server's certificate files are written to (ends with
    // "/"); empty for a server that keeps none in files.
    virtual std::wstring CertFolder() const;
    // Files and folders in the server's tree this run writes: the
    // certificate folder, and each configurator adds the files it edits.
    virtual std::vector<std::wstring> ServerWritePaths() const;
    // After an undo restarted the server: whether it serves what was
    // restored (why: what is wrong). The base checks that the server listens
    // again; a configurator that can tell which certificate the restored
    // configuration names checks that the HTTPS port presents it.
    virtual bool ServesRestoredConfig(std::wstring& why);
    // Every selected name (the twin included) presented the issued
    // certificate in a TLS handshake with that name on the HTTPS port, at
    // the address a client would reach; else fails with kTextNotServed.
    virtual void VerifyServedNames();
    static constexpr int kServedHandshakeMs = 5000;  // one handshake
    static constexpr int kServedWaitMs = 30000;      // tries while the server warms up
    static constexpr int kServedRetryMs = 250;

    // ---- What it may ask of the run.

    // What the run knows (deploy/RunState.h). Servers read it here and
    // report what they find through the calls below; none writes it.
    const RunState& Run() const { return run; }
    // Discovery: the server's folder (ending with "/"), and the process that
    // serves the ports, found or started anew.
    void FoundServerRoot(std::wstring root);
    void FoundServerProcess(int pid, std::wstring exePath, bool isService);
    void ServerNowRuns(int pid);
    // A start accepted this server: it is the one that runs now, and the
    // end of the run checks that it stayed up.
    void ServerNowRuns(const StartedServer& started);
    // How the server is started again without a supervisor: as it ran when
    // found, else as the last deployment recorded it ran (the same
    // program); nothing when neither is known.
    std::optional<platform::UserLaunch> LaunchToStart() const;
    // Requested names that no site serves: notes that the run adds sites
    // for them, and fails with TEXT_MULTI_SITE_DIR when the server cannot.
    void RequireInputSitesSupported();
    // A site the edit adds for a requested name; a trial edit takes its
    // additions back to the mark it took first.
    void AddInputSite(const SiteInfo& site);
    // A requested name that a site serves through a wildcard or an
    // expression (no name the site lists): it belongs to that site.
    void AddSiteServingName(const SiteInfo& site);
    struct InputSitesMark {
        std::size_t detected = 0;
        bool inputSiteMode = false;
    };
    InputSitesMark MarkInputSites() const;
    void RollBackInputSites(const InputSitesMark& mark);
    // Certificate files in use beyond those the sites name (a keystore a
    // connector names): a new certificate never takes their names.
    void NoteCertFilesInUse(const SiteAddrList& files);

    // The site rules. Addresses compare without regard to ASCII letter
    // case: host names are case-insensitive.
    static std::wstring ToggleWww(const std::wstring& name);
    bool IsDetectedSite(const std::wstring& addr) const;
    bool IsDetectedSiteOrTwin(const std::wstring& addr) const;
    bool FindDetectedSite(const std::wstring& addr, SiteInfo& found) const;
    bool AnyDomainNotDetected(const SiteAddrList& names) const;
    bool HasSeveralSiteDirs() const;
    // The www twin rule, one for every server: the twin joins name's site
    // as a further name when it is certified with it (both resolve to one
    // address, names without a site may be added, and no site serves the
    // twin apart from name's own), no site serves it yet, and the
    // certificate covers it (CertCoverage.h).
    bool TwinJoinsSiteOf(const std::wstring& name, std::string_view certPem);
    // The name under which a site serves the twin of a name without a site:
    // the twin when a detected site, or one of `added` (names this run gave
    // a site), serves it; empty otherwise.
    std::wstring ServedTwinOf(const std::wstring& name, const SiteAddrList& added = {}) const;
    // Every requested name without a site has a www twin that a site serves
    // at the same address, so it can join that site.
    bool UndetectedAreTwinsOfSites() const;

    // The steps that open every certificate request, in their order: the
    // key's pass phrase (a key kept in a PKCS#12 file is stored under the
    // setting's; a PEM key a server reads at start has none), the selected
    // sites, what the gateway learns of the server, and a name that no
    // certificate file in use has.
    enum class KeyProtection { None, PassPhrase };
    void OpenCertificateRequest(const WebInfo& info, KeyProtection protection);
    // The issued certificate, chain and key for deploy/CertFiles.h.
    IssuedCert Issued() const;
    // Certificate files are recorded as ours (deploy/WrittenFiles.h) before
    // they are written, so that they may go once nothing names them; files
    // a commit writes are recorded with NoteCertFiles before it. Throws
    // naming the record when it cannot be written: then nothing is written.
    // A set that cannot be written whole, or not recorded as made, fails the
    // run, and what of it was made goes with the run (RunCreatedEntries).
    void WriteCertFiles(const CertFiles& files, int levels, pid_t serverPid);
    static void NoteCertFiles(const std::vector<CertFile>& files);
    // Once they are written (by WriteCertFiles or a commit): each file as it
    // was made, while it holds what we wrote, so that it can go later. False
    // (logged; `why` says why) when the record cannot be written.
    static bool NoteCertFilesMade(const std::vector<CertFile>& files, std::wstring* why = nullptr);

    // Backup of configuration files before they are changed.
    void BackupWebConfig(BackupFileMap& files);
    // Loads Backup.xml positioned inside its root. A damaged file fails with
    // a text naming it and what is wrong, or, with startAfresh, is kept as
    // Backup.xml.damaged and replaced by an empty record.
    static void LoadBackupRecord(CXmlDocument& doc, bool startAfresh);
    // What keeps the server from being left down (one deployment or undo at
    // a time on the machine, a record of a deployment under way, repair of
    // an interrupted one, roll-back of a failed start), for a server whose
    // undo is its own:
    std::unique_ptr<platform::NamedLock> TakeDeploymentLock();
    // The record in Backup.xml: the server's program, what supervises it,
    // and whether a deployment is under way (set before the first
    // configuration change, cleared after a checked start). Reading it also
    // takes the recorded supervisor that still runs (Run().recordedSupervisor).
    void MarkDeployment(bool running);
    // The state the record takes once an undo has put its files back and
    // removed their copies.
    static constexpr const wchar_t* kStateUndone = L"undone";
    bool ReadDeploymentRecord(std::wstring& recordedExePath, bool& running);

    // What runs killed or failed left for the domain check in the sites'
    // folders (deploy/VerifyFileRecord.h), for every program that deploys
    // here; called under the deployment lock.
    static void ClearVerifyLeftovers();

    // The record in Backup.xml says a deployment is under way (`running`) or
    // not, and what server it is of; `doc` is positioned inside its root.
    // A backup writes it with its new entries, so that the switch to the new
    // record and the mark are one step.
    void NoteDeploymentState(CXmlDocument& doc, bool running);
    // Entries a run adds to the undo record for what it makes (created
    // entries; a server's own kinds besides), carried from `now` into the
    // record `was` that a failed run puts back, so that the undo still
    // removes what that run made.
    virtual void CarryOverRunEntries(CXmlDocument& now, CXmlDocument& was);
    // A run that does not succeed leaves nothing it made in the server's
    // tree: once the configuration from before is back in force, what the
    // run made (RunCreatedEntries) and that configuration does not name is
    // removed while it is still as made, and forgotten by every record.
    // While the record still waits for the repair (the configuration from
    // before could not be put back), only the certificate set goes. A
    // server that keeps certificates elsewhere (a store) adds its own.
    virtual void RemoveWhatFailedRunMade() noexcept;
    // The part of it in the server's tree, once the files from before are
    // back (whatever the record says): run before the restart that puts
    // the old configuration in force, so that the server starts on the tree
    // exactly as it was (no module of the run loaded, say). Only below
    // folders when given, else below the server's configuration folders.
    void RemoveRunMadeFromTree(std::vector<std::wstring> folders = {}) noexcept;
    // What this run made in the server's tree (folders, certificate files,
    // links, a keystore), for RemoveWhatFailedRunMade; none where a server
    // makes nothing there.
    virtual CreatedEntries* RunCreatedEntries() { return nullptr; }
    // The text of the server's configuration files in force (a file they
    // name stays); nothing when it cannot be read whole.
    virtual std::optional<std::string> ConfigTextInForce() { return std::nullopt; }

    // The running program's folder (ending with "/"): Config/ lives there.
    static std::wstring ProgramDir();
    // Its Config/ folder (ending with "/").
    static std::wstring OwnConfigDir();
    // This program's record of what it writes (deploy/WrittenFiles.h).
    static std::wstring WrittenFilesPath();
    static std::wstring BackupXmlPath();

private:
    // The run's own steps (BindCertToSite, RestoreWeb and what they call):
    // no server calls these.
    static void RemoveDuplicateSites(SiteInfoList& sites);
    bool FindSameAddrOtherSite(const SiteInfo& site, SiteInfo& found) const;
    bool IsTwinCertifiedWith(const std::wstring& name);
    // Builds selectedSites from requestedDomains.
    void ConstructSelSiteInfo();
    VerifySiteInfo BuildVerifySite(const SiteInfo& site);
    // Where the domain check's file goes: every record the server has for a
    // selected name, on the HTTP and the HTTPS port alike, each URL fetched
    // by the gateway once (another folder for a URL gets the file too); and,
    // written but not fetched, every record of a selected name's www twin
    // that is not requested itself, where a redirect among the site's own
    // names may end.
    struct VerifyPlaces {
        SiteInfoList fetched;
        SiteInfoList alsoWritten;
    };
    VerifyPlaces PlanVerifyPlaces() const;
    void CreateCRS(std::string& csr, const std::string& subject, const std::string& passPhrase);
    void SetWebInfo(const WebInfo& info);
    // Raises the progress code; it never goes down.
    void SetTaskStep(int step);
    // Waits up to ms unless a stop is requested; false when stopped.
    bool WaitUnlessStopped(int ms);
    static constexpr int kServedOtherTries = 3;  // handshakes presenting another certificate
    void CollectUndetectedDomains(SiteAddrList& names) const;
    void SetDefaultCertName(const SiteAddrList& domains);
    void SetCertParam(const CertParam& param);
    void LogGetCertificateBeginParam();
    // Takes over the issued certificate, its chain and its expiry.
    void TakeCertificate();
    void CopyToBackupDir(BackupFileMap& files);
    // A file as it was before a restore wrote over it, to be put back when
    // the server does not come back on the restored files.
    struct FileBefore {
        std::wstring path;
        std::string bytes;
        unsigned mode = 0644;
        std::vector<std::wstring> folders;
    };
    // Copies every saved file of Backup.xml back and returns the copies it
    // used; entries refused because they lead outside their folders are
    // listed in refused.
    std::vector<std::wstring> RestoreBackupFiles(std::vector<std::wstring>& refused,
                                                 std::vector<FileBefore>* before = nullptr);
    // Whether the undo record `doc` (positioned inside its root) still holds
    // something an undo would put back or remove: a file entry of a record
    // not yet undone, or an entry a deployment made that is still as made.
    bool RecordHoldsSomethingToUndo(CXmlDocument& doc) const;
    // Writes the files back as they were; false with the reason on a failure.
    bool PutFilesBack(const std::vector<FileBefore>& before, std::wstring& why);
    // The record says no deployment is under way (the server runs on what
    // is on disk).
    void LeaveRecordDone();
    // The record says its files are back; false (logged) when that could
    // not be written, and the copies must then stay.
    bool MarkUndone() noexcept;
    // Under the lock: when a deployment was interrupted, puts the backed-up
    // files back and restarts the server on them.
    void RepairInterruptedRun();
    // Puts the backed-up files back; false with the reason when that failed
    // or an entry was refused.
    bool PutBackupBack(std::wstring& why);
    // The undo record as it stood before this run's backup (Backup.xml and
    // the copies it names), kept beside them until the run has succeeded: a
    // run that fails, is refused or is cut short must leave the undo going
    // back to before the last deployment that succeeded.
    void KeepRecordBefore();
    // Once a failed run's files are back: that record is in force again, with
    // what this run created noted in it, so that the undo still removes it.
    // Problems go to the log only.
    void ReturnToRecordBefore() noexcept;
    // After a success it is no longer needed.
    static void DropRecordBefore() noexcept;
    static std::wstring RecordBeforeDir();
    // The kept record of the program whose backup folder is backupDir.
    static std::wstring RecordBeforeDirOf(const std::wstring& backupDir);
    // The same after a failure before the server was touched: the record is
    // cleared when the files are back; problems go to the log only, so the
    // failure being reported is not replaced.
    void TakeBackConfig();
    // Something listens on the HTTP or the HTTPS port.
    bool AnyPortListening() const;
    // Finds the server's process again (another deployment may have
    // restarted it); pid 0 when nothing of ours listens.
    void RefreshServerProcess();
    // Before the gateway is asked: the server's own test of the
    // configuration it runs on, as it would read it; fails with
    // kTextConfigInForceFails, since a certificate issued for an edit the
    // server would refuse anyway counts against the site's limits for nothing.
    void CheckConfigInForce();
    // After ConfigCert: the server's own check of the written configuration;
    // on refusal the backed-up files are put back before the failure goes on.
    void CheckWrittenConfig();
    // Stops and starts the server; when it does not come back, does not
    // present the new certificate for every name, or does not stay up, the
    // backed-up files are put back and the server is started on them.
    void ApplyConfigOrRollBack();
    // After a checked start: the record says the run is done. When that
    // cannot be written, the record still says the run is under way, and
    // the next run or undo would take the new configuration back: it is
    // taken back now and the run fails saying so, or, where that cannot be
    // done, the failure says that the new certificate is in force and what
    // the next run or undo will do.
    void RecordRunDone();
    // The server the start accepted is still the same process, listening,
    // and has been so for the settle time its start is held to (waiting
    // out what is left of it); throws otherwise.
    void RequireServerStayedUp();
    // After `failure` of a start: puts back what served before (`putBack`,
    // false with the reason when it cannot) and starts the server on it;
    // `done` once it runs on it again. Always throws: the failure and what
    // came of the way back, `what` naming the configuration put back.
    [[noreturn]] void RollBack(const std::wstring& failure, const std::wstring& what,
                               const std::function<bool(std::wstring&)>& putBack, const std::function<void()>& done);
    // Before the gateway is asked: every folder and file this run writes
    // (ServerWritePaths, the verification folders, our own Config folders)
    // stays where it is named, links resolved, and nobody but root, we or
    // the server's own user can change it. Fails with kTextUnsafeWritePath.
    void CheckWritePaths(const SiteInfoList& verifiedSites);
    // Once the run is recorded done and the record kept from before it is
    // dropped: our older certificate sets that no configuration, backup copy
    // or kept record of any program names go (deploy/CertSetPrune.h), and
    // only while the server's own test still passes without them. Never
    // fails the run.
    void PruneOldCertSets() noexcept;
    // Under the lock: the temporary files an interrupted run of this
    // program recorded and left are removed.
    static void RemoveOwnLeftovers() noexcept;
    // Under the lock, once an interrupted run is repaired: what a run of
    // this program made outside the server's tree and no undo record came to
    // name (a store import) is settled.
    virtual void SettleUnrecordedRunEntries() noexcept {}
    // Every backup folder on this machine an undo may restore from: ours,
    // the renewal service's, and those other programs noted (known false
    // when their list cannot be read).
    static std::vector<std::wstring> MachineBackupDirs(bool& known);
    static std::wstring BackupDir();
    struct CertCenterDeleter {
        void operator()(CertCenterComm* p) const;
    };

    // Tests set up a run's state directly (tests/support/KeltoTestAccess.h).
    friend class KeltoTestAccess;

    RunState run;
    // How the edit's files are renamed into place (tests interrupt it).
    platform::StagedFile::RenameAt commitRename;
    std::unique_ptr<CertCenterComm, CertCenterDeleter> certCenter;
    std::atomic<int> taskStep{0};
    SYSTEMTIME certNotAfter{};
    std::atomic<bool> stopRequested{false};
    std::mutex stopMutex;
    std::condition_variable stopCv;
};
