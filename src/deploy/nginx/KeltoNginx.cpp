#include "deploy/nginx/KeltoNginx.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "deploy/CertCoverage.h"
#include "deploy/CertFiles.h"
#include "deploy/ConfigCommit.h"
#include "deploy/HostName.h"
#include "deploy/nginx/NginxHttpCertificates.h"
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
        confFiles.push_back(NginxConfFile{configPath, {}, {}, 1, {}});
    }
}

std::vector<KeltoNginx::FileBlock> KeltoNginx::ScanAllSites() const {
    std::vector<FileBlock> all;
    for (std::size_t i = 0; i < confFiles.size(); ++i) {
        const NginxConfFile& f = confFiles[i];
        if (f.siteDepth < 0) continue;
        const NginxConf conf = ScanNginxConf(f.text);
        for (NginxServerBlock& b :
             ReadNginxServerBlocksAt(f.text, conf, f.siteDepth, Run().httpPort, Run().httpsPort, ExpanderOf(i))) {
            all.push_back(FileBlock{i, std::move(b)});
        }
    }
    return all;
}

NginxIncludeExpander KeltoNginx::ExpanderOf(std::size_t file) const {
    return [this, file](const ByteText& block) { return ExpandNginxIncludes(confFiles, file, block); };
}

std::vector<std::wstring> KeltoNginx::ConfigFilesInForce() const {
    std::vector<std::wstring> paths;
    for (const NginxConfFile& f : confFiles) paths.push_back(f.path);
    return paths;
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
        // No folder for a block that names no file for the verification
        // path: a run for it is refused (RequireVerifyFolders). An alias
        // file's folder is where the run writes.
        const std::wstring aliasFile = NginxAliasFile(PrefixDir(), b);
        n.documentRoot = !b.folderRefusal.empty() ? L""
                         : aliasFile.empty()      ? NginxSiteFolder(PrefixDir(), b)
                                                  : aliasFile.substr(0, aliasFile.rfind(L'/') + 1);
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
    for (std::size_t i = 0; i < confFiles.size(); ++i) {
        const NginxConfFile& f = confFiles[i];
        if (f.siteDepth < 0) continue;
        std::vector<SiteNode> nodes;
        scannedBlocks = ReadNginxServerBlocksAt(f.text, ScanNginxConf(f.text), f.siteDepth, Run().httpPort,
                                                Run().httpsPort, ExpanderOf(i));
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
    auto siteOf = [this](std::size_t i) { return SiteOfBlock(i, siteNodes[i].serverName); };

    for (std::size_t i = 0; i < siteNodes.size(); ++i) {
        const SiteNode& n = siteNodes[i];
        const NginxServerBlock& b = scannedBlocks[i];
        if (!qualifies(n)) continue;
        if (r.mainSite.sitePort != 0 && !b.isDefaultServer && !b.namedLocal) continue;
        r.mainSite = siteOf(i);
        if (b.hasRoot) {
            defaultRoot = b.rootRaw;
            if (b.hasIndex) defaultIndex = b.indexRaw;
        }
        if (b.isDefaultServer) defaultServerSites.push_back(r.mainSite);
    }
    if (defaultServerSites.empty()) defaultServerSites.push_back(r.mainSite);

    for (std::size_t i = 0; i < siteNodes.size(); ++i) {
        const SiteNode& n = siteNodes[i];
        if (!qualifies(n)) continue;
        const SiteInfo site = siteOf(i);
        // A block named only by wildcards or expressions is still a site
        // (the main one, perhaps), but no name of it can be listed.
        if (!n.serverName.empty()) r.siteAddrs.push_back(n.serverName);
        r.detectedSites.push_back(site);
        (n.isHttps ? r.httpsListenAddrs : r.httpListenAddrs).push_back(n.address);
        // The block's own other names: another block with the same first
        // name (the TLS one of a site whose plain block names both) serves
        // only what it names itself.
        for (const ByteText& alias : scannedBlocks[i].aliases) {
            SiteInfo copy = site;
            copy.siteAddr = alias.ToReal();
            r.siteAddrs.push_back(copy.siteAddr);
            r.detectedSites.push_back(std::move(copy));
        }
        if (n.isHttps) {
            for (const ByteText* line : {&scannedBlocks[i].certLine, &scannedBlocks[i].keyLine}) {
                if (!line->empty()) r.certLinesInUse.push_back(line->ToReal());
            }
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

int KeltoNginx::SiteBlockServingOn(const std::wstring& name, bool https) const {
    std::vector<const NginxServerBlock*> on;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < siteNodes.size() && i < scannedBlocks.size(); ++i) {
        const SiteNode& n = siteNodes[i];
        if (n.isHttps != https || n.port != (https ? Run().httpsPort : Run().httpPort)) continue;
        on.push_back(&scannedBlocks[i]);
        at.push_back(i);
    }
    const int chosen = ChooseNginxBlockFor(on, name);
    return chosen < 0 ? -1 : static_cast<int>(at[static_cast<std::size_t>(chosen)]);
}

int KeltoNginx::SiteBlockServing(const std::wstring& name) const {
    // The HTTP port first, where the verification file is fetched.
    const int plain = SiteBlockServingOn(name, false);
    return plain >= 0 ? plain : SiteBlockServingOn(name, true);
}

bool KeltoNginx::AreNamesOfOneSite(const std::wstring& a, const std::wstring& b) {
    if (KeltoSubBase::AreNamesOfOneSite(a, b)) return true;
    if (EqualsNoCase(a, b)) return false;
    // One block answering both on either port makes them one site: a TLS
    // block naming the twin beside the name (an earlier deployment put it
    // there) needs a certificate for both, whatever the plain blocks name.
    for (const bool https : {false, true}) {
        const int block = SiteBlockServingOn(a, https);
        if (block >= 0 && block == SiteBlockServingOn(b, https)) return true;
    }
    return false;
}

void KeltoNginx::NotePatternServedNames() {
    for (const std::wstring& domain : Run().requestedDomains) {
        for (const std::wstring& name : {domain, ToggleWww(domain)}) {
            if (IsDetectedSite(name)) continue;
            const int block = SiteBlockServing(name);
            if (block < 0) continue;
            const SiteNode& n = siteNodes[static_cast<std::size_t>(block)];
            LogInfoW(L"KeltoNginx, %s is served by a wildcard or expression name of the server block at %s:%d",
                     name, n.documentRoot, n.port);
            AddSiteServingName(SiteOfBlock(static_cast<std::size_t>(block), name));
        }
    }
}

std::wstring KeltoNginx::PrefixDir() const { return prefixDir.empty() ? Run().webRoot : prefixDir; }

SiteInfo KeltoNginx::SiteOfBlock(std::size_t i, const std::wstring& name) const {
    const SiteNode& n = siteNodes[i];
    SiteInfo site{name, n.documentRoot, n.port, n.isHttps, n.address};
    if (!n.documentRoot.empty()) site.verifyFile = NginxAliasFile(PrefixDir(), scannedBlocks[i]);
    return site;
}

void KeltoNginx::RequireVerifyFolders() const {
    // The gateway fetches each selected name on both ports, so every block
    // serving one must name a file.
    SiteInfoList sites = Run().selectedSites;
    for (const SiteInfo& d : Run().detectedSites) {
        const bool selected = std::any_of(sites.begin(), sites.end(),
                                          [&](const SiteInfo& s) { return EqualsNoCase(s.siteAddr, d.siteAddr); });
        if (selected) sites.push_back(d);
    }
    for (const SiteInfo& s : sites) {
        if (!s.siteDir.empty()) continue;
        std::wstring why = L"nginx reads the verification file of this site through an alias";
        const int block = SiteBlockServingOn(s.siteAddr, s.isHttps);
        if (block >= 0 && !scannedBlocks[static_cast<std::size_t>(block)].folderRefusal.empty())
            why = scannedBlocks[static_cast<std::size_t>(block)].folderRefusal;
        ThrowEx(L"%s: %s, so the file it would serve is not known; nothing was changed", s.siteAddr, why);
    }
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

bool KeltoNginx::ServesCoveredName(const ByteText& serverName) const {
    const NginxServerName form = ParseNginxServerName(serverName);
    const std::string literal = form.Literal();
    if (!literal.empty()) return CertificateCovers(ByteText::FromBytes(literal).ToReal());
    for (const std::wstring& d : Run().requestedDomains) {
        if (CertificateCovers(d) && MatchNginxServerName(form, ByteText::FromReal(d).Bytes()).kind !=
                                        NginxNameMatch::Kind::None)
            return true;
    }
    return false;
}

int KeltoNginx::ChooseSiteBlock(const std::vector<FileBlock>& blocks, const std::wstring& name,
                                const std::function<bool(const NginxServerBlock&)>& pass) {
    std::vector<const NginxServerBlock*> on;
    std::vector<int> at;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!pass(blocks[i].block)) continue;
        on.push_back(&blocks[i].block);
        at.push_back(static_cast<int>(i));
    }
    const int chosen = ChooseNginxBlockFor(on, name);
    return chosen < 0 ? -1 : at[static_cast<std::size_t>(chosen)];
}

void KeltoNginx::RequireWellFormed(const ByteText& text, const std::wstring& path) const {
    const NginxConf conf = ScanNginxConf(text);
    if (conf.balanced) return;
    ThrowEx(L"%s, line %d: %s; it is left unchanged", path, static_cast<int>(NginxLineOf(text, conf.faultAt)),
            conf.fault);
}

void KeltoNginx::RequireCovered(const NginxServerBlock& block) const {
    // The host names it serves as they stand; a wildcard or an expression
    // serves names no certificate of this system could list.
    std::vector<ByteText> names{block.serverName};
    names.insert(names.end(), block.aliases.begin(), block.aliases.end());
    for (const ByteText& name : names) {
        if (!name.empty() && !CertificateCovers(name.ToReal())) {
            ThrowEx(L"the TLS server block of %s also serves %s, which the new certificate does not name; "
                    L"nginx.conf is left unchanged",
                    block.serverName.ToReal(), name.ToReal());
        }
    }
}

void KeltoNginx::RequireCurrentNamesKept() const {
    const std::vector<FileBlock> sites = ScanAllSites();
    const std::vector<NginxHttpCertificate> httpLevel = NginxHttpLevelCertificates(confFiles);
    const auto onHttps = [this](const NginxServerBlock& b) { return NginxBlockListensOn(b, Run().httpsPort); };
    for (const std::wstring& domain : Run().requestedDomains) {
        bool onHttpsPort = false;
        const int chosen = ChooseEditBlock(sites, domain, onHttpsPort);
        if (chosen < 0) continue;
        const FileBlock& fb = sites[static_cast<std::size_t>(chosen)];
        const NginxServerBlock& b = fb.block;
        // A plain block gets a TLS copy of its own: no certificate is replaced.
        if (!b.isHttps && !onHttpsPort) continue;
        const ByteText& blockText = confFiles[fb.file].text;
        const std::size_t firstByte = blockText.Bytes().find_first_not_of(" \t\r\n", b.begin);
        const std::size_t blockAt = firstByte == std::string::npos ? b.begin : firstByte;
        const std::wstring& blockPath = confFiles[fb.file].path;
        const int blockLine = static_cast<int>(NginxLineOf(blockText, blockAt));
        const std::wstring site = b.serverName.empty() ? domain : b.serverName.ToReal();

        // What it presents now: its own certificates, else (nginx takes none
        // from above once a block names one) those of the http level.
        struct Presented {
            ByteText line, value;
            std::size_t file = 0, at = 0;
            bool inherited = false;
        };
        std::vector<Presented> presented;
        for (const auto& [line, value] : b.certificates) {
            presented.push_back({line, value, fb.file, blockAt, false});
        }
        if (presented.empty()) {
            for (const NginxHttpCertificate& c : httpLevel) presented.push_back({c.line, c.value, c.file, c.at, true});
        }
        const auto where = [this](const Presented& p) {
            return std::make_pair(confFiles[p.file].path,
                                  static_cast<int>(NginxLineOf(confFiles[p.file].text, p.at)));
        };
        for (const Presented& p : presented) {
            if (!NginxCertificateIsVariable(p.value)) continue;
            const auto [path, line] = where(p);
            ThrowEx(L"%s, line %d: the TLS server block of %s names its certificate through a variable (%s), so "
                    L"it serves each name with that name's own certificate; one fixed certificate would replace "
                    L"them all; nothing was changed",
                    path, line, site, p.line.ToReal());
        }

        std::vector<std::wstring> names;
        for (const NginxServerName& n : b.names) {
            const std::string literal = n.Literal();
            if (!literal.empty()) names.push_back(ByteText::FromBytes(literal).ToReal());
        }
        // What nginx answers with this block on the HTTPS port.
        const auto serves = [&](const std::wstring& host) { return ChooseSiteBlock(sites, host, onHttps) == chosen; };
        for (const Presented& p : presented) {
            std::wstring certPath = p.value.ToReal();
            if (certPath.empty()) continue;
            if (certPath.front() != L'/') certPath = confDir + certPath;
            std::string pem;
            struct stat st {};
            constexpr std::size_t kMaxCertFile = 1u << 20;
            if (::stat(WideToUtf8(certPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                !ReadFileBytes(certPath, pem, kMaxCertFile)) {
                LogWarnW(L"KeltoNginx, the current certificate %s of the TLS server block of %s cannot be read",
                         certPath, site);
                continue;
            }
            const std::wstring lost = NameLosingCertificate(pem, names, serves, "", Run().requestedDomains);
            if (lost.empty()) continue;
            if (!p.inherited) {
                ThrowEx(L"%s, line %d: the TLS server block of %s also serves %s, which the new certificate does not "
                        L"name (its certificate %s does); nothing was changed",
                        blockPath, blockLine, site, lost, certPath);
            }
            const auto [path, line] = where(p);
            ThrowEx(L"%s, line %d: the TLS server block of %s also serves %s, which the new certificate does not name "
                    L"(the certificate %s it takes from the http level, %s line %d, does); nothing was changed",
                    blockPath, blockLine, site, lost, certPath, path, line);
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
    const std::vector<FileBlock> after = ScanAllSites();
    std::vector<NginxServerBlock> blocks;
    for (const FileBlock& fb : after) blocks.push_back(fb.block);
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
        // The block nginx chooses for the name on the HTTPS port must be a
        // TLS one with the new certificate.
        const int chosen = ChooseSiteBlock(
            after, domain, [this](const NginxServerBlock& b) { return NginxBlockListensOn(b, Run().httpsPort); });
        const NginxServerBlock* b = chosen < 0 ? nullptr : &blocks[static_cast<std::size_t>(chosen)];
        if (!b || !NginxBlockListensTlsOn(*b, Run().httpsPort) || b->certValue != crt) {
            ThrowEx(
                L"%s would not be served over HTTPS on port %d with the new certificate by this "
                L"configuration; nginx.conf is left unchanged",
                domain, Run().httpsPort);
        }
    }
}

int KeltoNginx::ChooseEditBlock(const std::vector<FileBlock>& sites, const std::wstring& domain,
                                bool& onHttpsPort) const {
    // The block nginx itself would answer the name with: on the HTTPS
    // port where one serves it there (a TLS block on another port, 8443,
    // is left as it is), else on the HTTP port.
    int chosen = ChooseSiteBlock(sites, domain, [this](const NginxServerBlock& b) {
        return NginxBlockListensOn(b, Run().httpsPort);
    });
    onHttpsPort = chosen >= 0;
    if (!onHttpsPort) {
        chosen = ChooseSiteBlock(sites, domain, [this](const NginxServerBlock& b) {
            return !b.isHttps && NginxBlockListensOn(b, Run().httpPort);
        });
    }
    return chosen;
}

ByteText KeltoNginx::WithIncludesToEdit(const FileBlock& fb, bool inPlace) const {
    const ByteText& fileText = confFiles[fb.file].text;
    ByteText block = fileText.Substr(fb.block.begin, fb.block.end - fb.block.begin);
    const std::vector<NginxBlockInclude> includes = NginxIncludesOfBlock(confFiles, fb.file, block);
    // From the last, so that the earlier positions stay.
    for (auto it = includes.rbegin(); it != includes.rend(); ++it) {
        const NginxBlockInclude& inc = *it;
        const bool certificate = inc.Holds("ssl_certificate") || inc.Holds("ssl_certificate_key");
        if (inPlace) {
            // nginx loads every certificate a server names: ours must
            // replace the included ones, and the file may serve other
            // sites, so it is never rewritten. The block reads its lines
            // where the include stood instead, ours in place of its pair.
            if (!certificate) continue;
        } else if (!certificate && !inc.Holds("listen") && !inc.Holds("server_name")) {
            // The TLS copy may read the rest where it stands.
            continue;
        }
        // The copy moves its own listens and names; the included file stays
        // as it is for the plain block and every other one.
        block.Replace(inc.begin, inc.end - inc.begin, inc.Inlined(block));
    }
    return block;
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
        bool onHttpsPort = false;
        const int chosen = ChooseEditBlock(sites, domain, onHttpsPort);
        if (chosen < 0) continue;
        const FileBlock& fb = sites[static_cast<std::size_t>(chosen)];
        const NginxServerBlock& b = fb.block;
        // The block is edited in the file that holds it.
        ByteText& fileText = confFiles[fb.file].text;
        const ByteText text = WithIncludesToEdit(fb, b.isHttps || onHttpsPort);
        // What the includes left in place set is the block's already.
        const NginxBlockSettings included = NginxServerSettings(ExpandNginxIncludes(confFiles, fb.file, text));
        ByteText block;
        bool inPlace = true;
        bool ownListens = false;  // the block keeps its listen addresses
        // Listens brought by an include are the included file's: the block
        // has them already, and one written beside them would repeat them.
        const bool listensIncluded = !b.listens.empty() && !NginxBlockTextListens(text);
        const bool tlsListens = NginxBlockListensTlsOn(b, Run().httpsPort);
        if (b.ownCertificate) {
            RequireCovered(b);
            block = listensIncluded && tlsListens ? ReplaceCertificateLinesText(text, SslParams(), included)
                                                  : CreateHttpsSiteNode(text, included);
        } else if (b.isHttps || onHttpsPort) {
            // TLS there already, with a certificate from the http
            // level: a copy would repeat its listens. Lines of its own
            // change what this block presents and nothing else.
            RequireCovered(b);
            block = listensIncluded || tlsListens ? AddCertificateLinesText(text, SslParams())
                                                  : AddCertificateInPlaceText(text, SslParams());
            ownListens = true;
        } else {
            inPlace = false;
            block = CreateHttpsSiteNode(text, included);
            // The copy serves only names the new certificate covers; a
            // wildcard or expression stays as written when it serves one.
            block = KeepServerNamesText(block, [this](const ByteText& n) { return ServesCoveredName(n); });
        }

        if (TwinJoinsSiteOf(domain, fullChainPem)) AddServerNameAlias(block, ToggleWww(domain));
        if (!ownListens) {
            // A block named only by patterns listens where the name is.
            const std::wstring name = b.serverName.empty() ? domain : b.serverName.ToReal();
            block = ReplaceLocalListenAddress(block, LocalAddressOf(name));
        }

        if (inPlace)
            fileText.Replace(b.begin, b.end - b.begin, block);
        else
            fileText.Insert(b.end, block);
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

ByteText KeltoNginx::CreateHttpsSiteNode(const ByteText& block, const NginxBlockSettings& included) {
    LogTraceW(L"%s", L"KeltoNginx::CreateHttpsSiteNode");
    ByteText moved = block;
    ConfigSiteNodeHttpsPort(moved);
    // Moving the listen again is a no-op; the text edit starts from the block
    // as it is.
    return CreateHttpsSiteNodeText(moved, SslParams(), included);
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

