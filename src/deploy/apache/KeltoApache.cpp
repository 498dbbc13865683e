#include "deploy/apache/KeltoApache.h"

#include <algorithm>
#include <map>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/HostNameCompare.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "common/Utf8Conv.h"
#include "platform/FileKind.h"

KeltoApache::KeltoApache() = default;
KeltoApache::~KeltoApache() = default;

std::wstring KeltoApache::MainConf() const { return configPath.empty() ? std::wstring(L"conf/httpd.conf") : configPath; }

std::wstring KeltoApache::CertFolder() const {
    const std::wstring main = ApacheConfPath(Run().webRoot, MainConf());
    return main.substr(0, main.rfind(L'/') + 1) + L"sslcert/";
}

std::vector<std::wstring> KeltoApache::ServerWritePaths() const {
    if (Run().webRoot.empty()) return {};
    return {CertFolder()};
}

void KeltoApache::GetWebServiceInfo() {
    try {
        KeltoBase::GetWebServiceInfo();
        const std::string program = WideToUtf8(Run().exePath);
        if (program.empty() || program.front() != '/') ThrowEx(L"%s", TEXT_WEB_SERVICE_NOT_RUNNING);
        master = ReadApacheMaster(static_cast<pid_t>(Run().pid));
        const ApacheLocation loc = LocateApacheConf(master, program, RunApacheBuildInfo);
        FoundServerRoot(Utf8ToWideLenient(loc.serverRoot));
        configPath = Utf8ToWideLenient(loc.confFile);
        // The files are read with the variables the server has; a server
        // that is down has those its envvars give it.
        serverEnv = master.pid > 0 ? master.environment : ReadApacheEnvvars(loc.serverRoot);
        GetApacheVersion();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoApache::GetApacheVersion() {
    // What the program says of itself; a layout tells nothing reliable (a
    // 2.4 without conf/extra/httpd-ssl.conf is common). Only when the
    // program cannot be asked does the layout decide, as before.
    apacheVersion = ProgramVersion();
    if (apacheVersion.empty() && !platform::IsRegularFile(WideToUtf8(Run().webRoot + L"conf/extra/httpd-ssl.conf")))
        apacheVersion = L"2.0";
    LogInfoW(L"apache version: %s", apacheVersion);
}

void KeltoApache::LoadConfig() {
    if (confLoaded) return;
    conf = LoadApacheConfTree(Run().webRoot, MainConf(), BuiltInModules(), serverEnv);
    confLoaded = true;
    GetSslConfPath();
    GetVhostsConfPath();
}

void KeltoApache::GetSslConfPath() {
    // A file is in force when an active Include (any spelling httpd accepts)
    // reaches it.
    sslConfPath = ApacheConfPath(Run().webRoot, L"conf/extra/ssl.conf");
    sslConfIncluded = conf.IndexOf(sslConfPath) > 0;
    if (!sslConfIncluded) {
        sslConfPath = ApacheConfPath(Run().webRoot, L"conf/ssl.conf");
        sslConfIncluded = conf.IndexOf(sslConfPath) > 0;
    }
    httpdSslConfPath = ApacheConfPath(Run().webRoot, L"conf/extra/httpd-ssl.conf");
    httpdSslIncluded = conf.IndexOf(httpdSslConfPath) > 0;
}

void KeltoApache::GetVhostsConfPath() {
    const std::wstring vhosts = ApacheConfPath(Run().webRoot, L"conf/extra/httpd-vhosts.conf");
    vhostsIncluded = conf.IndexOf(vhosts) > 0;
    vhostsConfPath = vhostsIncluded ? vhosts : conf.files.front().path;
}

bool KeltoApache::IsConfigChangedSinceRead() {
    if (!confLoaded) return false;
    for (const ApacheConfFile& f : conf.files) {
        ByteText now;
        if (!ReadTextFile(f.path, now) || now != f.asRead) return true;
    }
    return false;
}

std::wstring KeltoApache::SiteFolder(const ByteText& documentRoot) const {
    if (documentRoot.empty()) return L"";
    // The file names the folder in UTF-8.
    std::wstring folder = ApacheConfPath(Run().webRoot, conf.ExpandVars(documentRoot).ToReal());
    if (folder.back() != L'/') folder += L'/';
    return folder;
}

void KeltoApache::GetSiteNodesPosRange(const ByteText& text, std::vector<SiteNode>& nodes) {
    LogTraceW(L"%s", L"KeltoApache::GetSiteNodesPosRange");
    nodes.clear();
    // The text is one of the files in force; its activity is judged with the
    // defines of the whole configuration.
    // The text of a file of the tree is read with what the files it includes
    // inside its sections say.
    const auto known = std::find_if(conf.files.begin(), conf.files.end(),
                                    [&](const ApacheConfFile& f) { return f.text == text; });
    if (known != conf.files.end()) {
        scannedHosts = ReadApacheVirtualHosts(conf, static_cast<std::size_t>(known - conf.files.begin()), Run().httpPort);
    } else {
        ApacheConfFile file;
        file.text = text;
        RescanApacheConfFile(file, conf);
        if (!file.scan.balanced) ThrowEx(L"%s line %d: %s", configPath, file.scan.errorLine, file.scan.error);
        scannedHosts = ReadApacheVirtualHosts(file, Run().httpPort);
    }
    for (const ApacheVirtualHost& h : scannedHosts) {
        SiteNode n;
        n.begin = static_cast<int32_t>(h.begin);
        n.end = static_cast<int32_t>(h.end);
        nodes.push_back(std::move(n));
    }
}

void KeltoApache::GetSiteNodesConfig(std::vector<SiteNode>& nodes) {
    LogTraceW(L"%s", L"KeltoApache::GetSiteNodesConfig");
    aliasMap.clear();
    for (std::size_t i = 0; i < nodes.size() && i < scannedHosts.size(); ++i) {
        const ApacheVirtualHost& h = scannedHosts[i];
        SiteNode& n = nodes[i];
        n.port = h.port;
        n.address = h.address.ToReal();
        n.serverName = h.serverName.ToReal();
        n.documentRoot = SiteFolder(h.documentRoot);
        n.isHttps = h.isHttps;
        // Without a ServerName the aliases have no primary name to map to.
        if (!n.serverName.empty()) {
            // httpd gives a name to the first section that names it.
            for (const ByteText& alias : h.aliases) aliasMap.emplace(alias.ToReal(), n.serverName);
        }
    }
}

void KeltoApache::GetMainSiteInfo(SitesRead& r) {
    const ApacheMainServer m = ReadApacheMainServer(conf.files.front());
    r.mainSite = SiteInfo{m.serverName.ToReal(), SiteFolder(m.documentRoot),
                          m.isHttps ? Run().httpsPort : Run().httpPort, m.isHttps, L""};
    // Files any line names are never overwritten, served or not.
    for (const ByteText* line : {&m.certLine, &m.keyLine, &m.chainLine}) {
        if (!line->empty()) r.certLinesInUse.push_back(line->ToReal());
    }
    r.detectedSites.push_back(r.mainSite);
}

void KeltoApache::GetConfFileSitesInfo(std::size_t fileIndex, SitesRead& r) {
    GetSiteNodesPosRange(conf.files[fileIndex].text, siteNodes);
    GetSiteNodesConfig(siteNodes);
    for (std::size_t i = 0; i < siteNodes.size(); ++i) {
        const SiteNode& n = siteNodes[i];
        // Files any line names are never overwritten, served or not.
        for (const ByteText& line : scannedHosts[i].certFileLines) r.certLinesInUse.push_back(line.ToReal());
        if (n.port != (n.isHttps ? Run().httpsPort : Run().httpPort)) continue;
        siteNodeNames.push_back(n.serverName);
        const SiteInfo site{n.serverName, n.documentRoot.empty() ? r.mainSite.siteDir : n.documentRoot, n.port,
                            n.isHttps, n.address};
        r.detectedSites.push_back(site);
        if (!scannedHosts[i].wildcardAliases.empty() && !n.serverName.empty())
            wildcardSites.push_back(WildcardSite{scannedHosts[i].wildcardAliases, site});
        // The section's own aliases: another section with the same
        // ServerName (the TLS one of a site whose plain section names both)
        // serves only what it names itself.
        if (!n.serverName.empty()) {
            for (const ByteText& alias : scannedHosts[i].aliases) {
                SiteInfo copy = site;
                copy.siteAddr = alias.ToReal();
                r.detectedSites.push_back(std::move(copy));
            }
        }
        if (n.isHttps) httpsNames.insert(LowerAscii(n.serverName));
    }
    SortUnique(siteNodeNames);
}

void KeltoApache::GetHttpListenAddrs(SitesRead& r) {
    for (const ApacheConfFile& f : conf.files) {
        if (FindApacheListenAddrs(f, Run().httpPort, r.httpListenAddrs)) break;
    }
}

void KeltoApache::GetHttpsListenAddrs(SitesRead& r) {
    for (const ApacheConfFile& f : conf.files) {
        if (FindApacheListenAddrs(f, Run().httpsPort, r.httpsListenAddrs)) break;
    }
}

SitesRead KeltoApache::ReadSites() {
    SitesRead r;
    LogTraceW(L"KeltoApache::GetSitesInfo");
    siteNodeNames.clear();
    LoadConfig();
    GetMainSiteInfo(r);
    primaryOf.clear();
    httpsNames.clear();
    wildcardSites.clear();
    // The aliases of every file in force, in the order httpd reads them:
    // which file comes first decides nothing else.
    AliasMap allAliases;
    for (std::size_t i = 0; i < conf.files.size(); ++i) {
        GetConfFileSitesInfo(i, r);
        for (const auto& [alias, primary] : aliasMap) {
            allAliases.emplace(alias, primary);
            primaryOf.emplace(LowerAscii(alias), primary);
        }
    }
    aliasMap = std::move(allAliases);
    if (r.mainSite.siteDir.empty()) {
        for (const SiteInfo& s : r.detectedSites) {
            if (!s.siteDir.empty()) {
                r.mainSite.siteDir = s.siteDir;
                break;
            }
        }
    }
    for (SiteInfo& s : r.detectedSites) {
        if (s.siteDir.empty()) s.siteDir = r.mainSite.siteDir;
    }
    GetHttpListenAddrs(r);
    GetHttpsListenAddrs(r);
    for (const SiteInfo& s : r.detectedSites) r.siteAddrs.push_back(s.siteAddr);
    return r;
}

void KeltoApache::NoteWildcardServedNames() {
    for (const std::wstring& domain : Run().requestedDomains) {
        for (const std::wstring& name : {domain, ToggleWww(domain)}) {
            if (IsDetectedSite(name)) continue;
            const std::string bytes = ByteText::FromReal(name).Bytes();
            for (const WildcardSite& w : wildcardSites) {
                const bool served = std::any_of(w.patterns.begin(), w.patterns.end(), [&](const ByteText& p) {
                    return ApacheWildcardMatches(p.Bytes(), bytes);
                });
                if (!served) continue;
                LogInfoW(L"KeltoApache, %s is served by a ServerAlias pattern of %s", name, w.site.siteAddr);
                SiteInfo site = w.site;
                site.siteAddr = name;
                AddSiteServingName(site);
                aliasMap.emplace(name, w.site.siteAddr);
                primaryOf.emplace(LowerAscii(name), w.site.siteAddr);
                break;
            }
        }
    }
}

void KeltoApache::CheckInputSite(const SiteAddrList&) {}

bool KeltoApache::IsSupportInputSite() {
    // With several site folders, only the missing www twins of sites may be added.
    if (HasSeveralSiteDirs() && !UndetectedAreTwinsOfSites()) return false;
    return !Run().detectedSites.empty();
}
