// The IIS configurator: sites and bindings from the configuration store, the
// certificate in the machine store, HTTPS bindings and the SSL table, backup,
// undo and restart.
#include "deploy/iis/IisAddress.h"
#include "deploy/iis/KeltoIIS.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "cert/CertStoreTool.h"
#include "cert/IssuedCertCheck.h"
#include "cert/Pemvex.h"
#include "cert/PemvexTypes.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/HostNameCompare.h"
#include "common/NetManager.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/ServedCertificate.h"
#include "platform/IisReset.h"
#include "platform/NamedLock.h"

namespace {

using iis::Failed;
using iis::IpPort;
using iis::IsAllIps;
using iis::TableIp;

constexpr const char* kSitesSection = "system.applicationHost/sites";
// The 16 random bytes are printed as upper-case hex in 8-4-4-4-12 groups inside braces (38
// characters), which fits the 50-character buffer. When OpenSSL cannot supply the bytes,
// FailUndefined is called instead.
std::wstring MakeAppId() {
    unsigned char b[16] = {};
    if (RAND_bytes(b, sizeof b) != 1) FailUndefined(L"KeltoIIS::MakeAppId", L"no random bytes for the application id");
    wchar_t text[50];
    std::swprintf(text, 50, L"{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// %NAME% replaced by the environment's value; unknown names stay as written.
std::wstring ExpandEnvironment(const std::wstring& text) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A closing percent whose name is unknown is kept as the next possible opener. For
        // example, with A unset and B set to "b", "%A%x%B%" becomes "%A%xb". An empty name ("%%")
        // is never looked up.
        const std::size_t open = text.find(L'%', i);
        if (open == std::wstring::npos) break;
        const std::size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos) break;
        out += text.substr(i, open - i);
        const std::string name = WideToUtf8(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += Utf8ToWide(value);
            i = close + 1;
        } else {
            out += text.substr(open, close - open);
            i = close;
        }
    }
    // A text with no complete %NAME% pair is copied through unchanged from the last scanned
    // position.
    return out + text.substr(std::min(i, text.size()));
}

std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// The certificate an HTTPS binding serves: the one named on the binding, else
// the one the SSL table binds to its address (the exact IP, else 0.0.0.0).
std::wstring BoundCertHash(const std::wstring& onBinding, const SiteInfo& s) {
    // The hash on the binding wins. Otherwise an unreadable SSL table, or no match in it, gives
    // the empty string, and ReadSites then skips the binding.
    if (!onBinding.empty()) return onBinding;
    std::vector<platform::SslCertBinding> table;
    if (!platform::ListSslCertBindings(&table).ok()) return L"";
    for (const std::wstring& ip : {TableIp(s.siteIP), std::wstring(L"0.0.0.0")}) {
        const std::optional<std::string> key = platform::CanonicalIpPort(IpPort(ip, s.sitePort));
        for (const auto& e : table) {
            // The table's hash is upper-cased. If the key cannot be canonicalised, nothing
            // matches.
            if (key && *key == e.ipPort) return Upper(Utf8ToWide(e.certHash));
        }
    }
    return L"";
}

}  // namespace

// A failed InitAppHost does not throw here. Its HRESULT stays in lastResult, and ReadSites opens
// the store again anyway.
KeltoIIS::KeltoIIS() : lastResult(platform::E_FAIL) {
    LogTraceW(L"KeltoIIS::KeltoIIS");
    InitAppHost();
    appId = MakeAppId();
}

KeltoIIS::~KeltoIIS() = default;

// Each step needs the object the previous one produced. The method stops at the first failure and
// returns its HRESULT, which is also kept in lastResult for ReadSiteBindings to check.
std::int32_t KeltoIIS::InitAppHost() {
    lastResult = platform::CreateAppHostWritableAdminManager(&adminManager);
    if (Failed(lastResult)) {
        LogErrorW(L"ERROR: Unable to create an IAppHostAdminManager instance\n");
        return lastResult;
    }
    lastResult = adminManager->GetAdminSection(kSitesSection, platform::kAppHostConfigPath, &sitesSection);
    if (Failed(lastResult)) {
        LogErrorW(L"ERROR: Unable to get admin section.\n");
        LogErrorW(L"%s", adminManager->GetLastErrorDescription());
        return lastResult;
    }
    lastResult = sitesSection->get_Collection(&sitesCollection);
    if (Failed(lastResult)) LogErrorW(L"ERROR: Unable to get sites collection.\n");
    return lastResult;
}

// A missing property, a failed call, or any result other than S_OK all give the empty string, so
// callers cannot tell an empty value from an unreadable one.
std::wstring KeltoIIS::GetPropertyText(const platform::AppHostElementPtr& element, const char* name) {
    platform::AppHostPropertyPtr property;
    lastResult = element->GetPropertyByName(name, &property);
    if (Failed(lastResult) || !property) return L"";
    std::string value;
    lastResult = property->get_StringValue(&value);
    return lastResult == platform::S_OK ? Utf8ToWide(value) : L"";
}

// An empty or unreadable state throws the not-running text and aborts the whole read instead of
// skipping this site. The name is read only for a started site.
bool KeltoIIS::IsSiteStarted(const platform::AppHostElementPtr& site, std::wstring& siteName) {
    const std::wstring state = GetPropertyText(site, "state");
    if (state.empty()) ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
    if (!EqualsNoCase(state, L"Started")) return false;
    siteName = GetPropertyText(site, "name");
    return true;
}

std::wstring KeltoIIS::GetSitePhysicalPath(const platform::AppHostElementPtr& site) {
    std::wstring path;
    platform::AppHostElementCollectionPtr apps;
    std::uint32_t appCount = 0;
    // Every application and every virtual directory is visited. Each read overwrites path, so the
    // last directory met decides the result, even when its read comes back empty.
    if (!Failed(lastResult = site->get_Collection(&apps)) && !Failed(lastResult = apps->get_Count(&appCount))) {
        for (std::uint32_t a = 0; a < appCount; ++a) {
            platform::AppHostElementPtr app;
            platform::AppHostElementCollectionPtr dirs;
            std::uint32_t dirCount = 0;
            if (Failed(lastResult = apps->get_Item(a, &app)) || Failed(lastResult = app->get_Collection(&dirs)) ||
                Failed(lastResult = dirs->get_Count(&dirCount))) {
                continue;
            }
            for (std::uint32_t d = 0; d < dirCount; ++d) {
                platform::AppHostElementPtr dir;
                if (Failed(lastResult = dirs->get_Item(d, &dir))) continue;
                path = GetPropertyText(dir, "physicalPath");
            }
        }
    }
    // This system's paths use "/".
    if (path.empty()) return L"/";
    // For example, "%SystemDrive%\inetpub\wwwroot" with SystemDrive=C: becomes
    // "C:/inetpub/wwwroot/".
    path = ExpandEnvironment(path);
    std::replace(path.begin(), path.end(), L'\\', L'/');
    if (path.back() != L'/') path += L'/';
    return path;
}

void KeltoIIS::ParseBindingInformation(const std::wstring& text, SiteInfo& site) {
    std::vector<std::wstring> tokens;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t colon = text.find(L':', i);
        if (colon == std::wstring::npos) colon = text.size();
        if (colon > i) tokens.push_back(text.substr(i, colon - i));
        i = colon + 1;
    }
    site.siteIP = tokens.size() > 0 ? tokens[0] : L"";
    site.sitePort = 0;
    if (tokens.size() > 1) {
        for (wchar_t c : tokens[1]) {
            // Digits are read up to the first non-digit, so "8080x" gives 8080. Growth stops as
            // soon as the value passes 65535, so it can reach at most 655359 and never overflows;
            // such a value is then reset to 0.
            if (c < L'0' || c > L'9' || site.sitePort > 65535) break;
            site.sitePort = site.sitePort * 10 + (c - L'0');
        }
        // No port of any binding: skipped like one on another port.
        if (site.sitePort > 65535) site.sitePort = 0;
    }
    site.siteAddr = tokens.size() > 2 ? tokens[2] : L"";
}

void KeltoIIS::ParseBingdings(const platform::AppHostElementPtr& site, std::vector<IISBindingRecord>& records,
                              const std::wstring& siteName, const std::wstring& physicalPath) {
    platform::AppHostElementPtr bindings;
    platform::AppHostElementCollectionPtr collection;
    std::uint32_t count = 0;
    // If the bindings collection cannot be reached, the site adds no records and no error is
    // raised.
    if (Failed(lastResult = site->GetElementByName("bindings", &bindings)) ||
        Failed(lastResult = bindings->get_Collection(&collection)) ||
        Failed(lastResult = collection->get_Count(&count))) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::AppHostElementPtr binding;
        if (Failed(lastResult = collection->get_Item(i, &binding))) continue;
        IISBindingRecord r;
        r.siteName = siteName;
        r.physicalPath = physicalPath;
        platform::AppHostPropertyPtr ds;
        platform::AppHostValue v;
        // isDsMapperEnabled stays false unless the property reads as a bool. These calls do not
        // update lastResult.
        if (!Failed(binding->GetPropertyByName("isDsMapperEnabled", &ds)) && !Failed(ds->get_Value(&v)) &&
            std::holds_alternative<bool>(v)) {
            r.isDsMapperEnabled = std::get<bool>(v);
        }
        r.certificateStoreName = GetPropertyText(binding, "certificateStoreName");
        r.protocol = GetPropertyText(binding, "protocol");
        r.certificateHash = GetPropertyText(binding, "certificateHash");
        r.bindingInformation = GetPropertyText(binding, "bindingInformation");
        LogInfoW(L"KeltoIIS::ParseBingdings, bindingInfo is %s, hash is %s, protocol is %s", r.bindingInformation,
                 r.certificateHash, r.protocol);
        records.push_back(std::move(r));
    }
}

void KeltoIIS::ReadSiteBindings(std::vector<IISBindingRecord>& records) {
    // Right after InitAppHost in ReadSites, lastResult is that call's result, so a failed open is
    // reported here as the init failure.
    if (Failed(lastResult) || !sitesCollection) ThrowEx(kTextInitFailed);
    std::uint32_t count = 0;
    lastResult = sitesCollection->get_Count(&count);
    // Zero sites, or no started site, counts as IIS not running. Stopped sites add nothing.
    if (Failed(lastResult) || count == 0) ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
    bool anyStarted = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::AppHostElementPtr site;
        if (Failed(lastResult = sitesCollection->get_Item(i, &site))) continue;
        std::wstring name;
        if (!IsSiteStarted(site, name)) continue;
        anyStarted = true;
        ParseBingdings(site, records, name, GetSitePhysicalPath(site));
    }
    if (!anyStarted) ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
}

bool KeltoIIS::AddCertificateSiteAddrs(const std::wstring& hash, const std::wstring& siteName, const SiteInfo& binding,
                                       SitesRead& read) {
    // Only the machine's "MY" store is searched. A missing certificate returns false and adds no
    // name.
    platform::CertContextPtr cert = CCertStoreTool::FindCertByThumbprint(L"MY", hash);
    if (!cert) return false;
    std::vector<std::wstring> names;
    CCertStoreTool::GetSubjectAltNames(*cert, names);
    for (std::wstring name : names) {
        LogInfoW(L"SiteAddr in Cert is %s", name);
        // Any one invalid subject-alternative name aborts the whole read. A wildcard gets its own
        // text.
        if (!CNetManager::IsValidDomainName(name)) {
            if (name.find(L'*') != std::wstring::npos) ThrowEx(TEXT_NO_WILDCARD);
            ThrowEx(TEXT_INVALID_SITEADDR_IN_CERT);
        }
        SiteInfo s = binding;
        s.siteAddr = name;
        read.detectedSites.push_back(s);
        read.siteAddrs.push_back(name);
        // emplace keeps the first site mapped to a name. Because of HostNameLess, names differing
        // only in ASCII case count as one.
        siteNameByAddr.emplace(name, siteName);
        siteBindings.push_back({siteName, s});
    }
    return true;
}

SitesRead KeltoIIS::ReadSites() {
    SitesRead read;
    LogTraceW(L"%s", L"KeltoIIS::GetSitesInfo");
    // The store as it is now: the repair of an interrupted run may have
    // put its files back since this object opened it.
    InitAppHost();
    std::vector<IISBindingRecord> records;
    ReadSiteBindings(records);
    // This snapshot of the configuration file is what IsConfigChangedSinceRead compares against.
    appHostAsRead = adminManager->GetFileAsRead();
    for (const IISBindingRecord& r : records) {
        SiteInfo s;
        s.siteDir = r.physicalPath;
        std::wstring info = r.bindingInformation;
        // The parser drops empty tokens, so ":80:" would otherwise yield IP "80". With "*" in
        // front it yields IP "*" and port 80.
        if (!info.empty() && info.front() == L':') info.insert(0, L"*");
        ParseBindingInformation(info, s);
        // Bindings on any port other than the run's HTTP and HTTPS ports, or with any protocol
        // other than http or https, are ignored.
        if (s.sitePort != Run().httpPort && s.sitePort != Run().httpsPort) continue;
        if (EqualsNoCase(r.protocol, L"http")) {
            s.isHttps = false;
        } else if (EqualsNoCase(r.protocol, L"https")) {
            s.isHttps = true;
        } else {
            continue;
        }
        // The undo copy is taken before the certificate lookup, so an HTTPS binding whose
        // certificate cannot be found is still backed up.
        if (s.sitePort == Run().httpsPort && s.isHttps) {
            IISSiteRecord b;
            b.site = r.siteName;
            b.protocol = r.protocol;
            b.siteAddr = s.siteAddr;
            b.port = std::to_wstring(s.sitePort);
            b.ipAddr = s.siteIP;
            b.certHash = r.certificateHash;
            b.certStoreName = r.certificateStoreName;
            b.isDsMapperEnabled = r.isDsMapperEnabled ? 1u : 0u;
            httpsBindingBackups.push_back(b);
            LogInfoW(L"siteAddr is %s, Cert Hash is %s", s.siteAddr, r.certificateHash);
        }
        bool hostlessHttps = false;
        if (s.isHttps && s.sitePort == Run().httpsPort) {
            const std::wstring hash = BoundCertHash(r.certificateHash, s);
            // An HTTPS binding without a certificate is dropped completely: it gets no site, no
            // site binding and no listen address.
            if (hash.empty()) continue;
            // A hostless HTTPS binding takes its names from the certificate's subject-alternative
            // names. It is not listed as a detected site of its own, but it still reaches
            // siteBindings and the hostless handling below.
            if (s.siteAddr.empty()) {
                AddCertificateSiteAddrs(hash, r.siteName, s, read);
                s.siteAddr.clear();
                hostlessHttps = true;
            }
        }
        if (!hostlessHttps) {
            read.detectedSites.push_back(s);
            if (!s.siteAddr.empty()) read.siteAddrs.push_back(s.siteAddr);
            siteNameByAddr.emplace(s.siteAddr, r.siteName);
        }
        siteBindings.push_back({r.siteName, s});
        // Each hostless binding adds its IP to hostlessIPs and to the listen list of its protocol.
        // mainSite ends up as the last hostless binding met.
        if (!s.siteAddr.empty()) continue;
        hostlessIPs.push_back(s.siteIP);
        read.mainSite = s;
        (s.isHttps ? read.httpsListenAddrs : read.httpListenAddrs).push_back(s.siteIP);
    }
    std::sort(read.siteAddrs.begin(), read.siteAddrs.end());
    // One host name in two spellings is one site address.
    std::set<std::wstring, HostNameLess> seen;
    // After the case-sensitive sort, the first spelling of each name stays and later spellings
    // that differ only in ASCII case are removed.
    std::erase_if(read.siteAddrs, [&](const std::wstring& a) { return !seen.insert(a).second; });
    return read;
}

void KeltoIIS::GetWebServiceInfo() {
    try {
        // An exception from the base goes to RethrowIfFailed. The server root is set only after
        // that returns.
        KeltoBase::GetWebServiceInfo();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
    // The server root is the program's directory. For example, "/opt/k/kelto" gives "/opt/k/". A
    // path without '/' gives "/".
    std::wstring dir =
        Run().exePath.substr(0, Run().exePath.rfind(L'/') == std::wstring::npos ? 0 : Run().exePath.rfind(L'/'));
    FoundServerRoot(dir + L"/");
}

bool KeltoIIS::IsSupportInputSite() {
    // Detected sites spread over more than one directory rule out an input site, and the main site
    // must have a directory.
    if (!Run().detectedSites.empty()) {
        const std::wstring& first = Run().detectedSites.front().siteDir;
        for (const SiteInfo& s : Run().detectedSites) {
            if (s.siteDir != first) return false;
        }
    }
    return !Run().mainSite.siteDir.empty();
}

std::vector<std::wstring> KeltoIIS::ConfigFolders() const {
    // Each result is the folder of the file, with a trailing '/'.
    auto folderOf = [](const std::string& file) {
        return Utf8ToWide(std::filesystem::path(file).parent_path().string()) + L"/";
    };
    return {folderOf(platform::AppHostConfigPath()), folderOf(platform::SslBindingTablePath())};
}

bool KeltoIIS::IsConfigChangedSinceRead() {
    // With no snapshot taken (ReadSites not yet run), no change is reported. A file that cannot be
    // read now counts as changed.
    if (appHostAsRead.empty()) return false;
    std::string now;
    return !ReadFileBytes(platform::AppHostConfigPath(), now) || now != appHostAsRead;
}
