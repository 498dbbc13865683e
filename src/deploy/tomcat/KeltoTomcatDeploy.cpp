// The Tomcat configurator's deployment steps: the keystore, the unique
// certificate name, the server.xml edit and its backup.
#include <sys/stat.h>

#include <algorithm>

#include "cert/Pemvex.h"
#include "cert/PemvexTypes.h"
#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Settings.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/HostName.h"
#include "deploy/ServerFiles.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "deploy/tomcat/TomcatVersion.h"

namespace {

// conf/sslcert/<name>: written and removed without following links below conf/.
constexpr int kCertFileLevels = 2;
// conf/server.xml below the instance folder.
constexpr int kServerXmlLevels = 2;

std::vector<unsigned char> BuildKeystore(std::string_view certPem, const std::vector<std::string>& chainPems,
                                         const std::string& keyPem, const std::string& passPhrase,
                                         const std::string& friendlyName) {
    PemvexInitialize();
    Pemvex pemvex;
    X509Ptr cert = pemvex.LoadCert(certPem);
    X509StackPtr chain(sk_X509_new_null());
    if (!cert || !chain) ThrowEx(TEXT_UNDEFINED);
    for (const std::string& pem : chainPems) {
        X509Ptr c = pemvex.LoadCert(pem);
        if (!c || !sk_X509_push(chain.get(), c.get())) ThrowEx(TEXT_UNDEFINED);
        c.release();  // the stack owns it now
    }
    EvpPkeyPtr key = pemvex.LoadKey(keyPem, passPhrase);
    std::vector<unsigned char> der;
    if (!key || !CreatePkcs12(cert.get(), chain.get(), key.get(), passPhrase, friendlyName, der)) {
        LogErrorW(L"KeltoTomcat, the keystore could not be made from the certificate and key");
        ThrowEx(TEXT_UNDEFINED);
    }
    return der;
}

}  // namespace

void KeltoTomcat::GetCertificate() {
    try {
        LogTraceW(L"KeltoTomcat::GetCertificate");
        keyPassPhrase = Settings::KeyPassPhrase();
        webType = L"tomcat";
        webVersion = L"0.0.0.0";
        GetTomcatVersion();
        ConstructSelSiteInfo();
        SetWebInfo(WebInfo{webType, webVersion});

        const std::wstring certDir = webRoot + L"conf/sslcert/";
        ::mkdir(WideToUtf8(certDir).c_str(), 0755);
        MakeUniqueCertName();
        keystorePath = certDir + certName + L".pfx";
        LogInfoW(L"CertPath is %s", keystorePath);

        SetCertParam(CertParam{keyPassPhrase, certName, certType});
        KeltoBase::GetCertificate();

        const std::string pass = WideToUtf8(keyPassPhrase);
        std::vector<unsigned char> der =
            BuildKeystore(std::string_view(certPem ? certPem : "", static_cast<std::size_t>(certPemLength)), chainPems,
                          keyPem, pass, WideToUtf8(certName));
        // The PEM files go only once the keystore is safely on disk; Tomcat
        // (possibly running as its own user) must be able to read it.
        WriteServerSecretFile(WideToUtf8(keystorePath), kCertFileLevels,
                              std::string_view(reinterpret_cast<const char*>(der.data()), der.size()), pid);
        std::fill(der.begin(), der.end(), 0);
        for (const wchar_t* suffix : {L".crt", L".chain.crt"}) {
            try {
                RemoveFileInTree(WideToUtf8(certDir + certName + suffix), kCertFileLevels);
            } catch (const std::exception& e) {
                LogWarnW(L"KeltoTomcat::GetCertificate, %s", GetExceptionText(e));
            }
        }
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoTomcat::CollectKeystoreFiles() { keystoreFilesInUse = CollectTomcatKeystoreFiles(*serverXml); }

void KeltoTomcat::MakeUniqueCertName() {
    CollectKeystoreFiles();
    for (unsigned n = 0;; ++n) {
        const std::wstring candidate = n == 0 ? certName : certName + L"(" + std::to_wstring(n) + L")";
        const std::wstring file = candidate + L".pfx";
        const bool used = std::any_of(keystoreFilesInUse.begin(), keystoreFilesInUse.end(),
                                      [&](const std::wstring& f) { return f.find(file) != std::wstring::npos; });
        if (!used) {
            certName = candidate;
            return;
        }
    }
}

void KeltoTomcat::ConfigHttpsConnector() {
    TomcatKeystoreSettings s;
    s.httpsPort = httpsPort;
    s.keystorePath = keystorePath;
    s.passPhrase = keyPassPhrase;
    s.protocolsAttrName = protocolsAttrName;
    s.sslHostConfig = NeedsSslHostConfig(webVersion);
    ConfigTomcatHttpsConnector(*serverXml, s);
}

void KeltoTomcat::AddAliasToHost(const std::wstring& hostName, const std::wstring& alias) {
    if (!AddTomcatAlias(*serverXml, hostName, alias)) {
        ThrowEx(L"no Host named %s in %s to give the alias %s", hostName, serverXmlPath, alias);
    }
}

void KeltoTomcat::AddHostCopy(const std::wstring& hostName, const std::wstring& newName) {
    if (!AddTomcatHostCopy(*serverXml, hostName, newName)) {
        ThrowEx(L"no Host named %s in %s to serve %s", hostName, serverXmlPath, newName);
    }
}

void KeltoTomcat::AddHostAlias() {
    SiteAddrList added;
    auto isAdded = [&](const std::wstring& name) {
        return std::any_of(added.begin(), added.end(), [&](const std::wstring& a) { return EqualsNoCase(a, name); });
    };
    for (const SiteInfo& site : selectedSites) {
        const std::wstring& a = site.siteAddr;
        LogInfoW(L"site addr is %s", a);
        if (IsDetectedSite(a) || isAdded(a)) continue;
        const std::wstring twin = ToggleWww(a);
        if (IsDetectedSite(twin) || isAdded(twin)) {
            LogInfoW(L"AddAlias addr1 is %s, addr2 %s", twin, a);
            // The twin may itself be an Alias: the name joins the Host that
            // serves it.
            const std::wstring host = TomcatHostServing(*serverXml, twin);
            AddAliasToHost(host.empty() ? twin : host, a);
        } else {
            LogInfoW(L"AddNewNode is %s", a);
            AddHostCopy(defaultHost, a);
        }
        added.push_back(a);
    }
}

void KeltoTomcat::ConfigCert() {
    try {
        LogTraceW(L"KeltoTomcat::ConfigCert");
        // Names go into server.xml as Host names and Alias texts.
        for (const SiteInfo& site : selectedSites) {
            if (!IsUsableDomainName(site.siteAddr)) ThrowEx(L"%s: %s", TEXT_INVALID_DOMAIN, site.siteAddr);
        }
        ConfigHttpsConnector();
        AddHostAlias();
        // server.xml now names the keystore's pass phrase: never readable by others.
        const std::string bytes = WideToUtf8(serverXml->GetDocumentText());
        // Below a trusted conf link, the real folder is where no link is followed.
        ReplaceConfigHoldingSecret(WideToUtf8(serverXmlPath), confLinked ? 1 : kServerXmlLevels, bytes);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoTomcat::BackupWeb() {
    try {
        LogTraceW(L"KeltoTomcat::BackupWeb");
        BackupFileMap files{{serverXmlPath, L""}};
        BackupWebConfig(files);
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
