#pragma once
// The configurator of an nginx server: finds the running server and the
// configuration it reads, lists the server blocks of every file in force as
// sites, writes the certificate and key under the configuration's sslcert/,
// turns the requested sites' blocks into TLS blocks where they stand and
// restarts the server as it was started.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/ByteText.h"
#include "deploy/KeltoSubBase.h"
#include "deploy/ServerStart.h"
#include "deploy/ServerSupervisor.h"
#include "deploy/nginx/NginxConfTree.h"
#include "deploy/nginx/NginxIncludes.h"
#include "deploy/CreatedEntries.h"
#include "deploy/nginx/NginxLocate.h"
#include "deploy/nginx/NginxSiteBlocks.h"
#include "deploy/nginx/NginxSslEdit.h"

class KeltoNginx : public KeltoSubBase {
public:
    KeltoNginx();
    ~KeltoNginx() override;

    SitesRead ReadSites() override;
    void GetCertificate() override;
    void GetWebServiceInfo() override;
    FileChanges PlanConfigEdits() override;
    void StopWebService() override;
    void StartWebService() override;
    void BackupWeb() override;
    // Undo, then removes what the deployment created (certificate files,
    // their folder, the domain check's file) unless the restored
    // configuration names it.
    UndoOutcome RestoreWeb() override;
    bool IsSupportInputSite() override;
    void GetSiteNodesPosRange(const ByteText& text, std::vector<SiteNode>& nodes) override;
    void GetSiteNodesConfig(std::vector<SiteNode>& nodes) override;

    // Milliseconds the server may take to come up after the start command.
    static constexpr int kStartWaitMs = 10000;

protected:
    // The TLS version of a server block's text (see CreateHttpsSiteNodeText).
    ByteText CreateHttpsSiteNode(const ByteText& block, const NginxBlockSettings& included);
    void ConfigSiteNodeHttpsPort(ByteText& block);
    void AddServerNameAlias(ByteText& block, const std::wstring& name);
    void EnsureHashBucketSize(ByteText& text);
    void ConfigInputSite();
    ByteText CreateInputSiteNode(const std::wstring& domain);
    std::wstring GetDefaultListenIp(const std::wstring& domain);
    // Reads the configuration in force once per configurator.
    void LoadConfig();
    // The server blocks of every file in force, in reading order.
    struct FileBlock {
        std::size_t file = 0;
        NginxServerBlock block;
    };
    std::vector<FileBlock> ScanAllSites() const;
    // Reads the blocks of confFiles[file] with the files included in them.
    NginxIncludeExpander ExpanderOf(std::size_t file) const;
    ByteText& MainText() { return confFiles.front().text; }
    // `nginx -t` on the configuration on disk.
    bool TestWebConfig(std::wstring& output) override;
    bool IsConfigChangedSinceRead() override;
    std::vector<std::wstring> ConfigFilesInForce() const override;
    NginxSslParams SslParams() const;
    // Whether the new certificate names host.
    bool CertificateCovers(const std::wstring& name) const;
    // Whether a server_name form serves a name the new certificate covers.
    bool ServesCoveredName(const ByteText& serverName) const;
    // The block of the list nginx answers name with, among those that
    // pass (all on one port); -1 when no block names it.
    static int ChooseSiteBlock(const std::vector<FileBlock>& blocks, const std::wstring& name,
                               const std::function<bool(const NginxServerBlock&)>& pass);
    // The site block (index into the sites read) that serves name on the
    // HTTP port, else on the HTTPS port; -1 when none names it.
    int SiteBlockServing(const std::wstring& name) const;
    // The same on one of the two ports alone.
    int SiteBlockServingOn(const std::wstring& name, bool https) const;
    // The block the edit changes for name (index into sites); onHttpsPort
    // says it serves name on the HTTPS port already.
    int ChooseEditBlock(const std::vector<FileBlock>& sites, const std::wstring& name, bool& onHttpsPort) const;
    // The block's text to edit: the files included in it that the edit must
    // change are written in their place, the files themselves untouched (a
    // TLS block in place: those with a certificate; a plain block's TLS
    // copy: those with listens, names or a certificate).
    ByteText WithIncludesToEdit(const FileBlock& fb, bool inPlace) const;
    bool AreNamesOfOneSite(const std::wstring& a, const std::wstring& b) override;
    // Requested names (and their www twins) that a block serves only through
    // a wildcard or an expression are that block's site, not names to add.
    void NotePatternServedNames();
    // A selected site without a folder (its block names no file for the
    // verification path) is refused before the gateway is asked.
    void RequireVerifyFolders() const;
    // The site of the block at index i of the sites read, under name.
    SiteInfo SiteOfBlock(std::size_t i, const std::wstring& name) const;
    // Where relative paths of the configuration start.
    std::wstring PrefixDir() const;
    // Clear failures, before anything is written, for what the edit cannot do
    // right: a malformed file (with its line), a requested site in an
    // included file, a TLS block serving names the certificate lacks, and a
    // result that would not serve every requested name over TLS or would
    // break a plain site on the HTTPS port.
    void RequireWellFormed(const ByteText& text, const std::wstring& path) const;
    void RequireAllWellFormed() const;
    void RequireCovered(const NginxServerBlock& block) const;
    // Before the gateway is asked: a TLS block whose certificate the run
    // replaces serves no name, wildcards included, that its current
    // certificate covers and the new one would not.
    void RequireCurrentNamesKept() const;
    void RequireServedOverTls(const std::vector<FileBlock>& before);
    // The address of name when it is one of this machine's, else empty.
    std::wstring LocalAddressOf(const std::wstring& name) const;
    // The nginx program and its arguments naming this root and configuration.
    std::vector<std::string> NginxCommand(const std::vector<std::string>& extra) const;
    // How nginx is started again: its supervisor, else as the master ran.
    ServerStartPlan StartPlan() const;
    std::optional<platform::UserLaunch> ReadLaunchOf(pid_t pid) const override;

    // What this deployment creates, recorded with the backup for the undo.
    void RemoveCreatedEntries();
    CreatedEntries createdEntries;
    // What the run made, removed again when it does not succeed.
    CreatedEntries* RunCreatedEntries() override { return &createdEntries; }
    std::optional<std::string> ConfigTextInForce() override;

    std::string fullChainPem;
    std::wstring crtFilePath;
    std::wstring keyFilePath;
    // Where the configuration is: set by discovery, else webRoot with
    // conf/nginx.conf (a self-contained layout). Each ends with "/".
    std::wstring prefixDir;
    std::wstring confDir;
    NginxMaster master;  // how the running server was started
    // The supervisor that runs the master, when one does: it stops and
    // starts nginx, which it would otherwise start again behind our back.
    std::optional<ServerSupervisor> supervisor;
    std::vector<NginxConfFile> confFiles;  // the main file first
    ByteText defaultRoot;   // the main site's root and index as written
    ByteText defaultIndex;
    SiteInfoList defaultServerSites;

private:
    std::vector<NginxServerBlock> scannedBlocks;  // of the last GetSiteNodesPosRange
    bool confLoaded = false;
};
