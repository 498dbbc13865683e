// The Apache configurator's SSL edits: the module, the HTTPS Listen line, an
// SSL VirtualHost for every requested site, the main server, and new sections
// for requested names no site serves. Everything happens in memory; the
// files are written together at the end.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/XmlDocument.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "deploy/CertCoverage.h"
#include "deploy/HostName.h"
#include "common/Utf8Conv.h"
#include "deploy/apache/ApacheHttpsLayout.h"
#include "deploy/apache/ApacheIncludedCert.h"
#include "deploy/apache/ApacheMadeSections.h"
#include "deploy/apache/ApacheSslEdit.h"
#include "deploy/apache/KeltoApache.h"
#include "platform/FileKind.h"
#include "platform/Resolver.h"

namespace {

bool IsLocalAddress(const std::wstring& a) { return EqualsNoCase(a, L"127.0.0.1") || EqualsNoCase(a, L"localhost"); }

// The section a block holds, without the blank lines that frame it.
ByteText SectionOfBlock(const ByteText& block) {
    std::string bytes = block.Bytes();
    bytes.erase(0, std::min(bytes.size(), bytes.find_first_not_of('\n')));
    while (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\n\n") == 0) bytes.pop_back();
    return ByteText::FromBytes(bytes);
}

}  // namespace

ApacheSslParams KeltoApache::SslParams() const {
    // The paths are real text; the configuration holds their UTF-8 bytes.
    return ApacheSslParams{Run().httpsPort, ByteText::FromReal(crtFilePath), ByteText::FromReal(keyFilePath),
                           ByteText::FromReal(chainFilePath)};
}

void KeltoApache::Rescan(std::size_t) {
    // The whole tree is judged again: a module loaded in one file activates
    // <IfModule> sections (and the Includes in them) in every other.
    ApacheConfTree fresh = ReloadApacheConfTree(conf, Run().webRoot, MainConf());
    bool sameFiles = fresh.files.size() == conf.files.size();
    for (std::size_t i = 0; sameFiles && i < conf.files.size(); ++i) sameFiles = fresh.files[i].path == conf.files[i].path;
    if (!sameFiles) {
        conf = std::move(fresh);
        GetSslConfPath();
        GetVhostsConfPath();
        return;
    }
    // The same files: the entries stay where they are for whoever holds one.
    for (std::size_t i = 0; i < conf.files.size(); ++i) {
        conf.files[i].scan = std::move(fresh.files[i].scan);
        conf.files[i].active = std::move(fresh.files[i].active);
        conf.files[i].included = std::move(fresh.files[i].included);
    }
    conf.defines = std::move(fresh.defines);
    conf.values = std::move(fresh.values);
    conf.modules = std::move(fresh.modules);
    conf.order = std::move(fresh.order);
}

std::size_t KeltoApache::NewBlockFile() const {
    for (const std::wstring* path : {&httpdSslConfPath, &sslConfPath, &vhostsConfPath}) {
        const int i = conf.IndexOf(*path);
        if (i > 0) return static_cast<std::size_t>(i);
    }
    return 0;
}

void KeltoApache::ConfigSslModule() {
    // Loaded anywhere already (or built in): a second load only warns; leave
    // the administrator's line alone.
    for (const std::vector<std::string>* list : {&conf.builtIn, &conf.modules}) {
        if (std::find(list->begin(), list->end(), "ssl_module") != list->end()) return;
    }
    if (EnableModuleByLinks("ssl")) {
        Rescan(0);
        return;
    }
    ApacheConfFile& main = conf.files.front();
    std::size_t at = 0;
    for (std::size_t i = 0; i < main.scan.directives.size(); ++i) {
        const ApacheDirective& d = main.scan.directives[i];
        if (main.active[i] && d.kind == ApacheDirective::Kind::Simple && ApacheNameIs(main.text, d, "LoadModule")) {
            at = d.end;
        }
    }
    InsertLineAt(main.text, at, ByteText::FromBytes(kApacheSslModuleLine));
    conf.modules.push_back("ssl_module");
    Rescan(0);
}

bool KeltoApache::EnableModuleByLinks(const std::string& module) {
    // Only where the configuration reads its modules from mods-enabled/,
    // and the module is offered in mods-available/.
    const std::wstring enabled = Run().webRoot + L"mods-enabled/";
    const std::wstring available = Run().webRoot + L"mods-available/";
    const bool layoutUsesLinks = std::any_of(conf.files.begin(), conf.files.end(), [&](const ApacheConfFile& f) {
        return f.path.starts_with(enabled);
    });
    const std::wstring load = available + Utf8ToWide(module) + L".load";
    if (!layoutUsesLinks || !platform::IsRegularFile(WideToUtf8(load))) return false;
    auto isLoaded = [&](const std::string& name) {
        const std::string m = name + "_module";
        for (const std::vector<std::string>* list : {&conf.builtIn, &conf.modules}) {
            if (std::find(list->begin(), list->end(), m) != list->end()) return true;
        }
        return false;
    };
    auto entryExists = [](const std::wstring& path) {
        struct stat st {};
        return ::lstat(WideToUtf8(path).c_str(), &st) == 0;
    };
    // The module with what its .load file says it depends on ("# Depends:
    // a b"), each with its .conf, as the layout's own tool enables them.
    std::vector<std::string> pending{module};
    std::set<std::string> seen;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!seen.insert(name).second || (name != module && isLoaded(name))) continue;
        const std::wstring wide = Utf8ToWide(name);
        ByteText loadText;
        if (!ReadTextFile(available + wide + L".load", loadText)) {
            LogWarnW(L"KeltoApache, module %s needs %s, which mods-available does not offer", Utf8ToWide(module), wide);
            continue;
        }
        for (const wchar_t* ext : {L".load", L".conf"}) {
            const std::wstring link = enabled + wide + ext;
            if (platform::IsRegularFile(WideToUtf8(available + wide + ext)) && !entryExists(link)) {
                conf.plannedLinks[link] = available + wide + ext;
            }
        }
        const std::string& text = loadText.Bytes();
        const std::size_t depends = text.find("# Depends:");
        if (depends == std::string::npos) continue;
        std::size_t end = text.find('\n', depends);
        std::string list = text.substr(depends + 10, end == std::string::npos ? std::string::npos : end - depends - 10);
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t b = list.find_first_not_of(" \t\r", at);
            if (b == std::string::npos) break;
            const std::size_t e = list.find_first_of(" \t\r", b);
            pending.push_back(list.substr(b, e == std::string::npos ? std::string::npos : e - b));
            at = e == std::string::npos ? list.size() : e;
        }
    }
    return !conf.plannedLinks.empty();
}

void KeltoApache::ConfigHttpsListen() {
    bool listened = false;
    SiteAddrList addrs;
    bool wildcard = false;
    for (const ApacheConfFile& f : conf.files) {
        const std::size_t before = addrs.size();
        wildcard = FindApacheListenAddrs(f, Run().httpsPort, addrs) || wildcard;
        listened = listened || addrs.size() > before;
        if (wildcard) break;
    }
    // Never the virtual-hosts file: the listen line belongs with the SSL setup.
    std::size_t target = 0;
    if (httpdSslIncluded) target = static_cast<std::size_t>(conf.IndexOf(httpdSslConfPath));
    else if (sslConfIncluded) target = static_cast<std::size_t>(conf.IndexOf(sslConfPath));
    if (listened) {
        if (wildcard) return;
        SiteAddrList wanted;
        for (const std::wstring& d : Run().requestedDomains) wanted.push_back(Run().domainPlan.AddressOf(d));
        SortUnique(wanted);
        if (wanted.size() == 1) return;
        SortUnique(addrs);
        if (std::all_of(wanted.begin(), wanted.end(),
                        [&](const std::wstring& a) { return std::binary_search(addrs.begin(), addrs.end(), a); })) {
            return;
        }
    }
    // The target file's Listen line for the port (an address-bound one
    // included) becomes the plain one; without one, a new line follows its
    // last Listen line.
    ApacheConfFile& file = conf.files[target];
    const std::string line = "Listen " + std::to_string(Run().httpsPort);
    std::size_t after = 0;
    for (std::size_t i = 0; i < file.scan.directives.size(); ++i) {
        const ApacheDirective& d = file.scan.directives[i];
        if (!file.active[i] || d.kind != ApacheDirective::Kind::Simple || !ApacheNameIs(file.text, d, "Listen")) continue;
        ByteText host;
        int port = -1;
        if (ApacheListenOf(file.text, d, host, port) && port == Run().httpsPort) {
            ReplaceDirectiveLine(file.text, d.lineBegin, d.end, ByteText::FromBytes(line));
            Rescan(target);
            return;
        }
        after = d.end;
    }
    InsertLineAt(file.text, after, ByteText::FromBytes(line + "\n"));
    Rescan(target);
}

void KeltoApache::ConfigSiteNodes(std::size_t fileIndex) {
    auto requested = [&](const std::wstring& name) {
        return std::any_of(Run().requestedDomains.begin(), Run().requestedDomains.end(),
                           [&](const std::wstring& d) { return EqualsNoCase(d, name); });
    };
    for (const std::wstring& domain : Run().requestedDomains) {
        // An alias is served by its main name's section. When that name is
        // not requested itself, the alias gets an SSL copy of the section
        // under its own name, so the new certificate never serves a name it
        // does not carry.
        std::wstring sectionName = domain;
        const auto alias = primaryOf.find(LowerAscii(domain));
        bool renamed = alias != primaryOf.end() && !EqualsNoCase(alias->second, domain);
        if (renamed && requested(alias->second)) {
            // The main name's sections serve it, unless it has a TLS section
            // of its own (the www section the site redirects to), which
            // answers it on the HTTPS port whatever the main name's says.
            if (httpsNames.count(LowerAscii(domain)) == 0) continue;
            renamed = false;
        }
        if (renamed) sectionName = alias->second;
        Rescan(fileIndex);
        ApacheConfFile& file = conf.files[fileIndex];
        const std::vector<ApacheVirtualHost> hosts = ReadApacheVirtualHosts(conf, fileIndex, Run().httpPort);
        // A name with an SSL section in any file gets that one updated, not
        // a second copy of its HTTP section.
        const bool hasHttps = httpsNames.count(LowerAscii(sectionName)) != 0;
        for (const ApacheVirtualHost& h : hosts) {
            if (!EqualsNoCase(h.serverName.ToReal(), sectionName) || (hasHttps && !h.isHttps) ||
                (h.port != Run().httpPort && h.port != Run().httpsPort)) {
                continue;
            }
            LogTraceW(L"%s", L"KeltoApache::CreateHttpsSiteNode");
            ByteText block = CreateHttpsSiteNodeText(file.text.Substr(h.begin, h.end - h.begin), SslParams());
            if (h.inheritsCertificate) RequireOneServerCertificate(h);
            if (!h.includedCertLines.empty() || h.inheritsCertificate) {
                // Its certificate lines stand in included files (or at the
                // server level, where they stay for every other section):
                // ours go after them, where httpd takes them instead.
                CheckIncludedCertLines(conf, h, Run().webRoot);
                const ApacheSslLinesToAdd add{!h.isHttps,
                                              h.sslProtocol.empty() || ApacheProtocolAllowsOld(h.sslProtocol.Bytes()),
                                              !h.hasCipherSuite};
                block = CreateHttpsSiteNodeLastText(file.text.Substr(h.begin, h.end - h.begin), SslParams(), add);
                // A copy of a plain section goes after it between blank lines.
                if (!h.isHttps) block = ByteText::FromBytes("\n") + block + ByteText::FromBytes("\n");
            }
            if (renamed) {
                // Its name is the ServerName now; an alias repeating it goes.
                block = KeepServerAliasesText(SetServerNameText(block, domain),
                                              [&](const std::wstring& n) { return !EqualsNoCase(n, domain); });
            }
            if (TwinJoinsSiteOf(domain, issuedCertPem)) block = AddServerAliasText(block, ToggleWww(domain));
            // Requested names it answers through a ServerAlias pattern are
            // named in it, as the pattern does not stay in a copy.
            for (const std::wstring& other : Run().requestedDomains) {
                const auto primary = primaryOf.find(LowerAscii(other));
                if (!renamed && primary != primaryOf.end() && EqualsNoCase(primary->second, domain) &&
                    httpsNames.count(LowerAscii(other)) == 0)
                    block = AddServerAliasText(block, other);
            }
            // A section bound to a loopback address keeps it: the SSL copy
            // answers where the HTTP section does.
            if (h.isHttps && !renamed) {
                file.text.Replace(h.begin, h.end - h.begin, block);
            } else {
                // A copy answers only for names the certificate carries;
                // the others keep being served where they were.
                block = KeepServerAliasesText(block, [&](const std::wstring& n) { return CertificateCovers(n); });
                // The copy an earlier run made for the name is made again in
                // its place; a section of the name that is not ours stays as
                // it is.
                if (renamed) {
                    if (const std::optional<std::pair<std::size_t, ApacheVirtualHost>> own = OwnSectionFor(domain)) {
                        const ByteText section = SectionOfBlock(block);
                        const ApacheVirtualHost& o = own->second;
                        conf.files[own->first].text.Replace(o.begin, o.end - o.begin, section);
                        NoteMadeSection(own->first, section);
                        break;
                    }
                }
                NoteMadeSection(fileIndex, SectionOfBlock(block));
                // An SSL section goes in whole after the one it was made from.
                if (h.isHttps) block = ByteText::FromBytes("\n") + block;
                // A plain section that also listens on the HTTPS port hands
                // that port to its copy: httpd cannot serve one section
                // plain on one port and with TLS on another.
                const ByteText original =
                    h.isHttps ? file.text.Substr(h.begin, h.end - h.begin)
                              : DropPortFromOpeningText(file.text.Substr(h.begin, h.end - h.begin), Run().httpsPort);
                file.text.Replace(h.begin, h.end - h.begin, original + block);
            }
            break;
        }
    }
    Rescan(fileIndex);
}

void KeltoApache::RequireOneServerCertificate(const ApacheVirtualHost& h) const {
    // httpd fills a section's certificate list from the server level's past
    // the entries the section sets itself: one line of ours would leave the
    // second pair presented beside (or instead of) the new certificate.
    const ApacheServerCertificates server = ReadApacheServerCertificates(conf);
    if (server.certLines.size() < 2 && server.keys < 2) return;
    std::wstring lines;
    for (const ByteText& line : server.certLines) lines += (lines.empty() ? L"" : L"; ") + line.ToReal();
    ThrowEx(L"the TLS <VirtualHost> of %s presents the certificates set for the whole server (%s); lines of its own "
            L"would replace only the first of them, so the configuration is left unchanged",
            h.serverName.ToReal(), lines);
}

void KeltoApache::ConfigMainServer() {
    LogTraceW(L"%s", L"KeltoApache::ConfigMainSite");
    // The new certificate names the requested sites only: the main server
    // keeps what it serves unless it is one of them.
    const bool requested = std::any_of(Run().requestedDomains.begin(), Run().requestedDomains.end(),
                                       [&](const std::wstring& d) { return EqualsNoCase(d, Run().mainSite.siteAddr); });
    if (!requested) return;
    if (Run().mainSite.isHttps) {
        conf.files.front().text = ConfigMainServerSslText(conf.files.front().text, SslParams());
        Rescan(0);
        return;
    }
    const std::wstring& name = Run().mainSite.siteAddr;
    if (!Run().domainPlan.IsValidSiteAddr(name) ||
        std::binary_search(siteNodeNames.begin(), siteNodeNames.end(), name) ||
        name.find(L"localhost") != std::wstring::npos || name.find(L"127.0.0.1") != std::wstring::npos) {
        return;
    }
    const std::size_t target = NewBlockFile();
    const ByteText block = CreateHttpsVirtualHost(Run().mainSite);
    conf.files[target].text += block;
    NoteMadeSection(target, SectionOfBlock(block));
    Rescan(target);
    siteNodeNames.push_back(name);
    SortUnique(siteNodeNames);
}

ByteText KeltoApache::CreateHttpsVirtualHost(const SiteInfo& site) {
    std::wstring folder = site.siteDir;
    while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
    ByteText block = CreateHttpsVirtualHostText(GetVirtualHostIP(site.siteAddr), site.siteAddr, folder, SslParams());
    if (TwinJoinsSiteOf(site.siteAddr, issuedCertPem)) block = AddServerAliasText(block, ToggleWww(site.siteAddr));
    return block;
}

std::wstring KeltoApache::GetVirtualHostIP(const std::wstring& siteAddr) {
    for (const SiteInfo& s : Run().detectedSites) {
        if (s.siteIP.empty() || IsLocalAddress(s.siteIP)) continue;
        if (Run().domainPlan.HaveSameAddress(s.siteAddr, siteAddr)) {
            LogInfoW(L"same ip is %s!!! siteaddr is %s, default siteaddr is %s", s.siteIP, siteAddr, s.siteAddr);
            return s.siteIP;
        }
    }
    return L"*";
}

void KeltoApache::ConfigInputSite() {
    LogTraceW(L"%s", L"KeltoApache::ConfigInputSite");
    RequireInputSitesSupported();
    for (const std::wstring& domain : Run().requestedDomains) {
        if (IsDetectedSiteOrTwin(domain) || std::binary_search(siteNodeNames.begin(), siteNodeNames.end(), domain)) {
            continue;
        }
        const SiteInfo site{domain, Run().mainSite.siteDir, Run().httpsPort, true, L""};
        const std::size_t target = NewBlockFile();
        const ByteText block = CreateHttpsVirtualHost(site);
        conf.files[target].text += block;
        NoteMadeSection(target, SectionOfBlock(block));
        Rescan(target);
        AddInputSite(site);
        siteNodeNames.push_back(domain);
        SortUnique(siteNodeNames);
    }
}

void KeltoApache::EditConfig() {
    // Names enter the configuration text: only plain domain names do.
    for (const std::wstring& domain : Run().requestedDomains) {
        if (!Run().domainPlan.IsUsableName(domain)) ThrowEx(L"%s is no usable domain name", domain);
    }
    // Read while the files are as they stand, before any edit.
    MadeBefore();
    madeTexts.clear();
    ConfigSslModule();
    ConfigHttpsListen();
    for (std::size_t i = 0; i < conf.files.size(); ++i) {
        const ApacheConfFile& f = conf.files[i];
        if (f.path == httpdSslConfPath || (f.path == sslConfPath && !httpdSslIncluded)) {
            SetSessionCache(i);
        }
        ConfigSiteNodes(i);
        if (i == 0) ConfigMainServer();
    }
    ConfigInputSite();
}

std::vector<std::wstring> KeltoApache::PlanConfigEdit() {
    LoadConfig();
    // The edit made in memory and thrown away: what it changes is known
    // before anything is asked of the gateway or written.
    const ApacheConfTree keptConf = conf;
    const SiteAddrList keptNames = siteNodeNames;
    const InputSitesMark keptSites = MarkInputSites();
    const std::wstring keptSsl = sslConfPath, keptHttpdSsl = httpdSslConfPath, keptVhosts = vhostsConfPath;
    const bool keptSslIn = sslConfIncluded, keptHttpdSslIn = httpdSslIncluded, keptVhostsIn = vhostsIncluded;
    auto restore = [&] {
        conf = keptConf;
        siteNodeNames = keptNames;
        RollBackInputSites(keptSites);
        sslConfPath = keptSsl, httpdSslConfPath = keptHttpdSsl, vhostsConfPath = keptVhosts;
        sslConfIncluded = keptSslIn, httpdSslIncluded = keptHttpdSslIn, vhostsIncluded = keptVhostsIn;
    };
    std::vector<std::wstring> changed;
    try {
        EditConfig();
        // Judged on the planned names before the gateway is asked, as the
        // configuration step judges the issued certificate.
        RequireSectionsCovered(ReadApacheLayout(ReloadApacheConfTree(conf, Run().webRoot, MainConf())));
    } catch (...) {
        restore();
        throw;
    }
    for (const ApacheConfFile& f : conf.files) {
        if (f.text != f.asRead) changed.push_back(f.path);
    }
    restore();
    return changed;
}

FileChanges KeltoApache::PlanConfigEdits() {
    LogTraceW(L"%s", L"KeltoApache::ConfigCert");
    LoadConfig();
    const ApacheLayout before = ReadApacheLayout(conf);
    EditConfig();
    CheckServedOverHttps(before);
    NoteMadeSectionsAfterEdit();
    return ChangedFiles();
}

const std::vector<ApacheMadeSection>& KeltoApache::MadeBefore() {
    if (madeBefore) return *madeBefore;
    std::vector<ApacheMadeSection> listed;
    CXmlDocument doc;
    if (doc.LoadFile(BackupXmlPath()) && doc.FindElement(L"config") && doc.EnterElement()) listed = ReadMadeSections(doc);
    // Only those standing in the files as they are now: the run replaces
    // them, and an undo of it brings them back.
    std::vector<ApacheMadeSection> standing;
    for (std::size_t i = 0; i < conf.files.size() && !listed.empty(); ++i) {
        const ApacheConfFile& f = conf.files[i];
        for (const ApacheVirtualHost& h : ReadApacheVirtualHosts(conf, i, Run().httpPort)) {
            const ByteText section = f.text.Substr(h.begin, h.end - h.begin);
            if (IsMadeSection(listed, f.path, section)) standing.push_back(MadeSectionOf(f.path, section));
        }
    }
    madeBefore = std::move(standing);
    return *madeBefore;
}

std::optional<std::pair<std::size_t, ApacheVirtualHost>> KeltoApache::OwnSectionFor(const std::wstring& name) {
    for (std::size_t i = 0; i < conf.files.size(); ++i) {
        const ApacheConfFile& f = conf.files[i];
        for (const ApacheVirtualHost& h : ReadApacheVirtualHosts(conf, i, Run().httpPort)) {
            if (h.isHttps && h.port == Run().httpsPort && EqualsNoCase(h.serverName.ToReal(), name) &&
                IsMadeSection(MadeBefore(), f.path, f.text.Substr(h.begin, h.end - h.begin))) {
                return std::make_pair(i, h);
            }
        }
    }
    return std::nullopt;
}

void KeltoApache::NoteMadeSection(std::size_t fileIndex, const ByteText& section) {
    madeTexts.emplace_back(conf.files[fileIndex].path, section);
}

void KeltoApache::NoteMadeSectionsAfterEdit() {
    madeAfter = MadeBefore();
    for (std::size_t i = 0; i < conf.files.size(); ++i) {
        const ApacheConfFile& f = conf.files[i];
        for (const ApacheVirtualHost& h : ReadApacheVirtualHosts(conf, i, Run().httpPort)) {
            const ByteText section = f.text.Substr(h.begin, h.end - h.begin);
            const bool written = std::any_of(madeTexts.begin(), madeTexts.end(), [&](const auto& m) {
                return m.first == f.path && m.second == section;
            });
            if (written && !IsMadeSection(madeAfter, f.path, section)) madeAfter.push_back(MadeSectionOf(f.path, section));
        }
    }
}

void KeltoApache::SetSessionCache(std::size_t fileIndex) {
    ApacheConfFile& f = conf.files[fileIndex];
    for (std::size_t i = 0; i < f.scan.directives.size(); ++i) {
        const ApacheDirective& d = f.scan.directives[i];
        if (f.active[i] && d.kind == ApacheDirective::Kind::Simple && ApacheNameIs(f.text, d, "SSLSessionCache")) {
            ReplaceDirectiveLine(f.text, d.lineBegin, d.end,
                                 ByteText::FromBytes((apacheVersion == L"2.0" || apacheVersion.rfind(L"2.0.", 0) == 0) ? "SSLSessionCache none"
                                                                             : "SSLSessionCache nonenotnull"));
            Rescan(fileIndex);
            return;
        }
    }
}

bool KeltoApache::CertificateCovers(const std::wstring& name) const {
    return ::CertificateCovers(issuedCertPem, Run().requestedDomains, name);
}

void KeltoApache::CheckServedOverHttps(const ApacheLayout& before) {
    // The edited files as httpd will read them: what is active is judged
    // again from the start, with ssl_module loaded now.
    const ApacheConfTree after = ReloadApacheConfTree(conf, Run().webRoot, MainConf());
    const ApacheLayout layout = ReadApacheLayout(after);
    const std::wstring crt = ApacheConfPath(Run().webRoot, crtFilePath);
    auto isNewCert = [&](const ByteText& file) {
        return !file.empty() && ApacheConfPath(Run().webRoot, file.ToReal()) == crt;
    };
    auto addressOf = [&](const ByteText& host) {
        const std::wstring h = host.ToReal();
        if (EqualsNoCase(h, L"localhost")) return std::string("127.0.0.1");
        return WideToUtf8(Run().domainPlan.AddressOf(h));
    };
    // Another site's plain section on the port would start getting TLS
    // handshakes (and our certificate) it cannot answer; when the port
    // served TLS already, nothing new breaks.
    const bool tlsBefore = std::any_of(before.sections.begin(), before.sections.end(),
                                       [&](const ApacheSection& s) { return s.ssl && s.On(Run().httpsPort); });
    if (!tlsBefore) {
        for (const ApacheSection& s : layout.sections) {
            if (s.On(Run().httpsPort, false) && !s.ssl) {
                ThrowEx(
                    L"the plain HTTP site %s has a <VirtualHost> on the HTTPS port %d; TLS on that port would "
                    L"break it, so the configuration is left unchanged",
                    s.FirstName(), Run().httpsPort);
            }
        }
    }
    // TLS never reaches what served plain HTTP on the HTTP port (a section
    // inherits the main server's SSLEngine).
    if (!before.mainSsl && layout.mainSsl) {
        ThrowEx(
            L"TLS for the main server %s would also reach its plain HTTP port %d; the configuration is left "
            L"unchanged",
            Run().mainSite.siteAddr, Run().httpPort);
    }
    for (const ApacheSection& s : layout.sections) {
        if (s.ssl && s.On(Run().httpPort, false)) {
            const bool wasSsl =
                std::any_of(before.sections.begin(), before.sections.end(), [&](const ApacheSection& b) {
                    return b.ssl && b.On(Run().httpPort, false) && b.FirstName() == s.FirstName();
                });
            if (!wasSsl) {
                ThrowEx(
                    L"the site %s would answer its plain HTTP port %d with TLS; the configuration is left unchanged",
                    s.FirstName(), Run().httpPort);
            }
        }
    }
    for (const std::wstring& domain : Run().requestedDomains) {
        // Connections for the name arrive at its address when that is one of
        // this machine's; behind address translation they arrive at one we
        // cannot know, and any section for the port that names it (else the
        // first for every address) is taken to answer.
        const std::string address = WideToUtf8(Run().domainPlan.AddressOf(domain));
        const bool arrivesThere = !address.empty() && platform::IsLocalIpv4Address(address);
        const ApacheSection* s = nullptr;
        if (!arrivesThere) {
            for (const ApacheSection& x : layout.sections) {
                if (x.On(Run().httpsPort) && x.Names(domain)) {
                    s = &x;
                    break;
                }
            }
        }
        if (!s) s = ApacheSectionFor(layout, arrivesThere ? address : "", Run().httpsPort, domain, addressOf);
        bool served = s ? s->ssl && isNewCert(s->certFile) : layout.mainSsl && isNewCert(layout.mainCertFile);
        SiteAddrList listened;
        bool everywhere = false;
        for (const ApacheConfFile& f : after.files)
            everywhere = FindApacheListenAddrs(f, Run().httpsPort, listened) || everywhere;
        served = served && (everywhere || (!arrivesThere && !listened.empty()) ||
                            std::find(listened.begin(), listened.end(), Utf8ToWide(address)) != listened.end());
        if (served) continue;
        auto named = [&](const ApacheLayout& l) {
            return std::any_of(l.sections.begin(), l.sections.end(), [&](const ApacheSection& x) { return x.Names(domain); });
        };
        if (named(before) && !named(layout)) {
            ThrowEx(L"%s is served by a <VirtualHost> that httpd reads only while ssl_module is not loaded; loading it "
                    L"for HTTPS would take the site away, so the configuration is left unchanged",
                    domain);
        }
        ThrowEx(
            L"%s would not be served over HTTPS on port %d with the new certificate by this configuration; the "
            L"configuration is left unchanged",
            domain, Run().httpsPort);
    }
    RequireSectionsCovered(layout);
}

void KeltoApache::RequireSectionsCovered(const ApacheLayout& layout) const {
    const std::wstring crt = ApacheConfPath(Run().webRoot, crtFilePath);
    // A section carrying the new certificate answers only for names it names.
    for (const ApacheSection& s : layout.sections) {
        if (!s.ssl || s.certFile.empty() || ApacheConfPath(Run().webRoot, s.certFile.ToReal()) != crt) continue;
        for (const ByteText& name : s.names) {
            if (!name.empty() && !CertificateCovers(name.ToReal())) {
                ThrowEx(L"the TLS <VirtualHost> of %s also serves %s, which the new certificate does not name; the "
                        L"configuration is left unchanged",
                        s.FirstName(), name.ToReal());
            }
        }
    }
}
