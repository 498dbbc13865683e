#pragma once
// The configurator of an Apache Tomcat server: finds the running JVM and its
// CATALINA_HOME and CATALINA_BASE, reads the version from lib/catalina.jar,
// lists the Hosts and Aliases of conf/server.xml as sites, turns the
// certificate into a PKCS#12 keystore, points the HTTPS Connector at it, adds
// Hosts or Aliases for new names and restarts Tomcat.
//
// webRoot is the instance folder (CATALINA_BASE: conf/, webapps/, logs/),
// which is CATALINA_HOME unless the JVM names another base; the programs
// (bin/, lib/) are taken from catalinaHome.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deploy/CertFiles.h"
#include "deploy/CreatedEntries.h"
#include "deploy/KeltoBase.h"
#include "deploy/ServerLaunch.h"
#include "deploy/ServerStart.h"
#include "deploy/ServerSupervisor.h"
#include "platform/AtomicReplace.h"
#include "platform/SpawnAs.h"

class CXmlDocument;

class KeltoTomcat : public KeltoBase {
public:
    KeltoTomcat();
    ~KeltoTomcat() override;

    void Initialize(const std::wstring& gatewayAddr, int httpPort, int httpsPort) override;
    SitesRead ReadSites() override;
    void GetCertificate() override;
    void GetWebServiceInfo() override;
    void MakeUniqueCertName() override;
    FileChanges PlanConfigEdits() override;
    void ConfigEditsCommitted() override;
    void StopWebService() override;
    void StartWebService() override;
    void BackupWeb() override;
    bool IsSupportInputSite() override;

    bool GetTomcatVersion();
    bool HasHttpsConnector();

    // Milliseconds Tomcat may take to answer again after its start command.
    static constexpr int kStartWaitMs = 120000;
    // Milliseconds a control script (startup.sh, shutdown.sh) may run.
    static constexpr int kScriptWaitMs = 60000;
    // The undo record's entry type naming CATALINA_HOME ("path").
    static constexpr const wchar_t* kHomeRecord = L"catalinaHome";

protected:
    void CollectKeystoreFiles();
    void ConfigHttpsConnector();
    void AddHostAlias();
    void AddAliasToHost(const std::wstring& hostName, const std::wstring& alias);
    void AddHostCopy(const std::wstring& hostName, const std::wstring& newName);
    // server.xml on disk parses and has its Server, Service and Engine.
    bool TestWebConfig(std::wstring& output) override;
    bool IsConfigChangedSinceRead() override;
    std::vector<std::wstring> ConfigFolders() const override;
    // Its conf folder: the logs of the instance name every keystore it ever
    // loaded, and name none that it reads.
    std::vector<std::wstring> CertNamingFolders() const override;
    std::vector<std::wstring> ServerWritePaths() const override;
    // Where the keystore goes: sslcert/ beside server.xml.
    std::wstring CertFolder() const override;
    // The restored server.xml's HTTPS connector presents its certificate.
    bool ServesRestoredConfig(std::wstring& why) override;
    void VerifyServedNames() override;
    // Undo: the backed-up files back, then what the run created removed.
    UndoOutcome RestoreWeb() override;
    // Runs bin/<script> of this instance, waiting up to `wait` for it; throws
    // when it cannot run, fails or is still running then.
    void RunControlScript(const std::string& script, std::chrono::milliseconds wait) const;
    // The site folder of a Host's appBase, resolved as Tomcat does.
    std::wstring SiteDirOf(const std::wstring& appBase) const;

    std::wstring keystorePath;
    // What the run may create in Tomcat's trees, and which of it was there
    // before: the rest is recorded for the undo to remove.
    std::vector<std::wstring> watchedEntries;
    std::vector<std::wstring> existedEntries;
    // What of watchedEntries this run makes, identified as each appears.
    CreatedEntries createdEntries;
    // What the run made, removed again when it does not succeed.
    CreatedEntries* RunCreatedEntries() override { return &createdEntries; }
    std::optional<std::string> ConfigTextInForce() override;
    // Identifies what has appeared of it since and records that.
    void RecordIdentifiedEntries() noexcept;
    // The keystore made from the issued certificate: written in one commit
    // with the server.xml that names it, so a failure leaves both old.
    std::vector<CertFile> keystoreFiles;
    bool useBatScripts = true;
    std::wstring defaultHost;
    std::wstring serverXmlPath;
    std::unique_ptr<CXmlDocument> serverXml;
    // The Service that serves the HTTP port: its Engine's Hosts are the
    // sites, and the HTTPS Connector goes beside its Connectors.
    int service = 0;
    // The running JVM's locale (LANG, LC_*), for the scripts that start the
    // next one: without one a JVM cannot open files whose path is not ASCII.
    std::vector<std::string> scriptLocale;
    SiteAddrList keystoreFilesInUse;
    // The version read from its jar, as the gateway is told it.
    std::wstring tomcatVersion = L"0.0.0.0";
    std::wstring protocolsAttrName = L"sslProtocols";
    std::wstring catalinaHome;  // ends with "/"
    // Where server.xml is, ending with "/": webRoot + "conf/", or the real
    // folder a trusted conf link names (confLinked).
    std::wstring confFolder;
    bool confLinked = false;
    // The supervisor whose main process the server is (none: started by
    // hand). A Tomcat that a supervisor runs is stopped and started through
    // it, never by the scripts, which would start a second, unsupervised one.
    std::optional<ServerSupervisor> supervisor;
    // How the JVM ran (user, groups, environment, command line), when no
    // supervisor runs it: the restart starts the same JVM again as that
    // user, and runs no script with our rights.
    std::optional<platform::UserLaunch> JvmLaunch() const;
    // Who the JVM reads its files as: the running JVM (/proc, whatever
    // started it); when it is down, how it ran last (the record) and as its
    // supervisor would start it now, else as its scripts run with our
    // rights. Empty when that cannot be told.
    std::vector<ServerReader> JvmReaders() const;
    // How Tomcat is started again: its supervisor, else the JVM as it ran,
    // else its scripts or its service.
    ServerStartPlan StartPlan() const;
    // The user the server runs as (root when unknown): besides root, the
    // only owner its configuration folders may have.
    uid_t serverUid = 0;
    // Fails, before the gateway is asked, when a folder the deployment will
    // write into (or any folder above it) belongs to, or is writable by,
    // another user than root and the server's own.
    void RefuseUntrustedFolders() const;
    // The certificate the HTTPS Connector of server.xml on disk names as a
    // PEM file (DER form); empty when there is none or it is in a keystore.
    std::string RestoredCertificateDer();

    // Fails when server.xml refers to entities it declares itself, or to
    // properties where the sites and ports are read: Tomcat expands them,
    // this configurator would read them as written.
    void RefuseUnreadableReferences() const;
    // Fails when the HTTPS port is another Service's, or its Connector binds
    // an address this machine does not have.
    void RefuseUnservableHttpsPort();

private:
    // Reads server.xml (serverXmlPath) and picks the Service of the ports.
    void LoadServerXml();
    std::string serverXmlAsRead;  // the file as GetWebServiceInfo found it
};
