#pragma once
// The configurator of an nginx server: finds the running server and its root
// folder, lists the server blocks of conf/nginx.conf as sites, writes the
// certificate and key under conf/sslcert/, turns the requested sites' blocks
// into TLS blocks and restarts the server.
#include <string>
#include <vector>

#include "common/ByteText.h"
#include "deploy/KeltoSubBase.h"
#include "deploy/nginx/NginxSiteBlocks.h"
#include "deploy/nginx/NginxSslEdit.h"

class KeltoNginx : public KeltoSubBase {
public:
    KeltoNginx();
    ~KeltoNginx() override;

    void GetSitesInfo(SiteAddrList& siteAddrs) override;
    void GetCertificate() override;
    void GetWebServiceInfo() override;
    void MakeUniqueCertName() override;
    void ConfigCert() override;
    void StopWebService() override;
    void StartWebService() override;
    void BackupWeb() override;
    bool IsSupportInputSite() override;
    void GetSiteNodesPosRange(const ByteText& text, std::vector<SiteNode>& nodes) override;
    void GetSiteNodesConfig(std::vector<SiteNode>& nodes) override;

    // Milliseconds the server may take to come up after the start command.
    static constexpr int kStartWaitMs = 10000;

protected:
    // The TLS version of a server block's text (see CreateHttpsSiteNodeText).
    ByteText CreateHttpsSiteNode(const ByteText& block);
    void ConfigSiteNodeHttpsPort(ByteText& block);
    void AddServerNameAlias(ByteText& block, const std::wstring& name);
    void EnsureHashBucketSize(ByteText& text);
    void ConfigInputSite();
    ByteText CreateInputSiteNode(const std::wstring& domain);
    std::wstring GetDefaultListenIp(const std::wstring& domain);
    // Reads conf/nginx.conf once per configurator.
    void LoadConfig();
    // `nginx -t` on the configuration on disk.
    bool TestWebConfig(std::wstring& output) override;
    bool IsConfigChangedSinceRead() override;
    NginxSslParams SslParams() const;
    // Whether the new certificate names host.
    bool CertificateCovers(const std::wstring& name) const;
    // Clear failures, before anything is written, for what the edit cannot do
    // right: a malformed file (with its line), a requested site in an
    // included file, a TLS block serving names the certificate lacks, and a
    // result that would not serve every requested name over TLS or would
    // break a plain site on the HTTPS port.
    void RequireWellFormed(const ByteText& text, const std::wstring& path) const;
    void RefuseSitesInIncludedFiles();
    void RequireCovered(const NginxServerBlock& block) const;
    void RequireServedOverTls(const ByteText& before);
    // The address of name when it is one of this machine's, else empty.
    std::wstring LocalAddressOf(const std::wstring& name) const;
    // The nginx program and its arguments naming this root and configuration.
    std::vector<std::string> NginxCommand(const std::vector<std::string>& extra) const;

    std::string fullChainPem;
    std::wstring crtFilePath;
    std::wstring keyFilePath;
    ByteText confText;      // conf/nginx.conf as edited so far
    ByteText defaultRoot;   // the main site's root and index as written
    ByteText defaultIndex;
    SiteInfoList defaultServerSites;

private:
    std::vector<NginxServerBlock> scannedBlocks;  // of the last GetSiteNodesPosRange
    bool confLoaded = false;
    ByteText confAsRead;  // the file as LoadConfig found it
};
