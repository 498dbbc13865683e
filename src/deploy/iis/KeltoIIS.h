#pragma once
// The configurator of IIS: reads the started sites and their bindings from
// IIS's configuration store, imports the certificate with its key into the
// machine's personal certificate store, gives every selected name an HTTPS
// binding, binds the certificate to IP and port in the HTTP server's SSL
// table, and restarts IIS. No configuration file is edited as text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/HostNameCompare.h"
#include "deploy/KeltoBase.h"
#include "deploy/OwnEntry.h"
#include "platform/AppHostAdmin.h"
#include "platform/CertStoreLayer.h"
#include "platform/HttpSslBindings.h"

// One binding as read from the store.
struct IISBindingRecord {
    std::wstring siteName;
    std::wstring physicalPath;
    std::wstring bindingInformation;
    std::wstring certificateHash;
    std::wstring protocol;
    std::wstring certificateStoreName;
    bool isDsMapperEnabled = false;
};

// One HTTPS binding on the HTTPS port, kept for the undo.
struct IISSiteRecord {
    std::wstring type = L"backupSite";
    std::wstring site;
    std::wstring protocol;
    std::wstring siteAddr;
    std::wstring port;
    std::wstring ipAddr;
    std::wstring certHash;
    std::wstring certStoreName;
    std::uint32_t isDsMapperEnabled = 0;
};

// One change of the SSL table: the entry of ip on port is removed, and when
// certHash is not empty the certificate is bound there instead.
struct IpPortRecord {
    int port = 0;
    std::wstring ip;
    std::wstring certHash;
};

// Orders host names as the same name whatever the case of their ASCII letters.
struct HostNameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return LowerAscii(a) < LowerAscii(b); }
};

class KeltoIIS : public KeltoBase {
public:
    KeltoIIS();
    ~KeltoIIS() override;

    SitesRead ReadSites() override;
    UndoOutcome RestoreWeb() override;
    void GetCertificate() override;
    void GetWebServiceInfo() override;
    void ConfigCert() override;
    void StopWebService() override;
    void StartWebService() override;
    void BackupWeb() override;
    bool IsSupportInputSite() override;

    // Milliseconds iisreset may take to stop or start IIS.
    static constexpr int kIisResetWaitMs = 60000;
    static constexpr const wchar_t* kTextInitFailed = L"IIS Initialize failed";
    // The undo's text for the same failure, as the program has always spelt it.
    static constexpr const wchar_t* kTextInitFailedUndo = L"IIS  Initialize failed";
    // A selected name that no binding of a started site answers (%s: the
    // name, %d: the HTTP and the HTTPS port).
    // The undo record's entry type of a store import ("certHash", digests).
    static constexpr const wchar_t* kImportedCertRecord = L"importedCert";
    static constexpr const wchar_t* kTextNoSiteForName =
        L"no started IIS site has a binding for %s on port %d or %d; nothing was changed";

    const std::wstring& GetCertHash() const { return certHash; }
    const std::wstring& GetAppId() const { return appId; }
    std::int32_t GetLastResult() const { return lastResult; }

protected:
    // A failed run's store import goes along with its created entries into
    // the record put back: the undo takes it out of the store.
    void CarryOverRunEntries(CXmlDocument& now, CXmlDocument& was) override;
    // Then, with the bindings from before in force again, it goes from the
    // store unless a binding uses it.
    void RemoveWhatFailedRunMade() noexcept override;
    std::int32_t InitAppHost();
    std::wstring GetPropertyText(const platform::AppHostElementPtr& element, const char* name);
    bool IsSiteStarted(const platform::AppHostElementPtr& site, std::wstring& siteName);
    std::wstring GetSitePhysicalPath(const platform::AppHostElementPtr& site);
    static void ParseBindingInformation(const std::wstring& text, SiteInfo& site);
    void ParseBingdings(const platform::AppHostElementPtr& site, std::vector<IISBindingRecord>& records,
                        const std::wstring& siteName, const std::wstring& physicalPath);
    void ReadSiteBindings(std::vector<IISBindingRecord>& records);
    bool AddCertificateSiteAddrs(const std::wstring& hash, const std::wstring& siteName, const SiteInfo& binding,
                                 SitesRead& read);

    bool InstallCert(const std::vector<unsigned char>& pfx);
    // The store import, noted before it is made in this program's record of
    // what it writes (the digests its files will have), forgotten once the
    // undo record names it.
    bool NoteStoreImport(const platform::PfxImported& planned);
    void ForgetStoreImport(const std::string& thumbprint);
    // Under the lock: the noted imports no undo record names were cut short
    // (a kill before the record write, a failure): each entry goes from the
    // store while its files are as the import wrote them and nothing binds
    // it; what was never imported, or changed since, is forgotten.
    void SettleStoreImports() noexcept;
    void SettleUnrecordedRunEntries() noexcept override { SettleStoreImports(); }
    // The thumbprints the SSL table (every port) and the bindings of every
    // site name; false when that cannot be read whole.
    bool ThumbprintsInUse(std::vector<std::string>& inUse);
    // Removes the store entries the undone deployment imported and recorded,
    // each only while it is unchanged and no binding uses it any more.
    // `made`: the store files each import made, by thumbprint.
    void RemoveImportedCerts(const std::vector<platform::PfxImported>& imported,
                             const std::map<std::string, std::vector<OwnEntry>>& made);
    // Removes the HTTPS bindings on the HTTPS port of the started sites;
    // with onlyFor not empty, only those whose host name is one of onlyFor.
    void DeleteAllHttpsBindings(const SiteAddrList* onlyFor = nullptr);
    void CreateNewHttpsSite(const std::wstring& siteName, std::wstring ip, const std::wstring& port,
                            const std::wstring& siteAddr);
    // The started site and the IP of the new HTTPS binding of a selected
    // name: the site whose binding names it (or its www twin on the same
    // address), else the site whose binding without host name answers it.
    // A name no binding answers fails with a text naming it.
    struct HttpsBindingPlace {
        std::wstring siteName;
        std::wstring ip;
    };
    HttpsBindingPlace PlaceOfHttpsBinding(const std::wstring& addr);
    // Applies the changes to the SSL table; throws on the first that fails.
    void BindCertToIpPort(const std::vector<IpPortRecord>& requests);
    void Commit();

    std::vector<std::wstring> ConfigFolders() const override;
    bool IsConfigChangedSinceRead() override;
    // IIS keeps its certificate in the store and the PKCS#12 file beside the
    // program; nothing is written into the web server's own tree.
    std::vector<std::wstring> ServerWritePaths() const override { return {}; }

    std::wstring pfxPath;
    std::int32_t lastResult;
    platform::AppHostWritableAdminManagerPtr adminManager;
    platform::AppHostElementPtr sitesSection;
    platform::AppHostElementCollectionPtr sitesCollection;
    std::wstring certHash;
    // What InstallCert put into the store, recorded with the backup.
    platform::PfxImported importedCert;
    // The store files of that import as they were made (certificate first).
    std::vector<OwnEntry> importedFiles;
    // Thumbprints of the store imports a failed run made, carried into the
    // undo record put back.
    std::vector<std::string> failedImports;
    SiteAddrList hostlessIPs;
    std::vector<IISSiteRecord> httpsBindingBackups;
    std::map<std::wstring, std::wstring, HostNameLess> siteNameByAddr;
    std::wstring appId;

private:
    // Every binding GetSitesInfo kept as a site, with the site that has it.
    struct SiteBinding {
        std::wstring siteName;
        SiteInfo site;
    };
    std::vector<SiteBinding> siteBindings;
    std::string appHostAsRead;   // the store as GetSitesInfo read it
};
