#pragma once
// The configurator of an Apache httpd server: finds the running server and
// the configuration it reads (ApacheLocate.h), reads it and the files it
// includes, lists the main server and the VirtualHost sections as sites,
// writes the certificate, chain and key into sslcert/ beside the main
// configuration file, gives the requested sites SSL VirtualHosts where they
// stand and restarts the server as it was started.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deploy/CreatedEntries.h"
#include "deploy/KeltoSubBase.h"
#include "deploy/ServerStart.h"
#include "deploy/ServerSupervisor.h"
#include "deploy/apache/ApacheLocate.h"
#include "deploy/apache/ApacheConfTree.h"
#include "deploy/apache/ApacheHttpsLayout.h"
#include "deploy/apache/ApacheMadeSections.h"
#include "deploy/apache/ApacheSites.h"
#include "deploy/apache/ApacheSslEdit.h"

class KeltoApache : public KeltoSubBase {
public:
    KeltoApache();
    ~KeltoApache() override;

    SitesRead ReadSites() override;
    void GetCertificate() override;
    void GetWebServiceInfo() override;
    void CheckInputSite(const SiteAddrList& names) override;
    FileChanges PlanConfigEdits() override;
    void ConfigEditsCommitted() override;
    void StopWebService() override;
    void StartWebService() override;
    void BackupWeb() override;
    bool IsSupportInputSite() override;
    void GetSiteNodesPosRange(const ByteText& text, std::vector<SiteNode>& nodes) override;
    void GetSiteNodesConfig(std::vector<SiteNode>& nodes) override;
    // Undo, then removes what the deployment created (certificate files and
    // folder, module links) unless the restored configuration names it.
    UndoOutcome RestoreWeb() override;

    // Milliseconds the server may take to come up after the start command.
    static constexpr int kStartWaitMs = 15000;

protected:
    // Reads the configuration files once per configurator and decides which
    // of the known files are in force.
    void LoadConfig();
    // The modules compiled into the server program.
    std::vector<std::string> BuiltInModules() const;
    void GetApacheVersion();
    // The version `httpd -v` reports ("2.4.62"); empty when it cannot tell.
    std::wstring ProgramVersion() const;
    void GetSslConfPath();
    void GetVhostsConfPath();
    // The main site and the sites of one file.
    void GetMainSiteInfo(SitesRead& r);
    void GetConfFileSitesInfo(std::size_t fileIndex, SitesRead& r);
    void GetHttpListenAddrs(SitesRead& r);
    void GetHttpsListenAddrs(SitesRead& r);
    // The site folder of a DocumentRoot value: relative ones lie under the root.
    std::wstring SiteFolder(const ByteText& documentRoot) const;

    bool TestWebConfig(std::wstring& output) override;
    bool IsConfigChangedSinceRead() override;
    // What a command of ours asks httpd: about the program alone (-v, -l),
    // or about its configuration (-t, a start).
    enum class HttpdUse { Program, Configuration };
    // The program and its arguments naming this root and configuration,
    // in what the server's own environment holds for reading its files.
    std::vector<std::string> HttpdCommand(const std::vector<std::string>& extra,
                                          HttpdUse use = HttpdUse::Configuration) const;
    // How httpd is started again: its supervisor, else as the master ran
    // (detached, should it have run in the foreground).
    ServerStartPlan StartPlan() const;
    // The main configuration file (absolute, or relative to webRoot).
    std::wstring MainConf() const;
    // Where the certificate files go: sslcert/ beside the main file.
    std::wstring CertFolder() const override;
    std::vector<std::wstring> ServerWritePaths() const override;
    // Debian's layout: modules are enabled by links in mods-enabled/.
    bool EnableModuleByLinks(const std::string& module);

    // The SSL edits (KeltoApacheSsl.cpp), in memory.
    void EditConfig();
    // The files EditConfig would change, the configurator's state left as
    // it was. Throws what the edit would throw.
    std::vector<std::wstring> PlanConfigEdit();
    // Before the gateway is asked: every file the edit changes lies in the
    // server's folders (links resolved); one elsewhere is refused now,
    // never after a certificate was issued.
    void CheckEditableFiles();
    void ConfigSslModule();
    void ConfigHttpsListen();
    void ConfigSiteNodes(std::size_t fileIndex);
    // A section presenting the server level's certificate gets lines of its
    // own only when that level names one pair.
    void RequireOneServerCertificate(const ApacheVirtualHost& h) const;
    void ConfigMainServer();
    void ConfigInputSite();
    ByteText CreateHttpsVirtualHost(const SiteInfo& site);
    std::wstring GetVirtualHostIP(const std::wstring& siteAddr);
    void SetSessionCache(std::size_t fileIndex);
    // Index of the file new SSL VirtualHosts go to.
    std::size_t NewBlockFile() const;
    ApacheSslParams SslParams() const;
    // Positions and activity of a file again after its text changed.
    void Rescan(std::size_t fileIndex);
    // Before anything is written: every requested name is answered on the
    // HTTPS port by a section with SSL and the new certificate, no other
    // site's plain section sits on that port, and no section carrying the
    // certificate serves a name it does not name. Throws otherwise.
    void CheckServedOverHttps(const ApacheLayout& before);
    // No section carrying the new certificate serves a name (a ServerAlias
    // pattern included) the certificate lacks; the planned names stand for
    // it while none is in hand.
    void RequireSectionsCovered(const ApacheLayout& layout) const;
    // The issued certificate names `name` (without one yet: it is requested).
    bool CertificateCovers(const std::wstring& name) const;
    // Every file whose text changed and the planned module links (noted
    // for the undo before they exist), to be written all or none.
    FileChanges ChangedFiles();

    std::wstring crtFilePath;
    std::string issuedCertPem;  // the certificate this run received
    std::wstring keyFilePath;
    std::wstring chainFilePath;
    std::wstring apacheVersion;
    std::wstring httpdSslConfPath;
    std::wstring sslConfPath;
    bool vhostsIncluded = false;
    std::wstring vhostsConfPath;
    bool httpdSslIncluded = false;
    bool sslConfIncluded = false;
    SiteAddrList siteNodeNames;
    ApacheMaster master;          // how the running server was started
    ApacheEnvironment serverEnv;  // the environment it reads its files with
    // The supervisor that runs the master, when one does: it stops and
    // starts the server (the one found before a stop serves the start).
    std::optional<ServerSupervisor> supervisor;
    CreatedEntries createdEntries;
    // What the run made, removed again when it does not succeed.
    CreatedEntries* RunCreatedEntries() override { return &createdEntries; }
    std::optional<std::string> ConfigTextInForce() override;

    ApacheConfTree conf;  // every file in force, texts edited in memory
    bool confLoaded = false;
    // Lower-case alias -> primary name, over every file's VirtualHosts.
    std::map<std::wstring, std::wstring> primaryOf;
    std::set<std::wstring> httpsNames;  // lower-case names of SSL VirtualHosts
    // The sites whose VirtualHost has ServerAlias patterns, in the order
    // httpd meets them.
    struct WildcardSite {
        std::vector<ByteText> patterns;
        SiteInfo site;
    };
    std::vector<WildcardSite> wildcardSites;
    // Requested names (and their www twins) that no section names but a
    // ServerAlias pattern serves: they are aliases of the first such
    // section, as httpd answers them there.
    void NoteWildcardServedNames();

    // The TLS sections of ours the undo record lists that stand in the files
    // as read, read once per configurator (under the deployment lock).
    const std::vector<ApacheMadeSection>& MadeBefore();
    // Our section for `name` on the HTTPS port, as its file and the section.
    std::optional<std::pair<std::size_t, ApacheVirtualHost>> OwnSectionFor(const std::wstring& name);
    // A section the edit writes whole into file fileIndex.
    void NoteMadeSection(std::size_t fileIndex, const ByteText& section);
    // Once the edit is done: ours are those from before and those it wrote.
    void NoteMadeSectionsAfterEdit();
    std::optional<std::vector<ApacheMadeSection>> madeBefore;
    std::vector<std::pair<std::wstring, ByteText>> madeTexts;  // file, section
    std::vector<ApacheMadeSection> madeAfter;                  // for the record once written

private:
    std::vector<ApacheVirtualHost> scannedHosts;  // of the last GetSiteNodesPosRange
};
