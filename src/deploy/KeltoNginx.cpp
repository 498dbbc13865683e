/*
 * Configures nginx: finds its configuration at conf/nginx.conf beside the server executable, lists
 * the sites it serves, and edits that text to add HTTPS server blocks for the requested domains.
 * LoadConfig reads the file once into confText and keeps an untouched copy in confAsRead; later
 * steps read and edit confText. Site listing runs in two passes over the same text:
 * GetSiteNodesPosRange parses the server blocks into scannedBlocks and gives each node its span,
 * then GetSiteNodesConfig fills each node from the block at the same index, so the second must
 * follow the first. ConfigCert writes the file once, after every edit has gone through.
 */
#include "deploy/KeltoNginx.h"

#include <algorithm>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "deploy/HostName.h"
#include "deploy/NginxCertFiles.h"
#include "deploy/NginxConfFile.h"
#include "common/NetManager.h"

namespace {

// std::unique only drops adjacent repeats, so the list is sorted first; {b, a, b} becomes {a, b}.
void SortUnique(SiteAddrList& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

KeltoNginx::KeltoNginx() = default;
KeltoNginx::~KeltoNginx() = default;

void KeltoNginx::GetWebServiceInfo() {
    try {
        KeltoBase::GetWebServiceInfo();
        // The web root is the executable's folder with its slash, e.g. "/opt/ng/nginx" gives
        // "/opt/ng/" and the configuration "/opt/ng/conf/nginx.conf"; a path without a slash
        // leaves it empty and ends in the not-running error.
        std::wstring::size_type slash = exePath.rfind(L'/');
        webRoot = slash == std::wstring::npos ? L"" : exePath.substr(0, slash + 1);
        if (webRoot.empty() || !NginxFileExists(webRoot + L"conf/nginx.conf")) {
            ThrowEx(L"%s", TEXT_WEB_SERVICE_NOT_RUNNING);
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoNginx::LoadConfig() {
    // A set configPath means the load already ran, even when the read failed, so a failed read is
    // not retried and confLoaded stays false.
    if (!configPath.empty()) return;
    configPath = webRoot + L"conf/nginx.conf";
    confLoaded = ReadTextFile(configPath, confText);
    if (!confLoaded) LogErrorW(L"KeltoNginx, cannot read %s", configPath);
    confAsRead = confText;
}

// Compares the file on disk with the snapshot taken at load, not with confText, so edits made in
// memory do not count; an unreadable file counts as changed, a never-loaded one as unchanged.
bool KeltoNginx::IsConfigChangedSinceRead() {
    if (!confLoaded) return false;
    std::wstring now;
    return !ReadTextFile(configPath, now) || now != confAsRead;
}

void KeltoNginx::GetSiteNodesPosRange(const std::wstring& text, std::vector<SiteNode>& nodes) {
    LogTraceW(L"%s", L"KeltoNginx::GetSiteNodesPosRange");
    nodes.clear();
    // The parsed blocks are kept in scannedBlocks for GetSiteNodesConfig and GetSitesInfo, which
    // read them by the node's index; the nodes get only the block's span, cast to 32-bit offsets.
    scannedBlocks = ReadNginxServerBlocks(text, ScanNginxConf(text), httpPort, httpsPort);
    for (const NginxServerBlock& b : scannedBlocks) {
        SiteNode n;
        n.begin = static_cast<int32_t>(b.begin);
        n.end = static_cast<int32_t>(b.end);
        nodes.push_back(std::move(n));
    }
}

void KeltoNginx::GetSiteNodesConfig(std::vector<SiteNode>& nodes) {
    LogTraceW(L"%s", L"KeltoNginx::GetSiteNodesConfig");
    // Bounded by both lists, so nodes beyond the scanned blocks are left unfilled.
    for (std::size_t i = 0; i < nodes.size() && i < scannedBlocks.size(); ++i) {
        const NginxServerBlock& b = scannedBlocks[i];
        SiteNode& n = nodes[i];
        n.serverName = b.serverName;
        NginxServerBlock asText = b;
        // The root value is converted to wide text before NginxSiteFolder resolves the block's
        // folder against webRoot.
        asText.rootValue = NginxConfValueToWide(b.rootValue);
        n.documentRoot = NginxSiteFolder(webRoot, asText);
        n.port = b.port;
        n.isHttps = b.isHttps;
        n.address = b.address;
        // aliasMap is not cleared here: entries pile up across scans, and an alias named by a
        // later block overwrites the earlier primary name.
        for (const std::wstring& alias : b.aliases) aliasMap[alias] = b.serverName;
    }
}

// Rebuilds the site lists from scratch on every call, but aliasMap and mainSite keep what earlier
// calls left.
void KeltoNginx::GetSitesInfo(SiteAddrList& siteAddrs) {
    try {
        LogTraceW(L"KeltoNginx::GetSitesInfo");
        siteAddrs.clear();
        detectedSites.clear();
        defaultServerSites.clear();
        certLinesInUse.clear();
        httpListenAddrs.clear();
        httpsListenAddrs.clear();
        LoadConfig();

        GetSiteNodesPosRange(confText, siteNodes);
        GetSiteNodesConfig(siteNodes);

        auto qualifies = [this](const SiteNode& n) {
            // A block counts only on the scheme's own port: with httpPort 80, a plain block
            // listening on 8080 is skipped.
            return n.isHttps ? n.port == httpsPort : n.port == httpPort;
        };
        auto siteOf = [](const SiteNode& n) {
            return SiteInfo{n.serverName, n.documentRoot, n.port, n.isHttps, n.address};
        };

        for (std::size_t i = 0; i < siteNodes.size(); ++i) {
            const SiteNode& n = siteNodes[i];
            const NginxServerBlock& b = scannedBlocks[i];
            if (!qualifies(n)) continue;
            // Once mainSite has a port, only a block marked as default server or flagged
            // namedLocal replaces it, so the last such block wins; before that, any qualifying
            // block takes it.
            if (mainSite.sitePort != 0 && !b.isDefaultServer && !b.namedLocal) continue;
            mainSite = siteOf(n);
            if (b.hasRoot) {
                defaultRoot = b.rootRaw;
                if (b.hasIndex) defaultIndex = b.indexRaw;
            }
            if (b.isDefaultServer) defaultServerSites.push_back(mainSite);
        }
        // With no block marked as default server, the chosen main site stands in for one.
        if (defaultServerSites.empty()) defaultServerSites.push_back(mainSite);

        // Aliases by primary name, built once: asking the map per block would
        // make the listing quadratic in the number of blocks.
        std::map<std::wstring, std::vector<std::wstring>> aliasesOf;
        for (const auto& [alias, primary] : aliasMap) aliasesOf[primary].push_back(alias);

        for (std::size_t i = 0; i < siteNodes.size(); ++i) {
            const SiteNode& n = siteNodes[i];
            if (!qualifies(n)) continue;
            const SiteInfo site = siteOf(n);
            siteAddrs.push_back(n.serverName);
            detectedSites.push_back(site);
            (n.isHttps ? httpsListenAddrs : httpListenAddrs).push_back(n.address);
            // Each alias becomes a site of its own, a copy of the primary's folder, port and
            // address under the alias name.
            auto it = aliasesOf.find(n.serverName);
            if (it != aliasesOf.end()) {
                for (const std::wstring& alias : it->second) {
                    siteAddrs.push_back(alias);
                    SiteInfo copy = site;
                    copy.siteAddr = alias;
                    detectedSites.push_back(std::move(copy));
                }
            }
            // The certificate and key lines of HTTPS blocks are kept so MakeUniqueCertName can
            // avoid names already in use.
            if (n.isHttps) {
                certLinesInUse.push_back(scannedBlocks[i].certLine);
                certLinesInUse.push_back(scannedBlocks[i].keyLine);
            }
        }
        SortUnique(certLinesInUse);
        SortUnique(siteAddrs);
        SortUnique(httpListenAddrs);
        SortUnique(httpsListenAddrs);
        RemoveDuplicateSites(detectedSites);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

// With a single site folder every typed domain is accepted; otherwise each undetected domain needs
// its ToggleWww twin detected and resolving to the same IP, or the answer is false.
bool KeltoNginx::IsSupportInputSite() {
    if (!HasSeveralSiteDirs()) return true;
    SiteAddrList undetected;
    CollectUndetectedDomains(undetected);
    for (const std::wstring& domain : undetected) {
        const std::wstring twin = ToggleWww(domain);
        SiteInfo found;
        if (!FindDetectedSite(twin, found)) return false;
        if (!CNetManager::IsSiteAddrHaveSameIP(domain, twin)) return false;
    }
    return true;
}

NginxSslParams KeltoNginx::SslParams() const {
    NginxSslParams p;
    p.httpPort = httpPort;
    p.httpsPort = httpsPort;
    p.crtFilePath = crtFilePath;
    p.keyFilePath = keyFilePath;
    return p;
}

void KeltoNginx::ConfigCert() {
    try {
        LogTraceW(L"%s", L"KeltoNginx::ConfigCert");
        LoadConfig();
        // Host names and the brace balance are checked before any edit, so a rejected run leaves
        // the file as it was.
        if (!confLoaded) ThrowEx(L"cannot read %s", configPath);
        for (const std::wstring& domain : requestedDomains) RequireNginxHostName(domain);
        if (!ScanNginxConf(confText).balanced) {
            ThrowEx(L"%s has unbalanced braces or an unfinished directive; it is left unchanged",
                    configPath);
        }

        for (const std::wstring& domain : requestedDomains) {
            // Rescanned per domain because the previous domain's edit shifted the offsets of every
            // later block.
            GetSiteNodesPosRange(confText, siteNodes);
            GetSiteNodesConfig(siteNodes);
            bool hasHttpsBlock = false;
            for (const SiteNode& n : siteNodes) {
                if (n.isHttps && EqualsNoCase(n.serverName, domain)) hasHttpsBlock = true;
            }
            for (const SiteNode& n : siteNodes) {
                if (!EqualsNoCase(n.serverName, domain) || (n.port != httpPort && n.port != httpsPort)) {
                    continue;
                }
                // When the domain already has an HTTPS block, that block is rewritten and its
                // plain block skipped, so no second HTTPS block is added.
                if (!n.isHttps && hasHttpsBlock) continue;

                const std::size_t begin = static_cast<std::size_t>(n.begin);
                // The span comes from the node's offsets: begin 120 and end 480 give 360
                // characters.
                const std::size_t length = static_cast<std::size_t>(n.end - n.begin);
                std::wstring block = CreateHttpsSiteNode(confText.substr(begin, length));

                const std::wstring twin = ToggleWww(domain);
                if (CNetManager::IsSiteAddrHaveSameIP(domain, twin) && !IsDetectedSite(twin) &&
                    IsSupportInputSite()) {
                    AddServerNameAlias(block, twin);
                }
                block = ReplaceLocalListenAddress(block, CNetManager::GetSiteAddrIP(n.serverName));

                // An HTTPS block is replaced in place; a plain one stays and the new HTTPS block
                // goes right after its end. The break handles only the first matching block per
                // domain.
                if (n.isHttps) confText.replace(begin, length, block);
                else confText.insert(begin + length, block);
                break;
            }
        }
        // Domains no block matched get their own blocks before the single write below.
        ConfigInputSite();
        EnsureHashBucketSize(confText);
        WriteTextFile(confText, configPath);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

// The copy first has its listen moved to the HTTPS port, then gets the SSL directives with the
// certificate and key paths from SslParams.
std::wstring KeltoNginx::CreateHttpsSiteNode(const std::wstring& block) {
    LogTraceW(L"%s", L"KeltoNginx::CreateHttpsSiteNode");
    std::wstring moved = block;
    ConfigSiteNodeHttpsPort(moved);
    // Moving the listen again is a no-op; the text edit starts from the block
    // as it is.
    return CreateHttpsSiteNodeText(moved, SslParams());
}

void KeltoNginx::ConfigSiteNodeHttpsPort(std::wstring& block) {
    LogTraceW(L"%s", L"KeltoNginx::ConfigSiteNodeHttpsPort");
    block = ConfigSiteNodeHttpsPortText(block, httpPort, httpsPort);
}

void KeltoNginx::AddServerNameAlias(std::wstring& block, const std::wstring& name) {
    block = AddServerNameAliasText(block, name);
}

void KeltoNginx::EnsureHashBucketSize(std::wstring& text) { text = EnsureHashBucketSizeText(text); }

void KeltoNginx::ConfigInputSite() {
    LogTraceW(L"%s", L"KeltoNginx::ConfigInputSite");
    // inputSiteMode is set when any requested domain was not detected; it is refused with
    // TEXT_MULTI_SITE_DIR when several site folders make it ambiguous.
    inputSiteMode = AnyDomainNotDetected(requestedDomains);
    if (inputSiteMode && !IsSupportInputSite()) ThrowEx(L"%s", TEXT_MULTI_SITE_DIR);
    for (const std::wstring& domain : requestedDomains) {
        if (IsDetectedSiteOrTwin(domain)) continue;
        std::wstring block = CreateInputSiteNode(domain);
        const std::wstring twin = ToggleWww(domain);
        if (CNetManager::IsSiteAddrHaveSameIP(domain, twin) && !IsDetectedSite(twin) &&
            IsSupportInputSite()) {
            AddServerNameAlias(block, twin);
        }
        confText = InsertInputSiteBlock(confText, block);
        // The new site is recorded as HTTPS on httpsPort with the main site's folder and no
        // address.
        detectedSites.push_back(SiteInfo{domain, mainSite.siteDir, httpsPort, true, L""});
    }
}

std::wstring KeltoNginx::CreateInputSiteNode(const std::wstring& domain) {
    const std::wstring ip = GetDefaultListenIp(domain);
    LogInfoW(L"wstrIP is %s", ip);
    return CreateInputSiteNodeText(domain, ip, SslParams(), defaultRoot, defaultIndex);
}

std::wstring KeltoNginx::GetDefaultListenIp(const std::wstring& domain) {
    auto usable = [](const SiteInfo& s) {
        std::wstring ip = LowerAscii(s.siteIP);
        return !ip.empty() && ip != L"127.0.0.1" && ip != L"localhost";
    };
    for (const SiteInfo& s : defaultServerSites) {
        if (usable(s) && CNetManager::IsSiteAddrHaveSameIP(domain, s.siteAddr)) {
            LogInfoW(L"same ip !!! siteaddr is %s, default siteaddr is %s", domain, s.siteAddr);
            return s.siteIP;
        }
    }
    for (const SiteInfo& s : detectedSites) {
        if (usable(s) && CNetManager::IsSiteAddrHaveSameIP(domain, s.siteAddr)) {
            LogInfoW(L"same ip 1!!! siteaddr is %s, default siteaddr is %s", domain, s.siteAddr);
            return s.siteIP;
        }
    }
    return L"";
}

// Relies on certLinesInUse, which only GetSitesInfo fills, so it must run after GetSitesInfo.
void KeltoNginx::MakeUniqueCertName() { certName = MakeUniqueCertNameFrom(certName, certLinesInUse); }
