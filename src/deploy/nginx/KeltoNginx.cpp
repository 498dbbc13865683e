#include "deploy/nginx/KeltoNginx.h"

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "deploy/CertCoverage.h"
#include "deploy/CertFiles.h"
#include "deploy/ConfigCommit.h"
#include "deploy/HostName.h"
#include "common/ByteText.h"
#include "common/HostNameCompare.h"
#include "common/Utf8Conv.h"
#include "platform/Resolver.h"

KeltoNginx::KeltoNginx() = default;
KeltoNginx::~KeltoNginx() = default;

void KeltoNginx::GetWebServiceInfo() {
    try {
        KeltoBase::GetWebServiceInfo();
        const std::string program = WideToUtf8(Run().exePath);
        if (program.empty() || program.front() != '/') ThrowEx(L"%s", TEXT_WEB_SERVICE_NOT_RUNNING);
        master = ReadNginxMaster(Run().pid, program);
        const NginxLocation loc = LocateNginxConf(master, program, RunNginxBuildInfo);
        prefixDir = Utf8ToWideLenient(loc.prefix);
        confDir = Utf8ToWideLenient(loc.confDir);
        configPath = Utf8ToWideLenient(loc.confFile);
        // The folder shown and guarded: the prefix when the configuration
        // lies in it (a self-contained layout), else the configuration's own.
        FoundServerRoot(configPath.starts_with(prefixDir) ? prefixDir : confDir);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoNginx::LoadConfig() {
    if (!confFiles.empty() || confLoaded) return;
    if (configPath.empty()) {
        // A configurator given only its root: the self-contained layout.
        configPath = Run().webRoot + L"conf/nginx.conf";
        prefixDir = Run().webRoot;
        confDir = Run().webRoot + L"conf/";
    }
    if (prefixDir.empty()) prefixDir = Run().webRoot;
    confFiles = ReadNginxConfTree(configPath, confDir);
    confLoaded = !confFiles.empty() && confFiles.front().path == configPath;
    if (!confLoaded) {
        LogErrorW(L"KeltoNginx, cannot read %s", configPath);
        confFiles.clear();
        confFiles.push_back(NginxConfFile{configPath, {}, {}, 1});
    }
}

std::vector<KeltoNginx::FileBlock> KeltoNginx::ScanAllSites() const {
    std::vector<FileBlock> all;
    for (std::size_t i = 0; i < confFiles.size(); ++i) {
        const NginxConfFile& f = confFiles[i];
        if (f.siteDepth < 0) continue;
        const NginxConf conf = ScanNginxConf(f.text);
        for (NginxServerBlock& b :
             ReadNginxServerBlocksAt(f.text, conf, f.siteDepth, Run().httpPort, Run().httpsPort)) {
            all.push_back(FileBlock{i, std::move(b)});
        }
    }
    return all;
}

bool KeltoNginx::IsConfigChangedSinceRead() {
    if (!confLoaded) return false;
    for (const NginxConfFile& f : confFiles) {
        ByteText now;
        if (!ReadTextFile(f.path, now) || now != f.asRead) return true;
    }
    // A file added to an included folder meanwhile changes what is in force.
    return ReadNginxConfTree(configPath, confDir).size() != confFiles.size();
}

void KeltoNginx::GetSiteNodesPosRange(const ByteText& text, std::vector<SiteNode>& nodes) {
    LogTraceW(L"%s", L"KeltoNginx::GetSiteNodesPosRange");
    nodes.clear();
    scannedBlocks = ReadNginxServerBlocks(text, ScanNginxConf(text), Run().httpPort, Run().httpsPort);
    for (const NginxServerBlock& b : scannedBlocks) {
        SiteNode n;
        n.begin = static_cast<int32_t>(b.begin);
        n.end = static_cast<int32_t>(b.end);
        nodes.push_back(std::move(n));
    }
}

void KeltoNginx::GetSiteNodesConfig(std::vector<SiteNode>& nodes) {
    LogTraceW(L"%s", L"KeltoNginx::GetSiteNodesConfig");
    for (std::size_t i = 0; i < nodes.size() && i < scannedBlocks.size(); ++i) {
        const NginxServerBlock& b = scannedBlocks[i];
        SiteNode& n = nodes[i];
        n.serverName = b.serverName.ToReal();
        n.documentRoot = NginxSiteFolder(prefixDir.empty() ? Run().webRoot : prefixDir, b);
        n.port = b.port;
        n.isHttps = b.isHttps;
        n.address = b.address.ToReal();
        for (const ByteText& alias : b.aliases) aliasMap[alias.ToReal()] = n.serverName;
    }
}

SitesRead KeltoNginx::ReadSites() {
    SitesRead r;
    LogTraceW(L"KeltoNginx::GetSitesInfo");
    defaultServerSites.clear();
    LoadConfig();

    // Every file in force, in the order nginx reads them.
    std::vector<SiteNode> allNodes;
    std::vector<NginxServerBlock> allBlocks;
    for (const NginxConfFile& f : confFiles) {
        if (f.siteDepth < 0) continue;
        std::vector<SiteNode> nodes;
        scannedBlocks =
            ReadNginxServerBlocksAt(f.text, ScanNginxConf(f.text), f.siteDepth, Run().httpPort, Run().httpsPort);
        nodes.resize(scannedBlocks.size());
        GetSiteNodesConfig(nodes);
        allNodes.insert(allNodes.end(), nodes.begin(), nodes.end());
        allBlocks.insert(allBlocks.end(), scannedBlocks.begin(), scannedBlocks.end());
    }
    siteNodes = std::move(allNodes);
    scannedBlocks = std::move(allBlocks);

    auto qualifies = [this](const SiteNode& n) {
        return n.isHttps ? n.port == Run().httpsPort : n.port == Run().httpPort;
    };
    auto siteOf = [](const SiteNode& n) {
        return SiteInfo{n.serverName, n.documentRoot, n.port, n.isHttps, n.address};
    };

    for (std::size_t i = 0; i < siteNodes.size(); ++i) {
        const SiteNode& n = siteNodes[i];
        const NginxServerBlock& b = scannedBlocks[i];
        if (!qualifies(n)) continue;
        if (r.mainSite.sitePort != 0 && !b.isDefaultServer && !b.namedLocal) continue;
        r.mainSite = siteOf(n);
        if (b.hasRoot) {
            defaultRoot = b.rootRaw;
            if (b.hasIndex) defaultIndex = b.indexRaw;
        }
        if (b.isDefaultServer) defaultServerSites.push_back(r.mainSite);
    }
    if (defaultServerSites.empty()) defaultServerSites.push_back(r.mainSite);

    // Aliases by primary name, built once: asking the map per block would
    // make the listing quadratic in the number of blocks.
    std::map<std::wstring, std::vector<std::wstring>> aliasesOf;
    for (const auto& [alias, primary] : aliasMap) aliasesOf[primary].push_back(alias);

    for (std::size_t i = 0; i < siteNodes.size(); ++i) {
        const SiteNode& n = siteNodes[i];
        if (!qualifies(n)) continue;
        const SiteInfo site = siteOf(n);
        r.siteAddrs.push_back(n.serverName);
        r.detectedSites.push_back(site);
        (n.isHttps ? r.httpsListenAddrs : r.httpListenAddrs).push_back(n.address);
        auto it = aliasesOf.find(n.serverName);
        if (it != aliasesOf.end()) {
            for (const std::wstring& alias : it->second) {
                r.siteAddrs.push_back(alias);
                SiteInfo copy = site;
                copy.siteAddr = alias;
                r.detectedSites.push_back(std::move(copy));
            }
        }
        if (n.isHttps) {
            r.certLinesInUse.push_back(scannedBlocks[i].certLine.ToReal());
            r.certLinesInUse.push_back(scannedBlocks[i].keyLine.ToReal());
        }
    }
    if (confLoaded && r.detectedSites.empty()) {
        // Going on would check a site that does not exist and write
        // where none is served.
        ThrowEx(L"no server block of %s or the files it includes listens on port %d or %d; nothing was changed",
                configPath, Run().httpPort, Run().httpsPort);
    }
    return r;
}

bool KeltoNginx::IsSupportInputSite() { return !HasSeveralSiteDirs() || UndetectedAreTwinsOfSites(); }

NginxSslParams KeltoNginx::SslParams() const {
    NginxSslParams p;
    p.httpPort = Run().httpPort;
    p.httpsPort = Run().httpsPort;
    // The paths are real text; the configuration holds their UTF-8 bytes.
    p.crtFilePath = ByteText::FromReal(crtFilePath);
    p.keyFilePath = ByteText::FromReal(keyFilePath);
    return p;
}

bool KeltoNginx::CertificateCovers(const std::wstring& name) const {
    return ::CertificateCovers(fullChainPem, Run().requestedDomains, name);
}

void KeltoNginx::RequireWellFormed(const ByteText& text, const std::wstring& path) const {
    const NginxConf conf = ScanNginxConf(text);
    if (conf.balanced) return;
    ThrowEx(L"%s, line %d: %s; it is left unchanged", path, static_cast<int>(NginxLineOf(text, conf.faultAt)),
            conf.fault);
}

void KeltoNginx::RequireCovered(const NginxServerBlock& block) const {
    std::vector<ByteText> names{block.serverName};
    names.insert(names.end(), block.aliases.begin(), block.aliases.end());
    for (const ByteText& name : names) {
        if (!CertificateCovers(name.ToReal())) {
            ThrowEx(L"the TLS server block of %s also serves %s, which the new certificate does not name; "
                    L"nginx.conf is left unchanged",
                    block.serverName.ToReal(), name.ToReal());
        }
    }
}

std::wstring KeltoNginx::LocalAddressOf(const std::wstring& name) const {
    // Only an address of this machine can go into a listen: nginx cannot
    // bind any other.
    const std::wstring ip = Run().domainPlan.AddressOf(name);
    return platform::IsLocalIpv4Address(WideToUtf8(ip)) ? ip : L"";
}

void KeltoNginx::RequireAllWellFormed() const {
    for (const NginxConfFile& f : confFiles) RequireWellFormed(f.text, f.path);
}

void KeltoNginx::RequireServedOverTls(const std::vector<FileBlock>& before) {
    bool tlsBefore = false;
    for (const FileBlock& fb : before) {
        if (NginxBlockListensTlsOn(fb.block, Run().httpsPort)) tlsBefore = true;
    }
    std::vector<NginxServerBlock> blocks;
    for (FileBlock& fb : ScanAllSites()) blocks.push_back(std::move(fb.block));
    // nginx turns on TLS for every site of an address and port once one of
    // them has "ssl": a plain site there would answer every request with 400.
    if (!tlsBefore) {
        for (const NginxServerBlock& b : blocks) {
            for (const NginxListen& l : b.listens) {
                if (l.port != Run().httpsPort || l.ssl) continue;
                ThrowEx(
                    L"the plain HTTP site %s listens on the HTTPS port %d; TLS on that port would break "
                    L"it, so nginx.conf is left unchanged",
                    b.serverName.empty() ? std::wstring(L"(no name)") : b.serverName.ToReal(), Run().httpsPort);
            }
        }
    }
    const ByteText crt = ByteText::FromReal(crtFilePath);
    for (const std::wstring& domain : Run().requestedDomains) {
        bool served = false;
        for (const NginxServerBlock& b : blocks) {
            if (NginxBlockServes(b, domain) && NginxBlockListensTlsOn(b, Run().httpsPort) && b.certValue == crt) {
                served = true;
                break;
            }
        }
        if (!served) {
            ThrowEx(
                L"%s would not be served over HTTPS on port %d with the new certificate by this "
                L"configuration; nginx.conf is left unchanged",
                domain, Run().httpsPort);
        }
    }
}

FileChanges KeltoNginx::PlanConfigEdits() {
    LogTraceW(L"%s", L"KeltoNginx::ConfigCert");
    LoadConfig();
    if (!confLoaded) ThrowEx(L"cannot read %s", configPath);
    for (const std::wstring& domain : Run().requestedDomains) {
        if (!Run().domainPlan.IsUsableName(domain)) ThrowEx(L"%s", TEXT_INVALID_DOMAIN);
    }
    RequireAllWellFormed();
    const std::vector<FileBlock> before = ScanAllSites();

    for (const std::wstring& domain : Run().requestedDomains) {
        const std::vector<FileBlock> sites = ScanAllSites();
        // A TLS block of the domain on another port (8443) is left as it
        // is; only one on the HTTPS port takes the new certificate.
        bool hasHttpsBlock = false;
        for (const FileBlock& fb : sites) {
            const NginxServerBlock& b = fb.block;
            if (b.isHttps && NginxBlockServes(b, domain) && NginxBlockListensOn(b, Run().httpsPort))
                hasHttpsBlock = true;
        }
        for (const FileBlock& fb : sites) {
            const NginxServerBlock& b = fb.block;
            if (!NginxBlockServes(b, domain)) continue;
            // The block is edited in the file that holds it.
            ByteText& fileText = confFiles[fb.file].text;
            const ByteText text = fileText.Substr(b.begin, b.end - b.begin);
            ByteText block;
            bool inPlace = true;
            bool ownListens = false;  // the block keeps its listen addresses
            if (b.isHttps) {
                if (!NginxBlockListensOn(b, Run().httpsPort)) continue;
                RequireCovered(b);
                block = CreateHttpsSiteNode(text);
            } else if (hasHttpsBlock) {
                continue;
            } else if (NginxBlockListensOn(b, Run().httpsPort)) {
                // TLS there already, with a certificate from the http
                // level: a copy would repeat its listens.
                RequireCovered(b);
                block = AddCertificateInPlaceText(text, SslParams());
                ownListens = true;
            } else if (NginxBlockListensOn(b, Run().httpPort)) {
                inPlace = false;
                block = CreateHttpsSiteNode(text);
                // The copy serves only names the new certificate covers.
                block = KeepServerNamesText(block, [this](const ByteText& n) { return CertificateCovers(n.ToReal()); });
            } else {
                continue;
            }

            if (TwinJoinsSiteOf(domain, fullChainPem)) AddServerNameAlias(block, ToggleWww(domain));
            if (!ownListens) block = ReplaceLocalListenAddress(block, LocalAddressOf(b.serverName.ToReal()));

            if (inPlace)
                fileText.Replace(b.begin, b.end - b.begin, block);
            else
                fileText.Insert(b.end, block);
            break;
        }
    }
    ConfigInputSite();
    EnsureHashBucketSize(MainText());
    RequireServedOverTls(before);
    // Every changed file together: nginx never starts on a mix.
    FileChanges changes;
    for (const NginxConfFile& f : confFiles) {
        if (f.Changed()) changes.Add(f.path, f.text.Bytes());
    }
    return changes;
}

ByteText KeltoNginx::CreateHttpsSiteNode(const ByteText& block) {
    LogTraceW(L"%s", L"KeltoNginx::CreateHttpsSiteNode");
    ByteText moved = block;
    ConfigSiteNodeHttpsPort(moved);
    // Moving the listen again is a no-op; the text edit starts from the block
    // as it is.
    return CreateHttpsSiteNodeText(moved, SslParams());
}

void KeltoNginx::ConfigSiteNodeHttpsPort(ByteText& block) {
    LogTraceW(L"%s", L"KeltoNginx::ConfigSiteNodeHttpsPort");
    block = ConfigSiteNodeHttpsPortText(block, Run().httpPort, Run().httpsPort);
}

void KeltoNginx::AddServerNameAlias(ByteText& block, const std::wstring& name) {
    block = AddServerNameAliasText(block, name);
}

void KeltoNginx::EnsureHashBucketSize(ByteText& text) { text = EnsureHashBucketSizeText(text); }

void KeltoNginx::ConfigInputSite() {
    LogTraceW(L"%s", L"KeltoNginx::ConfigInputSite");
    RequireInputSitesSupported();
    for (const std::wstring& domain : Run().requestedDomains) {
        if (IsDetectedSiteOrTwin(domain)) continue;
        ByteText block = CreateInputSiteNode(domain);
        if (TwinJoinsSiteOf(domain, fullChainPem)) AddServerNameAlias(block, ToggleWww(domain));
        MainText() = InsertInputSiteBlock(MainText(), block);
        AddInputSite(SiteInfo{domain, Run().mainSite.siteDir, Run().httpsPort, true, L""});
    }
}

ByteText KeltoNginx::CreateInputSiteNode(const std::wstring& domain) {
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
        if (usable(s) && Run().domainPlan.HaveSameAddress(domain, s.siteAddr)) {
            LogInfoW(L"same ip !!! siteaddr is %s, default siteaddr is %s", domain, s.siteAddr);
            return s.siteIP;
        }
    }
    for (const SiteInfo& s : Run().detectedSites) {
        if (usable(s) && Run().domainPlan.HaveSameAddress(domain, s.siteAddr)) {
            LogInfoW(L"same ip 1!!! siteaddr is %s, default siteaddr is %s", domain, s.siteAddr);
            return s.siteIP;
        }
    }
    return L"";
}

