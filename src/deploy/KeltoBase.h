#pragma once
// The configurator interface: puts one certificate into one local web server.
// The desktop application and the renewal service drive every web server
// through these virtual operations; the concrete classes add what differs.
//
// Every operation either returns (success) or throws ExceptionEx carrying one
// of the program-wide texts. A configurator lives for one deployment or one
// undo and is destroyed through this interface.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deploy/SiteInfo.h"
#include "common/SystemTime.h"

class CertCenterComm;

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
    virtual void RestoreWeb();
    virtual void GetCertificate();
    virtual std::wstring GetWebServiceRoot();
    virtual SYSTEMTIME GetCertExpireTime();
    virtual void GetWebServiceInfo();
    virtual void MakeUniqueCertName();
    virtual void CheckInputSite(const SiteAddrList& names);
    virtual void AddInputSitesInfo(const SiteAddrList& names);
    virtual void ConfigCert();
    virtual void ApplyConfig();
    virtual void StopWebService();
    virtual void StartWebService();
    virtual void BackupWeb();
    virtual bool IsSupportInputSite();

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
    // The deferred issue outlasted the defer limit setting (%s: its days).
    static constexpr const wchar_t* kTextDeferLimitReached =
        L"the gateway has deferred the issue for %s days; the deployment gives up";

protected:
    // Operations on site lists. Addresses compare without regard to ASCII
    // letter case: host names are case-insensitive.
    static void RemoveDuplicateSites(SiteInfoList& sites);
    // Removes all white space, lower-cases, drops empty names and repeats
    // (the first stays): what a requested domain name means.
    static SiteAddrList NormalizeDomains(const SiteAddrList& names);
    static std::wstring ToggleWww(const std::wstring& name);
    bool IsDetectedSite(const std::wstring& addr) const;
    bool IsDetectedSiteOrTwin(const std::wstring& addr) const;
    bool FindDetectedSite(const std::wstring& addr, SiteInfo& found) const;
    bool FindSameAddrOtherSite(const SiteInfo& site, SiteInfo& found) const;
    bool AnyDomainNotDetected(const SiteAddrList& names) const;
    void CollectUndetectedDomains(SiteAddrList& names) const;
    bool HasSeveralSiteDirs() const;
    // Builds selectedSites from requestedDomains.
    void ConstructSelSiteInfo();
    VerifySiteInfo BuildVerifySite(const SiteInfo& site);

    // Certificate acquisition helpers.
    void CreateCRS(std::string& csr, const std::string& subject, const std::string& passPhrase);
    void SetDefaultCertName(const SiteAddrList& domains);
    void SetWebInfo(const WebInfo& info);
    void SetCertParam(const CertParam& param);
    void LogGetCertificateBeginParam();
    // Takes over the issued certificate, its chain and its expiry.
    void TakeCertificate();

    // Backup of configuration files before they are changed.
    void CopyToBackupDir(BackupFileMap& files);
    void BackupWebConfig(BackupFileMap& files);

    // Raises the progress code; it never goes down.
    void SetTaskStep(int step);
    // Waits up to ms unless a stop is requested; false when stopped.
    bool WaitUnlessStopped(int ms);

    // The running program's folder (ending with "/"): Config/ lives there.
    static std::wstring ProgramDir();
    static std::wstring BackupDir();
    static std::wstring BackupXmlPath();

    struct CertCenterDeleter {
        void operator()(CertCenterComm* p) const;
    };

    // Members, in their fixed order; derived classes use them directly.
    std::unique_ptr<CertCenterComm, CertCenterDeleter> certCenter;
    int stopWaitMs = 10000;
    std::atomic<int> taskStep{0};
    std::wstring gatewayUrl;
    int httpPort = 80;
    int httpsPort = 443;
    bool isService = false;
    std::wstring exePath;
    std::wstring webRoot;  // ends with "/"
    int pid = 0;
    SiteInfo mainSite;
    SiteInfoList detectedSites;
    bool inputSiteMode = false;
    SiteAddrList requestedDomains;
    SiteInfoList selectedSites;
    std::wstring webType;
    std::wstring webVersion = L"0.0.0.0";
    int certType = 0;
    std::wstring keyPassPhrase;
    std::wstring certName;
    SYSTEMTIME certNotAfter{};
    std::string keyPem;           // private key made with the request (PEM)
    const char* certPem = nullptr;  // issued certificate (PEM), owned by certCenter
    int certPemLength = 0;
    const char* chainPem = nullptr;  // issuer chain (PEM), owned by certCenter
    int chainPemLength = 0;
    std::vector<std::string> chainPems;
    std::string defaultPassPhrase;
    SiteAddrList certLinesInUse;
    SiteAddrList httpListenAddrs;
    SiteAddrList httpsListenAddrs;

private:
    std::atomic<bool> stopRequested{false};
    std::mutex stopMutex;
    std::condition_variable stopCv;
};
