#include "deploy/tomcat/TomcatServerXml.h"

#include <algorithm>
#include <cwctype>

#include "common/ExceptionEx.h"
#include "common/HostNameCompare.h"
#include "common/ProgramTexts.h"
#include "common/XmlDocument.h"

namespace {

std::wstring WithoutSpace(std::wstring text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](wchar_t c) { return std::iswspace(c) != 0; }),
               text.end());
    return text;
}

// Leaves the document inside the first Service, before its first child.
void EnterService(CXmlDocument& doc) {
    doc.Reset();
    if (!doc.FindElement(L"Server") || !doc.EnterElement() || !doc.FindElement(L"Service") || !doc.EnterElement()) {
        ThrowEx(TEXT_UNDEFINED);
    }
}

// Leaves the document inside the Service's first Engine, before its first child.
void EnterEngine(CXmlDocument& doc) {
    EnterService(doc);
    if (!doc.FindElement(L"Engine") || !doc.EnterElement()) ThrowEx(TEXT_UNDEFINED);
}

// SSLEnabled is what makes Tomcat speak TLS on the port; scheme and secure
// only describe requests. Tomcat's own examples leave them out, and a second
// Connector added beside such a one could not bind the port, so only an
// explicit other value tells a Connector apart.
bool IsHttpsConnector(const CXmlDocument& doc) {
    const std::wstring scheme = doc.GetAttribute(L"scheme");
    const std::wstring secure = doc.GetAttribute(L"secure");
    return doc.GetAttribute(L"SSLEnabled") == L"true" && (scheme.empty() || scheme == L"https") &&
           (secure.empty() || secure == L"true");
}

// Moves to the last child of the current parent (stays before the first
// when there is none).
void ToLastChild(CXmlDocument& doc) {
    while (doc.FindElement()) {
    }
}

// Positions the document on the Host named `name` (Engine level).
bool FindHost(CXmlDocument& doc, const std::wstring& name) {
    EnterEngine(doc);
    while (doc.FindElement(L"Host")) {
        if (EqualsNoCase(WithoutSpace(doc.GetAttribute(L"name")), name)) return true;
    }
    return false;
}

void Set(CXmlDocument& doc, const wchar_t* name, const std::wstring& value) {
    if (!doc.SetAttribute(name, value)) ThrowEx(TEXT_UNDEFINED);
}

// On the Connector: its default <SSLHostConfig> holds exactly one
// <Certificate>, the keystore's.
void SetSslHostConfigCertificate(CXmlDocument& doc, const TomcatKeystoreSettings& s) {
    std::wstring hostConfigName = doc.GetAttribute(L"defaultSSLHostConfigName");
    if (hostConfigName.empty()) hostConfigName = L"_default_";
    if (!doc.EnterElement()) ThrowEx(TEXT_UNDEFINED);
    bool found = false;
    while (doc.FindElement(L"SSLHostConfig")) {
        std::wstring hostName = doc.GetAttribute(L"hostName");
        if (hostName.empty()) hostName = L"_default_";
        if (EqualsNoCase(hostName, hostConfigName)) {
            found = true;
            break;
        }
    }
    if (!found) {
        ToLastChild(doc);
        if (!doc.AddElement(L"SSLHostConfig")) ThrowEx(TEXT_UNDEFINED);
        if (hostConfigName != L"_default_") Set(doc, L"hostName", hostConfigName);
    }
    // The old certificates (PEM files, other key types) would go on being
    // offered beside the new one.
    if (!doc.EnterElement()) ThrowEx(TEXT_UNDEFINED);
    while (doc.FindElement(L"Certificate")) doc.RemoveElement();
    doc.ResetCurrent();
    ToLastChild(doc);
    if (!doc.AddElement(L"Certificate")) ThrowEx(TEXT_UNDEFINED);
    Set(doc, L"certificateKeystoreFile", s.keystorePath);
    Set(doc, L"certificateKeystorePassword", s.passPhrase);
    Set(doc, L"certificateKeystoreType", L"PKCS12");
}

}  // namespace

TomcatEngine ReadTomcatEngine(CXmlDocument& doc) {
    TomcatEngine engine;
    EnterService(doc);
    if (!doc.FindElement(L"Engine")) ThrowEx(TEXT_UNDEFINED);
    engine.defaultHost = doc.GetAttribute(L"defaultHost");
    if (!doc.EnterElement()) ThrowEx(TEXT_UNDEFINED);
    while (doc.FindElement(L"Host")) {
        TomcatHost host;
        host.name = WithoutSpace(doc.GetAttribute(L"name"));
        if (host.name.empty()) continue;
        host.appBase = doc.GetAttribute(L"appBase");
        doc.EnterElement();
        while (doc.FindElement(L"Alias")) {
            std::wstring alias = WithoutSpace(doc.GetText());
            if (!alias.empty()) host.aliases.push_back(std::move(alias));
        }
        doc.LeaveElement();
        engine.hosts.push_back(std::move(host));
    }
    return engine;
}

bool FindHttpsConnector(CXmlDocument& doc, int httpsPort) {
    EnterService(doc);
    const std::wstring port = std::to_wstring(httpsPort);
    while (doc.FindElement(L"Connector")) {
        if (doc.GetAttribute(L"port") == port && IsHttpsConnector(doc)) return true;
    }
    return false;
}

std::vector<std::wstring> CollectTomcatKeystoreFiles(CXmlDocument& doc) {
    std::vector<std::wstring> files;
    EnterService(doc);
    while (doc.FindElement(L"Connector")) {
        if (!IsHttpsConnector(doc)) continue;
        files.push_back(doc.GetAttribute(L"keystoreFile"));
        files.push_back(doc.GetAttribute(L"truststoreFile"));
        doc.EnterElement();
        while (doc.FindElement(L"SSLHostConfig")) {
            files.push_back(doc.GetAttribute(L"truststoreFile"));
            doc.EnterElement();
            while (doc.FindElement(L"Certificate")) files.push_back(doc.GetAttribute(L"certificateKeystoreFile"));
            doc.LeaveElement();
        }
        doc.LeaveElement();
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::vector<int> TomcatConnectorPorts(CXmlDocument& doc) {
    std::vector<int> ports;
    EnterService(doc);
    while (doc.FindElement(L"Connector")) {
        const std::wstring text = doc.GetAttribute(L"port");
        if (text.empty() || text.size() > 5 ||
            !std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
            continue;
        }
        ports.push_back(std::stoi(text));
    }
    return ports;
}

void ConfigTomcatHttpsConnector(CXmlDocument& doc, const TomcatKeystoreSettings& s) {
    const bool exists = FindHttpsConnector(doc, s.httpsPort);
    if (!exists) {
        // After the last Connector, or as the Service's last child.
        EnterService(doc);
        while (doc.FindElement(L"Connector")) {
        }
        if (doc.GetCurrentPos() == 0) ToLastChild(doc);
        if (!doc.AddElement(L"Connector")) ThrowEx(TEXT_UNDEFINED);
        Set(doc, L"port", std::to_wstring(s.httpsPort));
        Set(doc, L"protocol", L"org.apache.coyote.http11.Http11NioProtocol");
        Set(doc, L"maxThreads", L"150");
        Set(doc, L"SSLEnabled", L"true");
        Set(doc, L"scheme", L"https");
        Set(doc, L"secure", L"true");
    }
    if (s.sslHostConfig) {
        SetSslHostConfigCertificate(doc, s);
        return;
    }
    Set(doc, L"keystoreType", L"PKCS12");
    Set(doc, L"keystoreFile", s.keystorePath);
    Set(doc, L"keystorePass", s.passPhrase);
    if (!exists) Set(doc, L"clientAuth", L"false");
    const std::wstring protocols = L"TLSv1,TLSv1.1,TLSv1.2";
    if (!doc.GetAttribute(L"sslProtocols").empty()) Set(doc, L"sslProtocols", protocols);
    else Set(doc, s.protocolsAttrName.c_str(), protocols);
    Set(doc, L"truststoreFile", s.keystorePath);
    Set(doc, L"truststorePass", s.passPhrase);
}

std::wstring TomcatHostServing(CXmlDocument& doc, const std::wstring& name) {
    for (const TomcatHost& host : ReadTomcatEngine(doc).hosts) {
        if (EqualsNoCase(host.name, name)) return host.name;
        for (const std::wstring& alias : host.aliases) {
            if (EqualsNoCase(alias, name)) return host.name;
        }
    }
    return {};
}

bool AddTomcatAlias(CXmlDocument& doc, const std::wstring& hostName, const std::wstring& alias) {
    if (!FindHost(doc, hostName)) return false;
    if (!doc.EnterElement()) ThrowEx(TEXT_UNDEFINED);
    ToLastChild(doc);
    if (!doc.AddElement(L"Alias", alias)) ThrowEx(TEXT_UNDEFINED);
    return true;
}

bool AddTomcatHostCopy(CXmlDocument& doc, const std::wstring& hostName, const std::wstring& newName) {
    if (!FindHost(doc, hostName)) return false;
    const XmlElementEntry* entry = doc.GetEntry(doc.GetCurrentPos());
    if (!entry) ThrowEx(TEXT_UNDEFINED);
    std::wstring tag = doc.GetDocumentText().substr(static_cast<std::size_t>(entry->start),
                                                    static_cast<std::size_t>(entry->startTagLength));
    if (tag.size() < 2 || tag.compare(tag.size() - 2, 2, L"/>") != 0) {
        tag.pop_back();  // ">"
        while (!tag.empty() && std::iswspace(tag.back())) tag.pop_back();
        tag += L"/>";
    }
    ToLastChild(doc);
    if (!doc.InsertMarkup(tag)) ThrowEx(TEXT_UNDEFINED);
    Set(doc, L"name", newName);
    return true;
}
