// The Tomcat configurator's deployment steps: the keystore, the unique
// certificate name, the server.xml edit and its backup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CertFiles.h"
#include "deploy/ConfigCommit.h"
#include "deploy/CreatedEntries.h"
#include "deploy/HostName.h"
#include "deploy/ServedCertificate.h"
#include "deploy/ServerFiles.h"
#include "deploy/tomcat/KeltoTomcat.h"
#include "deploy/tomcat/TomcatServerXml.h"
#include "deploy/tomcat/TomcatVersion.h"
#include "platform/Resolver.h"
#include "platform/TrustedProgram.h"

namespace {

// conf/server.xml below the instance folder.
constexpr int kServerXmlLevels = 2;

}  // namespace

void KeltoTomcat::GetCertificate() {
    try {
        LogTraceW(L"KeltoTomcat::GetCertificate");
        tomcatVersion = L"0.0.0.0";
        GetTomcatVersion();
        // Before the gateway is asked: an HTTPS port this server.xml cannot serve.
        RefuseUnservableHttpsPort();
        RefuseUntrustedFolders();
        CheckServerLaunchEarly(StartPlan(), static_cast<pid_t>(Run().pid));
        OpenCertificateRequest(WebInfo{L"tomcat", tomcatVersion}, KeyProtection::PassPhrase);
        const CertFiles files(CertFolder(), Run().certName, CertFileForm::Pkcs12);
        keystorePath = files.CertPath();
        LogInfoW(L"CertPath is %s", keystorePath);

        // What this run may create in Tomcat's trees, noted before anything
        // is made: the undo removes what was not there before.
        watchedEntries = {CertFolder(), keystorePath};
        for (const SiteInfo& site : Run().selectedSites) {
            // Tomcat makes a Host's configuration folder when it starts it.
            watchedEntries.push_back(confFolder + L"Catalina/" + site.siteAddr + L"/");
        }
        existedEntries = CreatedEntries::Existing(watchedEntries);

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
    if (OtherServiceOnPort(*serverXml, service, Run().httpsPort) >= 0) {
        ThrowEx(
            L"another Service of %s has a Connector on the HTTPS port %d, not the one that serves the HTTP port "
            L"%d; server.xml is left unchanged",
            serverXmlPath, Run().httpsPort, Run().httpPort);
    }
    // An HTTPS Connector bound to an address this machine does not have
    // cannot listen: the new certificate would never be served.
    if (!HasHttpsConnector()) return;
    const std::string address = WideToUtf8(serverXml->GetAttribute(L"address"));
    in_addr probe{};
    if (inet_pton(AF_INET, address.c_str(), &probe) == 1 && address != "0.0.0.0" &&
        !platform::IsLocalIpv4Address(address)) {
        ThrowEx(
            L"the HTTPS Connector on port %d in %s binds the address %s, which is not one of this machine's, so "
            L"it cannot serve; server.xml is left unchanged",
            Run().httpsPort, serverXmlPath, address);
    }
}

void KeltoTomcat::RefuseUntrustedFolders() const {
    // The folders were found through the JVM's environment or arguments:
    // whoever could change them could swap what we write (server.xml, the
    // keystore) for a link, or read the key.
    std::vector<std::string> folders{WideToUtf8(confFolder)};
    const std::string certFolder = WideToUtf8(CertFolder());
    struct stat st {};
    if (::lstat(certFolder.c_str(), &st) == 0) folders.push_back(certFolder);
    for (const std::string& folder : folders) {
        std::string why;
        if (!platform::IsTrustedFolder(folder, serverUid, &why)) {
            LogErrorW(L"KeltoTomcat, refusing to write into %s: %s", folder, why);
            ThrowEx(L"refusing to write the certificate and server.xml into %s: %s; nothing was changed", folder, why);
        }
    }
}

void KeltoTomcat::CollectKeystoreFiles() { keystoreFilesInUse = CollectTomcatKeystoreFiles(*serverXml); }

void KeltoTomcat::MakeUniqueCertName() {
    CollectKeystoreFiles();
    NoteCertFilesInUse(keystoreFilesInUse);
    KeltoBase::MakeUniqueCertName();
}

void KeltoTomcat::ConfigHttpsConnector() {
    TomcatKeystoreSettings s;
    s.httpsPort = Run().httpsPort;
    s.keystorePath = keystorePath;
    s.passPhrase = Run().keyPassPhrase;
    s.protocolsAttrName = protocolsAttrName;
    s.sslHostConfig = NeedsSslHostConfig(tomcatVersion);
    for (const SiteInfo& site : Run().selectedSites) s.names.push_back(site.siteAddr);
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
    for (const SiteInfo& site : Run().selectedSites) {
        const std::wstring& a = site.siteAddr;
        LogInfoW(L"site addr is %s", a);
        if (IsDetectedSite(a) || isAdded(a)) continue;
        const std::wstring twin = ServedTwinOf(a, added);
        if (!twin.empty()) {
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

FileChanges KeltoTomcat::PlanConfigEdits() {
    LogTraceW(L"KeltoTomcat::ConfigCert");
    // Names go into server.xml as Host names and Alias texts.
    for (const SiteInfo& site : Run().selectedSites) {
        if (!Run().domainPlan.IsUsableName(site.siteAddr)) ThrowEx(L"%s: %s", TEXT_INVALID_DOMAIN, site.siteAddr);
    }
    RefuseUnreadableReferences();
    ConfigHttpsConnector();
    AddHostAlias();
    // server.xml now names the keystore's pass phrase: never readable by
    // others. Both files or neither: a failure leaves the old server.xml
    // and no keystore it does not name.
    FileChanges changes;
    // Tomcat (possibly running as its own user, whoever started it) must be
    // able to read both.
    const std::vector<ServerReader> readers = JvmReaders();
    NoteCertFiles(keystoreFiles);
    for (const CertFile& f : keystoreFiles) {
        changes.AddInTree(f.path, f.bytes,
                          ServerSecretRule(kServerCertFileLevels,
                                           readers.empty() ? std::nullopt : std::optional<ServerReader>(readers.front())));
    }
    // The administrator's mode stays where tightening it would lock the JVM
    // out (a root-owned 0644 server.xml of a JVM run as its own user).
    std::string why = "the user Tomcat runs as is not known";
    const bool keepMode = readers.empty() ||
                          !StillReadableWithin(readers, WideToUtf8(serverXmlPath), kConfigSecretMask, &why);
    if (keepMode) LogWarnW(L"KeltoTomcat, %s keeps its mode: %s", serverXmlPath, why);
    // Below a trusted conf link, the real folder is where no link is followed.
    changes.AddInTree(serverXmlPath, WideToUtf8(serverXml->GetDocumentText()),
                      ConfigHoldingSecretRule(confLinked ? 1 : kServerXmlLevels, keepMode));
    return changes;
}

void KeltoTomcat::RecordIdentifiedEntries() noexcept {
    try {
        createdEntries.Identify();
        if (!createdEntries.HasUnrecorded()) return;
        CXmlDocument record;
        LoadBackupRecord(record, false);
        createdEntries.Record(record, BackupXmlPath());
    } catch (const std::exception& e) {
        LogWarnW(L"KeltoTomcat, what this run made is not recorded as ours; the undo leaves it: %s", GetExceptionText(e));
    }
}

void KeltoTomcat::ConfigEditsCommitted() {
    // The keystore and its folder are made by the commit: ours as made, so
    // that it goes once nothing names it.
    NoteCertFilesMade(keystoreFiles);
    RecordIdentifiedEntries();
    // The PEM files go only once the keystore is safely on disk.
    if (!keystoreFiles.empty()) {
        CertFiles(CertFolder(), Run().certName, CertFileForm::Pkcs12).RemoveUnused(kServerCertFileLevels);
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
            FailUndefined(L"KeltoTomcat::BackupWeb",
                          L"cannot add operate type=\"" + std::wstring(kHomeRecord) + L"\" path=\"" + catalinaHome +
                              L"\" to " + BackupXmlPath());
        }
        ReplaceSecretFileAtomic(WideToUtf8(BackupXmlPath()), WideToUtf8(doc.GetDocumentText()));
        // Noted by path before they are made (the keystore, a new Host's
        // folder), and ours once identified right after the step that makes
        // each.
        createdEntries.Clear();
        for (const std::wstring& p : watchedEntries) {
            if (std::find(existedEntries.begin(), existedEntries.end(), p) == existedEntries.end()) createdEntries.Add(p);
        }
        CXmlDocument record;
        LoadBackupRecord(record, false);
        createdEntries.Record(record, BackupXmlPath());
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
}

std::optional<std::string> KeltoTomcat::ConfigTextInForce() {
    std::string text;
    if (!ReadFileBytes(serverXmlPath, text)) return std::nullopt;
    return text;
}

UndoOutcome KeltoTomcat::RestoreWeb() {
    UndoOutcome outcome = UndoOutcome::Undone;
    try {
        outcome = KeltoBase::RestoreWeb();
        if (outcome == UndoOutcome::NothingToUndo) ThrowSucceed();
        CXmlDocument record;
        LoadBackupRecord(record, false);
        // What the restored server.xml names (a keystore) stays in use.
        std::string inForce;
        ReadFileBytes(serverXmlPath, inForce);
        CreatedEntries::RemoveRecorded(record, inForce, ConfigFolders(), L"KeltoTomcat");
        ThrowSucceed();
    } catch (const std::exception& e) {
        RethrowIfFailed(e);
    }
    return outcome;
}

std::string KeltoTomcat::RestoredCertificateDer() {
    CXmlDocument doc;
    if (!doc.LoadFile(serverXmlPath)) return {};
    int restoredService = 0;
    try {
        restoredService = TomcatServiceFor(doc, Run().httpPort, Run().httpsPort);
    } catch (const std::exception&) {
        return {};
    }
    if (!FindHttpsConnector(doc, Run().httpsPort, restoredService)) return {};
    // The PEM certificate of the Connector, else of its first SSLHostConfig's
    // first Certificate; a keystore is not opened here.
    std::wstring file = doc.GetAttribute(L"certificateFile");
    if (file.empty()) file = doc.GetAttribute(L"SSLCertificateFile");
    if (file.empty() && doc.EnterElement()) {
        if (doc.FindElement(L"SSLHostConfig")) {
            file = doc.GetAttribute(L"certificateFile");
            if (file.empty() && doc.EnterElement()) {
                if (doc.FindElement(L"Certificate")) file = doc.GetAttribute(L"certificateFile");
                doc.LeaveElement();
            }
        }
        doc.LeaveElement();
    }
    if (file.empty()) return {};
    // Tomcat reads a relative path from CATALINA_BASE.
    if (file.front() != L'/') file = Run().webRoot + file;
    std::string pem;
    if (!ReadFileBytes(WideToUtf8(file), pem, 1 << 20)) return {};
    return CertificateDer(pem);
}

void KeltoTomcat::VerifyServedNames() {
    KeltoBase::VerifyServedNames();
    // A Host's folder Tomcat made by the time it serves the names.
    RecordIdentifiedEntries();
}

bool KeltoTomcat::ServesRestoredConfig(std::wstring& why) {
    if (!KeltoBase::ServesRestoredConfig(why)) return false;
    CXmlDocument doc;
    bool https = false;
    std::wstring address;
    if (doc.LoadFile(serverXmlPath)) {
        try {
            https = FindHttpsConnector(doc, Run().httpsPort, TomcatServiceFor(doc, Run().httpPort, Run().httpsPort));
            if (https) address = doc.GetAttribute(L"address");
        } catch (const std::exception&) {
        }
    }
    if (!https) return true;
    // An undo counts only once the HTTPS port presents the restored
    // certificate (any certificate, where it sits in a keystore).
    const std::string expected = RestoredCertificateDer();
    std::string probe = WideToUtf8(address);
    in_addr parsed{};
    if (inet_pton(AF_INET, probe.c_str(), &parsed) != 1 || probe == "0.0.0.0") probe = "127.0.0.1";
    const std::string sni = WideToUtf8(defaultHost.empty() ? std::wstring(L"localhost") : defaultHost);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServedWaitMs);
    std::string presented;
    for (;;) {
        presented = PresentedLeafDer(probe, Run().httpsPort, sni, kServedHandshakeMs);
        if (!presented.empty() && (expected.empty() || presented == expected)) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kServedRetryMs));
    }
    LogErrorW(L"KeltoTomcat, after the undo port %d presents %s", Run().httpsPort,
              presented.empty() ? std::string("no certificate") : DescribeCertificate(presented));
    why = FormatW(L"the HTTPS port %d does not present the restored certificate: %s", Run().httpsPort,
                  presented.empty() ? std::string("no TLS handshake") : DescribeCertificate(presented));
    return false;
}
