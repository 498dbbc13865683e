#include "deploy/tomcat/KeltoTomcat.h"

#include <dirent.h>

#include <filesystem>

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/HostNameCompare.h"
#include "common/PathTool.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/SortUnique.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "common/NetManager.h"
#include "common/ProcessManager.h"
#include "deploy/tomcat/TomcatHome.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "deploy/tomcat/TomcatVersion.h"
#include "platform/FileKind.h"
#include "platform/Process.h"

namespace {

std::wstring Folder(const std::string& path) {
    std::wstring folder = Utf8ToWideLenient(path);
    CPathTool::AppendSlash(folder);
    return folder;
}

// server.xml in the configuration folder, or the file of that name in
// another letter case.
std::wstring ServerXmlIn(const std::wstring& conf) {
    const std::wstring exact = conf + L"server.xml";
    if (platform::IsRegularFile(WideToUtf8(exact))) return exact;
    if (DIR* dir = ::opendir(WideToUtf8(conf).c_str())) {
        std::wstring found;
        while (const dirent* e = ::readdir(dir)) {
            if (EqualsNoCase(std::string_view(e->d_name), std::string_view("server.xml"))) {
                found = conf + Utf8ToWideLenient(e->d_name);
                break;
            }
        }
        ::closedir(dir);
        if (!found.empty()) return found;
    }
    return exact;
}

// An absolute folder as the record holds it, without its trailing "/";
// empty when it is none.
std::string RecordedFolder(std::wstring folder) {
    while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
    return !folder.empty() && folder.front() == L'/' ? WideToUtf8(folder) : std::string();
}

// Tomcat is down (an interrupted deployment stopped it): the record of the
// last deployment names CATALINA_BASE and CATALINA_HOME, or (records of
// older versions) the server.xml it changed below CATALINA_BASE.
bool FoldersOfLastDeployment(TomcatFolders& folders, const std::wstring& backupXml) {
    CXmlDocument doc;
    if (!doc.LoadFile(backupXml) || !doc.FindElement(L"config") || !doc.EnterElement()) return false;
    if (doc.FindElement(L"deployment")) {
        folders.base = RecordedFolder(doc.GetAttribute(L"webRoot"));
        if (!folders.base.empty()) {
            folders.home = folders.base;
            doc.ResetCurrent();
            while (doc.FindElement(L"operate")) {
                const std::string home = RecordedFolder(doc.GetAttribute(L"path"));
                if (doc.GetAttribute(L"type") == KeltoTomcat::kHomeRecord && !home.empty()) folders.home = home;
            }
            return true;
        }
    }
    doc.ResetCurrent();
    const std::wstring tail = L"/conf/server.xml";
    while (doc.FindElement(L"operate")) {
        const std::wstring source = doc.GetAttribute(L"srcFilePath");
        if (source.size() <= tail.size() || source.front() != L'/' ||
            !EqualsNoCase(std::wstring_view(source).substr(source.size() - tail.size()), tail)) {
            continue;
        }
        folders.base = WideToUtf8(source.substr(0, source.size() - tail.size()));
        folders.home = folders.base;
        return true;
    }
    return false;
}

}  // namespace

KeltoTomcat::KeltoTomcat() = default;
KeltoTomcat::~KeltoTomcat() = default;

void KeltoTomcat::GetWebServiceInfo() {
    try {
        KeltoBase::GetWebServiceInfo();
        // The server is the process on the HTTP port: a JVM of another
        // instance (or user) on the HTTPS port never lends it its folders.
        std::uint32_t httpPid = 0;
        if (Run().pid > 0 && CNetManager::GetListeningPortPid(static_cast<unsigned>(Run().httpPort), httpPid) &&
            static_cast<int>(httpPid) != Run().pid) {
            LogWarnW(L"KeltoTomcat, the HTTP port's process %d is the server, not %d on the HTTPS port", httpPid,
                     Run().pid);
            FoundServerProcess(static_cast<int>(httpPid), CPathTool::ProcessPidToPath(httpPid),
                               CProcessManager::IsServiceProcess(httpPid));
        }
        serverUid = 0;
        if (IsJavaLauncher(Run().exePath)) {
            TomcatFolders folders;
            const auto environment =
                Run().pid > 0 ? platform::ProcessEnvironment(static_cast<pid_t>(Run().pid)) : std::nullopt;
            scriptLocale.clear();
            if (environment) {
                for (const auto& [name, value] : *environment) {
                    if (name == "LANG" || name.rfind("LC_", 0) == 0) scriptLocale.push_back(name + "=" + value);
                }
            }
            if (!TomcatFoldersOf(environment ? *environment : std::map<std::string, std::string>{},
                                 ProcessArguments(static_cast<pid_t>(Run().pid)), folders) &&
                !(Run().pid <= 0 && FoldersOfLastDeployment(folders, BackupXmlPath()))) {
                // Throws "env variable is not exist" when the machine has none either.
                folders.home = WideToUtf8(CPathTool::GetSystemEnvVar(L"CATALINA_HOME"));
                folders.base = folders.home;
                try {
                    folders.base = WideToUtf8(CPathTool::GetSystemEnvVar(L"CATALINA_BASE"));
                } catch (const std::exception&) {
                }
            }
            catalinaHome = Folder(folders.home);
            FoundServerRoot(Folder(folders.base));
            useBatScripts = true;
        } else {
            // Tomcat's own program lies in <home>/bin.
            std::wstring folder = Run().exePath.substr(0, Run().exePath.rfind(L'/') + 1);
            if (folder.size() > 4 && folder.compare(folder.size() - 4, 4, L"bin/") == 0) {
                folder.erase(folder.size() - 4);
            }
            catalinaHome = folder;
            FoundServerRoot(folder);
            useBatScripts = false;
        }
        if (Run().webRoot.empty() || Run().webRoot.front() != L'/' || catalinaHome.front() != L'/') {
            LogErrorW(L"KeltoTomcat, no absolute Tomcat folder: home %s, base %s", catalinaHome, Run().webRoot);
            ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
        }
        LogInfoW(L"CATALINA_HOME is %s, CATALINA_BASE is %s", catalinaHome, Run().webRoot);
        supervisor = Run().pid > 0 ? FindServerSupervisor(static_cast<pid_t>(Run().pid)) : Run().recordedSupervisor;
        if (supervisor) LogInfoW(L"Tomcat runs under %s", supervisor->Describe());
        if (const std::optional<platform::UserLaunch> launch = useBatScripts ? LaunchToStart() : std::nullopt) {
            serverUid = launch->uid;
            LogInfoW(L"Tomcat's JVM %s as user %u", Run().pid > 0 ? L"runs" : L"ran", static_cast<unsigned>(serverUid));
        }
        confFolder = TomcatConfFolder(Run().webRoot, confLinked);
        if (confLinked) LogInfoW(L"Tomcat's configuration is in %s", confFolder);
        serverXmlPath = ServerXmlIn(confFolder);
        LoadServerXml();
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoTomcat::LoadServerXml() {
    serverXml = std::make_unique<CXmlDocument>();
    if (!ReadFileBytes(serverXmlPath, serverXmlAsRead) || !serverXml->LoadFile(serverXmlPath)) {
        LogErrorW(L"KeltoTomcat, cannot load %s: %s", serverXmlPath, serverXml->Result);
        ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
    }
    service = 0;
    try {
        service = TomcatServiceFor(*serverXml, Run().httpPort, Run().httpsPort);
    } catch (const std::exception&) {
        // No Server element: the reads that need one say so.
    }
}

void KeltoTomcat::Initialize(const std::wstring& gatewayAddr, int httpPortIn, int httpsPortIn) {
    try {
        KeltoBase::Initialize(gatewayAddr, httpPortIn, httpsPortIn);
        // The repair of an interrupted run may have put an older server.xml
        // back after discovery read it: the sites and the change check must
        // start from the file as it is now.
        if (!serverXmlPath.empty() && IsConfigChangedSinceRead()) {
            LogInfoW(L"KeltoTomcat, %s was put back by the repair; it is read again", serverXmlPath);
            LoadServerXml();
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

bool KeltoTomcat::GetTomcatVersion() {
    LogTraceW(L"KeltoTomcat::GetTomcatVersion");
    std::wstring jar = catalinaHome + L"lib/catalina.jar";
    if (!platform::IsRegularFile(WideToUtf8(jar))) jar = catalinaHome + L"server/lib/catalina.jar";
    if (!ReadTomcatVersion(jar, tomcatVersion)) return false;
    if (!tomcatVersion.empty()) protocolsAttrName = ProtocolsAttrNameFor(tomcatVersion);
    LogInfoW(L"Tomcat Version is %s", tomcatVersion);
    return true;
}

bool KeltoTomcat::HasHttpsConnector() { return FindHttpsConnector(*serverXml, Run().httpsPort, service); }

void KeltoTomcat::RefuseUnreadableReferences() const {
    const std::wstring entity = FirstOwnEntityReference(*serverXml);
    if (!entity.empty()) {
        LogErrorW(L"KeltoTomcat, %s refers to the entity %s", serverXmlPath, entity);
        ThrowEx(L"%s refers to the entity %s, which Tomcat expands and this deployment cannot read; nothing was changed",
                serverXmlPath, entity);
    }
    const std::wstring property = FirstPropertyReference(*serverXml, service);
    if (!property.empty()) {
        LogErrorW(L"KeltoTomcat, %s refers to the property %s", serverXmlPath, property);
        ThrowEx(L"%s refers to the property %s, which Tomcat replaces and this deployment cannot read; nothing was "
                L"changed",
                serverXmlPath, property);
    }
}

std::wstring KeltoTomcat::SiteDirOf(const std::wstring& appBase) const {
    // Tomcat resolves a relative appBase against CATALINA_BASE; an absolute
    // one stands as it is. Either way ".." is resolved here, so the site
    // folder is the one Tomcat serves.
    namespace fs = std::filesystem;
    const std::wstring value = appBase.empty() ? std::wstring(L"webapps") : appBase;
    fs::path dir = value.front() == L'/' ? fs::path(WideToUtf8(value)) : fs::path(WideToUtf8(Run().webRoot + value));
    std::wstring folder = Utf8ToWideLenient(dir.lexically_normal().string());
    CPathTool::AppendSlash(folder);
    return folder + L"ROOT/";
}

SitesRead KeltoTomcat::ReadSites() {
    SitesRead r;
    LogTraceW(L"KeltoTomcat::GetSitesInfo");
    RefuseUnreadableReferences();
    const bool hasHttps = HasHttpsConnector();
    const TomcatEngine engine = ReadTomcatEngine(*serverXml, service);
    defaultHost = engine.defaultHost;
    for (const TomcatHost& host : engine.hosts) {
        SiteInfo site{host.name, SiteDirOf(host.appBase), hasHttps ? Run().httpsPort : Run().httpPort, hasHttps, L""};
        r.siteAddrs.push_back(host.name);
        r.detectedSites.push_back(site);
        if (EqualsNoCase(host.name, defaultHost)) r.mainSite = site;
        for (const std::wstring& alias : host.aliases) {
            SiteInfo copy = site;
            copy.siteAddr = alias;
            r.detectedSites.push_back(std::move(copy));
            r.siteAddrs.push_back(alias);
        }
    }
    return r;
}

bool KeltoTomcat::IsSupportInputSite() {
    // The answer matters only for names no Host serves: a name whose twin is
    // a Host becomes its Alias and needs no default Host. So the selection's
    // optional questions (a twin of a served name) never fail here.
    const bool undetected = AnyDomainNotDetected(Run().requestedDomains);
    if (defaultHost.empty()) {
        if (undetected) ThrowEx(L"defaultHost is empty, not support user input site domain name");
        return true;
    }
    SiteInfo found;
    if (!FindDetectedSite(defaultHost, found)) {
        if (undetected) ThrowEx(L"defaultHost is not exist, not support user input site domain name");
        return true;
    }
    return true;
}

bool KeltoTomcat::TestWebConfig(std::wstring& output) {
    CXmlDocument doc;
    if (!doc.LoadFile(serverXmlPath)) {
        output = serverXmlPath + L": " + (doc.Result.empty() ? std::wstring(L"not well-formed") : doc.Result);
        return false;
    }
    try {
        ReadTomcatEngine(doc);
    } catch (const std::exception&) {
        output = serverXmlPath + L": no Server, Service or Engine element";
        return false;
    }
    return true;
}

std::wstring KeltoTomcat::CertFolder() const {
    // Beside server.xml: a packaged instance's conf is a link to the
    // configuration folder, and what we write goes where no link is followed.
    return (confFolder.empty() ? Run().webRoot + L"conf/" : confFolder) + L"sslcert/";
}

std::vector<std::wstring> KeltoTomcat::ServerWritePaths() const { return {CertFolder()}; }

std::vector<std::wstring> KeltoTomcat::CertNamingFolders() const {
    return {confFolder.empty() ? Run().webRoot + L"conf/" : confFolder};
}

std::vector<std::wstring> KeltoTomcat::ConfigFolders() const {
    std::vector<std::wstring> folders{Run().webRoot};
    if (confLinked) folders.push_back(confFolder);
    return folders;
}

bool KeltoTomcat::IsConfigChangedSinceRead() {
    if (serverXmlPath.empty()) return false;
    std::string now;
    return !ReadFileBytes(serverXmlPath, now) || now != serverXmlAsRead;
}
