// The IIS configurator's certificate steps: the PKCS#12 import into the
// machine store, the HTTPS bindings of the selected names and the SSL table.
#include <algorithm>
#include <filesystem>
#include <set>

#include "cert/CertStoreTool.h"
#include "cert/IssuedCertCheck.h"
#include "cert/Pemvex.h"
#include "cert/PemvexTypes.h"
#include "common/ExceptionEx.h"
#include "common/HostNameCompare.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "deploy/CertFiles.h"
#include "deploy/HostName.h"
#include "deploy/iis/IisAddress.h"
#include "deploy/iis/KeltoIIS.h"

namespace {

using iis::Failed;
using iis::IpPort;
using iis::IsAllIps;
using iis::TableIp;

// The SSL table entry of an address, if any.
const platform::SslCertBinding* TableEntry(const std::vector<platform::SslCertBinding>& table, const std::wstring& ip,
                                           int port) {
    const std::optional<std::string> key = platform::CanonicalIpPort(IpPort(ip, port));
    if (!key) return nullptr;
    for (const auto& e : table) {
        if (e.ipPort == *key) return &e;
    }
    return nullptr;
}

}  // namespace

void KeltoIIS::GetCertificate() {
    try {
        LogTraceW(L"KeltoIIS::GetCertificate");
        OpenCertificateRequest(WebInfo{L"iis", L"0.0.0.0"}, KeyProtection::PassPhrase);
        // A name no site answers would get its binding nowhere: refused
        // before the gateway issues a certificate for it.
        for (const SiteInfo& site : Run().selectedSites) PlaceOfHttpsBinding(site.siteAddr);
        KeltoBase::GetCertificate();

        const CertFiles files(ProgramDir(), Run().certName, CertFileForm::Pkcs12);
        pfxPath = files.CertPath();
        LogInfoW(L"CertPath is %s", pfxPath);
        const IssuedCert issued = Issued();
        std::vector<CertFile> pfx = files.Contents(issued);
        // A copy beside the program; the store holds what the server uses.
        try {
            // A failed write of the copy is only logged. The import below uses the bytes held in
            // memory, not this file.
            CertFiles::Write(pfx, 1, 0);
        } catch (const std::exception& e) {
            LogWarnW(L"KeltoIIS::GetCertificate, %s", GetExceptionText(e));
        }
        PemvexInitialize();
        Pemvex pemvex;
        X509Ptr cert = pemvex.LoadCert(issued.certPem);
        if (!cert) FailUndefined(L"KeltoIIS::GetCertificate", L"the issued certificate is not a PEM certificate");
        // The thumbprint is the digest of the whole DER certificate.
        certHash = Utf8ToWide(CertSha1Hex(cert.get()));
        for (wchar_t& ch : certHash) ch = static_cast<wchar_t>(std::towupper(ch));
        if (certHash.size() != 40) FailUndefined(L"KeltoIIS::GetCertificate", L"certificate hash of " + std::to_wstring(certHash.size()) + L" digits, not 40");
        LogInfoW(L"Cert Hash is %s", certHash);
        // Only the first file of the PKCS#12 set is imported. The copy is zeroed right after
        // InstallCert, before any throw, so the key material does not stay in this buffer on
        // either outcome.
        std::vector<unsigned char> der(pfx.front().bytes.begin(), pfx.front().bytes.end());
        const bool installed = InstallCert(der);
        std::fill(der.begin(), der.end(), 0);
        if (!installed) ThrowEx(L"InstallCert failed");
        ThrowSucceed();
    } catch (const std::exception& e) {
        // Any std::exception raised in the step goes to RethrowIfFailed, including the one
        // ThrowSucceed ends the step with.
        RethrowIfFailed(e);
    }
}

bool KeltoIIS::InstallCert(const std::vector<unsigned char>& pfx) {
    LogTraceW(L"%s", L"KeltoIIS::InstallCert");
    const std::string_view bytes(reinterpret_cast<const char*>(pfx.data()), pfx.size());
    const std::string passPhrase = WideToUtf8(Run().keyPassPhrase);
    // Noted before it is made, as every file we write: a run cut short
    // before its undo record names the import leaves it known as ours.
    platform::PfxImported planned;
    // The preview yields the thumbprint, the file digests and whether the store lacks the entry,
    // without changing the store. A preview failure is logged the same way as a bad PFX.
    if (!platform::PreviewPfxImport(bytes, passPhrase, "MY", &planned)) {
        LogErrorW(L"PFXImportCertStore failed!");
        return false;
    }
    // Only an entry the store did not already hold is noted. If the note cannot be written,
    // nothing is imported, so the files this program records always cover any entry it creates.
    if (planned.newEntry && !NoteStoreImport(planned)) {
        LogErrorW(L"KeltoIIS, the store import cannot be noted as this program's; nothing is imported");
        return false;
    }
    const platform::PfxImportResult r = platform::ImportPfxToStore(bytes, passPhrase, "MY", &importedCert);
    if (r == platform::PfxImportResult::BadPfx) {
        LogErrorW(L"PFXImportCertStore failed!");
        return false;
    }
    // Any result other than Imported or BadPfx means the PFX was read but could not be added to
    // the store.
    if (r != platform::PfxImportResult::Imported) {
        LogErrorW(L"CertAddCertificateContextToStore failed!");
        return false;
    }
    // Only an entry the store did not hold before is this import's own, as
    // its files are now.
    importedFiles.clear();
    const std::unique_ptr<platform::CertStore> store = platform::CertStore::Open("MY", true);
    for (const char* suffix : {".cer", ".key"}) {
        OwnEntry made;
        // The paths follow NoteStoreImport's naming, store folder/thumbprint.cer and .key. A
        // suffix is skipped when the store cannot be opened or IdentifyPath fails for it.
        if (importedCert.newEntry && store && IdentifyPath(store->GetPath() + "/" + importedCert.thumbprint + suffix, made)) {
            importedFiles.push_back(std::move(made));
        }
    }
    LogInfoW(L"InstallCert success!");
    return true;
}

void KeltoIIS::DeleteAllHttpsBindings(const SiteAddrList* onlyFor) {
    std::uint32_t count = 0;
    // A missing sites collection and a failed count are both reported as the web service not
    // running.
    if (!sitesCollection || Failed(lastResult = sitesCollection->get_Count(&count))) {
        ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::AppHostElementPtr site;
        if (Failed(lastResult = sitesCollection->get_Item(i, &site))) continue;
        std::wstring name;
        // Sites that are not started are left untouched, and so are items that cannot be fetched.
        if (!IsSiteStarted(site, name)) continue;
        platform::AppHostElementPtr bindings;
        platform::AppHostElementCollectionPtr collection;
        std::uint32_t n = 0;
        if (Failed(lastResult = site->GetElementByName("bindings", &bindings)) ||
            Failed(lastResult = bindings->get_Collection(&collection)) ||
            Failed(lastResult = collection->get_Count(&n))) {
            ThrowEx(L"the bindings of IIS site %s cannot be read: %s", name,
                    adminManager->GetLastErrorDescription());
        }
        // b only advances past a kept binding. After a delete the following elements shift down
        // into slot b, and n is re-read, so no binding is skipped and the loop cannot run past the
        // end.
        for (std::uint32_t b = 0; b < n;) {
            platform::AppHostElementPtr binding;
            if (Failed(lastResult = collection->get_Item(b, &binding))) {
                ++b;
                continue;
            }
            std::wstring info = GetPropertyText(binding, "bindingInformation");
            // A binding text such as ":443:host" becomes "*:443:host", so the parser sees an empty
            // address as all addresses.
            if (!info.empty() && info.front() == L':') info.insert(0, L"*");
            SiteInfo s;
            ParseBindingInformation(info, s);
            // A binding counts as HTTPS here only when it is on Run().httpsPort and its protocol
            // is "https" in any case. HTTPS on another port is kept.
            const bool https =
                s.sitePort == Run().httpsPort && EqualsNoCase(GetPropertyText(binding, "protocol"), L"https");
            // With no filter, every HTTPS binding on the port matches. With a filter, only
            // bindings whose host name equals a listed name match; a binding without a host name
            // never matches.
            const bool ours = !onlyFor || std::any_of(onlyFor->begin(), onlyFor->end(), [&](const std::wstring& a) {
                                  return !s.siteAddr.empty() && EqualsNoCase(a, s.siteAddr);
                              });
            if (!https || !ours) {
                ++b;
                continue;
            }
            if (Failed(lastResult = collection->DeleteElement(b)) || Failed(lastResult = collection->get_Count(&n))) {
                ThrowEx(L"an HTTPS binding of IIS site %s cannot be removed: %s", name,
                        adminManager->GetLastErrorDescription());
            }
        }
    }
    LogInfoW(L"IIS delete all https sites success!");
}

void KeltoIIS::CreateNewHttpsSite(const std::wstring& siteName, std::wstring ip, const std::wstring& port,
                                  const std::wstring& siteAddr) {
    LogTraceW(L"%s", L"KeltoIIS::CreateNewHttpsSite");
    // An empty address becomes "*", the binding text for all addresses.
    if (ip.empty()) ip = L"*";
    LogInfoW(L"");
    LogInfoW(L"siteName is %s", siteName);
    LogInfoW(L"siteAddr is %s", siteAddr);
    LogInfoW(L"siteIP is %s", ip);
    LogInfoW(L"sitePort is %s", port);
    LogInfoW(L"");
    std::uint32_t count = 0;
    if (!sitesCollection || Failed(lastResult = sitesCollection->get_Count(&count))) {
        ThrowEx(TEXT_WEB_SERVICE_NOT_RUNNING);
    }
    const std::string info = WideToUtf8(ip + L":" + port + L":" + siteAddr);
    bool added = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::AppHostElementPtr site;
        std::wstring name;
        // Every started site whose name matches case-insensitively gets the binding. Stopped sites
        // and other names are passed over.
        if (Failed(lastResult = sitesCollection->get_Item(i, &site)) || !IsSiteStarted(site, name) ||
            !EqualsNoCase(name, siteName)) {
            continue;
        }
        platform::AppHostElementPtr bindings, binding;
        platform::AppHostElementCollectionPtr collection;
        platform::AppHostPropertyPtr protocol, information;
        if (Failed(lastResult = site->GetElementByName("bindings", &bindings)) ||
            Failed(lastResult = bindings->get_Collection(&collection)) ||
            Failed(lastResult = collection->CreateNewElement("binding", &binding)) ||
            Failed(lastResult = binding->GetPropertyByName("protocol", &protocol)) ||
            Failed(lastResult = protocol->put_Value(std::string("https"))) ||
            Failed(lastResult = binding->GetPropertyByName("bindingInformation", &information)) ||
            Failed(lastResult = information->put_Value(info)) ||
            Failed(lastResult = collection->AddElement(binding, -1))) {
            ThrowEx(L"the HTTPS binding %s cannot be added to IIS site %s: %s", Utf8ToWide(info), siteName,
                    adminManager->GetLastErrorDescription());
        }
        LogInfoW(L"AddElement Success! CreateNewHttpsSite success!");
        added = true;
    }
    // A binding that no site took would leave the name without HTTPS.
    if (!added) ThrowEx(L"no started IIS site named %s for the HTTPS binding of %s", siteName, siteAddr);
    LogInfoW(L"IIS Config backup https sites success!");
}

KeltoIIS::HttpsBindingPlace KeltoIIS::PlaceOfHttpsBinding(const std::wstring& addr) {
    const std::wstring twin = ToggleWww(addr);
    // address is where the plan says the name resolves. It may be empty, in which case no binding
    // ranks as the name's own address.
    const std::wstring address = Run().domainPlan.AddressOf(addr);
    // An HTTP binding counts only on the HTTP port and an HTTPS binding only on the HTTPS port;
    // any other port answers nothing for this name.
    auto onPort = [&](const SiteInfo& s) { return s.sitePort == (s.isHttps ? Run().httpsPort : Run().httpPort); };
    // IIS answers a name on a binding for the address it reaches before one
    // for all addresses; a binding for another address only names it.
    auto addressRank = [&](const SiteInfo& s) {
        if (!address.empty() && s.siteIP == address) return 0;
        return IsAllIps(s.siteIP) ? 1 : 2;
    };
    // A binding that names the host (its own name before its www twin, an
    // HTTPS binding before an HTTP one), else one without host name that
    // answers every name reaching its address.
    const SiteBinding* best = nullptr;
    // Lower rank wins, and ties keep the binding seen first. For example, an HTTPS binding for the
    // name on its own address ranks 0. An HTTP one on all addresses ranks 11. The twin's HTTPS
    // binding on all addresses ranks 21 when the twin shares the address, or 41 when it does not.
    // A binding with no host name on all addresses ranks 101.
    int bestRank = 0;
    const bool twinShares = Run().domainPlan.TwinSharesAddress(addr);
    for (const SiteBinding& b : siteBindings) {
        if (!onPort(b.site)) continue;
        int rank = 0;
        if (b.site.siteAddr.empty()) {
            // A binding without a host name on an address other than the name's own or all
            // addresses never answers the name, so it is skipped.
            if (addressRank(b.site) == 2) continue;
            rank = 100 + addressRank(b.site);
        } else if (EqualsNoCase(b.site.siteAddr, addr)) {
            rank = (b.site.isHttps ? 0 : 10) + addressRank(b.site);
        } else if (EqualsNoCase(b.site.siteAddr, twin)) {
            rank = (twinShares ? 20 : 40) + (b.site.isHttps ? 0 : 10) + addressRank(b.site);
        } else {
            continue;
        }
        if (!best || rank < bestRank) {
            best = &b;
            bestRank = rank;
        }
    }
    // The message gives both ports, because only bindings on those ports were considered.
    if (!best) ThrowEx(kTextNoSiteForName, addr, Run().httpPort, Run().httpsPort);
    // A twin elsewhere lends its site, not its address.
    if (bestRank >= 40 && bestRank < 100) return {best->siteName, L""};
    return {best->siteName, best->site.siteIP};
}

void KeltoIIS::Commit() {
    lastResult = adminManager->CommitChanges();
    // Only S_OK counts as success. Any other code, success codes included, is reported as a
    // failure with the manager's error text.
    if (lastResult == platform::S_OK) {
        LogInfoW(L"CommitChanges Success!");
        return;
    }
    LogErrorW(L"CommitChanges failed!");
    ThrowEx(L"the IIS configuration could not be written: %s", adminManager->GetLastErrorDescription());
}

void KeltoIIS::BindCertToIpPort(const std::vector<IpPortRecord>& requests) {
    LogTraceW(L"%s", L"KeltoIIS::BindCertToIpPort");
    std::set<std::wstring> deleted, added;
    for (const IpPortRecord& r : requests) {
        const std::string ipPort = IpPort(r.ip, r.port);
        if (deleted.insert(r.ip).second) {
            LogInfoW(L"BindCertToIpPort delete param is %s", Utf8ToWide(ipPort));
            const platform::SslCertResult d = platform::DeleteSslCertBinding(ipPort);
            // No entry there is what a delete wants.
            if (!d.ok() && d.error != platform::win32::ERROR_FILE_NOT_FOUND) {
                LogErrorW(L"BindCertToIpPort delete failed!");
                ThrowEx(L"the SSL certificate binding of %s cannot be removed: %s", Utf8ToWide(ipPort),
                        Utf8ToWide(d.message));
            }
        }
        // An empty hash only clears. The first hashed request for an address decides its
        // certificate, and later hashed ones for the same address are ignored.
        if (!r.certHash.empty() && added.insert(r.ip).second) {
            LogInfoW(L"BindCertToIpPort add param is %s", Utf8ToWide(ipPort));
            platform::SslCertBinding b;
            b.ipPort = ipPort;
            b.certHash = WideToUtf8(r.certHash);
            b.appId = WideToUtf8(appId);
            const platform::SslCertResult a = platform::AddSslCertBinding(b);
            if (!a.ok()) {
                LogErrorW(L"BindCertToIpPort add failed!");
                ThrowEx(L"the certificate cannot be bound to %s: %s", Utf8ToWide(ipPort), Utf8ToWide(a.message));
            }
        }
    }
    LogInfoW(L"BindCertToIpPort finish!");
}

void KeltoIIS::ConfigCert() {
    try {
        LogTraceW(L"%s", L"KeltoIIS::ConfigCert");
        // The step stops here only when the last result failed and no admin manager was created.
        if (Failed(lastResult) && !adminManager) ThrowEx(kTextInitFailed);
        if (siteNameByAddr.empty()) {
            ThrowEx(L"no IIS binding on port %d or %d; nothing was changed", Run().httpPort, Run().httpsPort);
        }
        SiteAddrList names;
        std::vector<HttpsBindingPlace> places;
        // Every name is checked and placed before DeleteAllHttpsBindings runs, so a refused name
        // throws while IIS is still unchanged.
        for (const SiteInfo& site : Run().selectedSites) {
            // Names go into binding information, where ":" separates fields.
            if (!Run().domainPlan.IsUsableName(site.siteAddr)) ThrowEx(L"%s: %s", TEXT_INVALID_DOMAIN, site.siteAddr);
            names.push_back(site.siteAddr);
            places.push_back(PlaceOfHttpsBinding(site.siteAddr));
        }
        // Only the bindings of the names being certified are replaced: the
        // HTTPS bindings of other names and sites stay as they are.
        DeleteAllHttpsBindings(&names);

        const std::string& newPem = Run().certPem;
        std::vector<IpPortRecord> requests;
        std::vector<std::wstring> boundIps;  // table addresses that get the new certificate
        std::vector<std::wstring> clearedIps;  // exact addresses whose entry goes
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::wstring& a = names[i];
            const std::wstring& ip = places[i].ip;
            CreateNewHttpsSite(places[i].siteName, ip, std::to_wstring(Run().httpsPort), a);
            if (EqualsNoCase(ip, L"*") || ip.empty()) {
                const std::wstring resolved = Run().domainPlan.AddressOf(a);
                if (!resolved.empty() && resolved != L"0.0.0.0") {
                    requests.push_back({Run().httpsPort, resolved, L""});
                    clearedIps.push_back(resolved);
                }
                requests.push_back({Run().httpsPort, L"0.0.0.0", certHash});
                boundIps.push_back(L"0.0.0.0");
            } else {
                requests.push_back({Run().httpsPort, ip, certHash});
                boundIps.push_back(ip);
                requests.push_back({Run().httpsPort, L"0.0.0.0", L""});
                clearedIps.push_back(L"0.0.0.0");
            }
        }
        // A new entry for an address wins over the entry another HTTPS site
        // on that address used. That site must keep being served: its name
        // must be one the new certificate names, else nothing is changed.
        std::vector<platform::SslCertBinding> table;
        const platform::SslCertResult listed = platform::ListSslCertBindings(&table);
        if (!listed.ok()) ThrowEx(L"%s", Utf8ToWide(listed.message));
        auto usesEntry = [&](const IISSiteRecord& b, const std::wstring& ip) {
            const std::wstring own = TableIp(b.ipAddr);
            if (own == ip) return true;
            return ip == L"0.0.0.0" && !TableEntry(table, own, Run().httpsPort);
        };
        bool keepAllAddrs = false;
        for (const IISSiteRecord& b : httpsBindingBackups) {
            const bool replaced = std::any_of(names.begin(), names.end(),
                                              [&](const std::wstring& a) { return !b.siteAddr.empty() && EqualsNoCase(a, b.siteAddr); });
            // Backups whose host name is among the names being replaced are skipped; their
            // bindings were just removed and recreated.
            if (replaced) continue;
            for (const std::wstring& ip : boundIps) {
                if (!usesEntry(b, ip)) continue;
                std::vector<std::wstring> hosts;
                if (!b.siteAddr.empty()) {
                    hosts.push_back(b.siteAddr);
                } else if (const platform::SslCertBinding* old = TableEntry(table, ip, Run().httpsPort)) {
                    // A binding for any host name: the names of the certificate it served.
                    if (platform::CertContextPtr c = CCertStoreTool::FindCertByThumbprint(L"MY", Utf8ToWide(old->certHash))) {
                        try {
                            CCertStoreTool::GetSubjectAltNames(*c, hosts);
                        } catch (const std::exception&) {
                        }
                    }
                }
                for (const std::wstring& h : hosts) {
                    if (!CertificatePemNamesHost(newPem, h)) {
                        ThrowEx(
                            L"the HTTPS site %s of IIS site %s also uses the certificate bound to %s:%d, which "
                            L"the new certificate does not name; nothing was changed",
                            h, b.site, ip, Run().httpsPort);
                    }
                }
            }
            // An exact entry that goes would leave its site with another certificate.
            for (const std::wstring& ip : clearedIps) {
                // An exact entry is a problem only if it exists now, belongs to this kept site's
                // address, and is cleared without being rebound with the new certificate.
                if (TableIp(b.ipAddr) == ip && TableEntry(table, ip, Run().httpsPort) &&
                    std::find(boundIps.begin(), boundIps.end(), ip) == boundIps.end()) {
                    // The entry for all addresses is only cleared for tidiness:
                    // while another site needs it, it stays.
                    if (ip == L"0.0.0.0") {
                        keepAllAddrs = true;
                        continue;
                    }
                    ThrowEx(
                        L"the HTTPS site %s of IIS site %s is served by the certificate bound to %s:%d, which "
                        L"this deployment would remove; nothing was changed",
                        b.siteAddr.empty() ? L"(any host name)" : b.siteAddr, b.site, ip, Run().httpsPort);
                }
            }
        }
        if (keepAllAddrs) {
            std::erase_if(requests, [](const IpPortRecord& r) { return r.ip == L"0.0.0.0" && r.certHash.empty(); });
        }
        // The IIS configuration is committed before the SSL table changes. If the commit throws,
        // the table is left exactly as it was.
        Commit();
        BindCertToIpPort(requests);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
