// The Tomcat configurator's deployment steps: the keystore, the unique
// certificate name, the server.xml edit and its backup.
#include <arpa/inet.h>

#include <algorithm>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CertFiles.h"
#include "deploy/ConfigCommit.h"
#include "deploy/HostName.h"
#include "deploy/ServerFiles.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "deploy/tomcat/TomcatVersion.h"
#include "platform/Resolver.h"

namespace {

// conf/server.xml below the instance folder.
constexpr int kServerXmlLevels = 2;

}  // namespace

void KeltoTomcat::GetCertificate() {
    try {
        LogTraceW(L"KeltoTomcat::GetCertificate");
        keyPassPhrase = RunSettings().keyPassPhrase;
        webType = L"tomcat";
        webVersion = L"0.0.0.0";
        GetTomcatVersion();
        // Before the gateway is asked: an HTTPS port this server.xml cannot serve.
        RefuseUnservableHttpsPort();
        ConstructSelSiteInfo();
        SetWebInfo(WebInfo{webType, webVersion});

        MakeUniqueCertName();
        const CertFiles files(webRoot + kServerCertFolder, certName, CertFileForm::Pkcs12);
        keystorePath = files.CertPath();
        LogInfoW(L"CertPath is %s", keystorePath);

        SetCertParam(CertParam{keyPassPhrase, certName, certType});
        KeltoBase::GetCertificate();

        // Made now, so a key the pass phrase does not open fails before
        // anything is written; ConfigCert writes it with server.xml.
        keystoreFiles = files.Contents(Issued());
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

void KeltoTomcat::RefuseUnservableHttpsPort() {
    // A Connector of another Service on the HTTPS port would keep it: the
    // one added here could not bind, and that Service's Hosts would answer.
    if (OtherServiceOnPort(*serverXml, service, httpsPort) >= 0) {
        ThrowEx(L"another Service of %s has a Connector on the HTTPS port %d, not the one that serves the HTTP port "
                L"%d; server.xml is left unchanged",
                serverXmlPath, httpsPort, httpPort);
    }
    // An HTTPS Connector bound to an address this machine does not have
    // cannot listen: the new certificate would never be served.
    if (!HasHttpsConnector()) return;
    const std::string address = WideToUtf8(serverXml->GetAttribute(L"address"));
    in_addr probe{};
    if (inet_pton(AF_INET, address.c_str(), &probe) == 1 && address != "0.0.0.0" &&
        !platform::IsLocalIpv4Address(address)) {
        ThrowEx(L"the HTTPS Connector on port %d in %s binds the address %s, which is not one of this machine's, so "
                L"it cannot serve; server.xml is left unchanged",
                httpsPort, serverXmlPath, address);
    }
}

void KeltoTomcat::CollectKeystoreFiles() { keystoreFilesInUse = CollectTomcatKeystoreFiles(*serverXml); }

void KeltoTomcat::MakeUniqueCertName() {
    CollectKeystoreFiles();
    certName = UniqueCertName(certName, keystoreFilesInUse);
}

void KeltoTomcat::ConfigHttpsConnector() {
    TomcatKeystoreSettings s;
    s.httpsPort = httpsPort;
    s.keystorePath = keystorePath;
    s.passPhrase = keyPassPhrase;
    s.protocolsAttrName = protocolsAttrName;
    s.sslHostConfig = NeedsSslHostConfig(webVersion);
    for (const SiteInfo& site : selectedSites) s.names.push_back(site.siteAddr);
    s.service = service;
    ConfigTomcatHttpsConnector(*serverXml, s);
}

void KeltoTomcat::AddAliasToHost(const std::wstring& hostName, const std::wstring& alias) {
    if (!AddTomcatAlias(*serverXml, hostName, alias, service)) {
        ThrowEx(L"no Host named %s in %s to give the alias %s", hostName, serverXmlPath, alias);
    }
}

void KeltoTomcat::AddHostCopy(const std::wstring& hostName, const std::wstring& newName) {
    if (!AddTomcatHostCopy(*serverXml, hostName, newName, service)) {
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
            const std::wstring host = TomcatHostServing(*serverXml, twin, service);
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
            if (!domainPlan.IsUsableName(site.siteAddr)) ThrowEx(L"%s: %s", TEXT_INVALID_DOMAIN, site.siteAddr);
        }
        RefuseUnreadableReferences();
        ConfigHttpsConnector();
        AddHostAlias();
        // server.xml now names the keystore's pass phrase: never readable by
        // others. Both files or neither: a failure leaves the old server.xml
        // and no keystore it does not name.
        const std::string bytes = WideToUtf8(serverXml->GetDocumentText());
        ConfigCommit commit(ConfigFolders());
        // Tomcat (possibly running as its own user) must be able to read it.
        for (const CertFile& f : keystoreFiles) {
            commit.AddInTree(f.path, f.bytes, ServerSecretRule(kServerCertFileLevels, pid));
        }
        // Below a trusted conf link, the real folder is where no link is followed.
        commit.AddInTree(serverXmlPath, bytes, ConfigHoldingSecretRule(confLinked ? 1 : kServerXmlLevels));
        commit.Commit(commitRename);
        // The PEM files go only once the keystore is safely on disk.
        if (!keystoreFiles.empty()) {
            CertFiles(webRoot + kServerCertFolder, certName, CertFileForm::Pkcs12).RemoveUnused(kServerCertFileLevels);
        }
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
        // Tomcat's programs may lie outside its instance: an undo while it is
        // down starts it from the home recorded here.
        CXmlDocument doc;
        LoadBackupRecord(doc, false);
        doc.ResetCurrent();
        while (doc.FindElement()) {
        }
        if (!doc.AddElement(L"operate") || !doc.SetAttribute(L"type", kHomeRecord) ||
            !doc.SetAttribute(L"path", catalinaHome)) {
            ThrowEx(TEXT_UNDEFINED);
        }
        ReplaceFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8(doc.GetDocumentText()));
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}
