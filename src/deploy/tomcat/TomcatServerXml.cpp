/*
 * Reads and edits a Tomcat server.xml held in a CXmlDocument. It finds which Service owns given
 * ports and lists Hosts, Aliases, Connector ports and key files. It spots entity and ${...}
 * references and adds or rewrites an HTTPS Connector, its certificates, Hosts and Aliases. Each
 * public function that walks elements first calls Reset through FindServer, so the cursor carries
 * no meaning from one call to the next. Structural problems never return: FailAt reports the
 * element and its line through FailUndefined.
 */
#include "deploy/tomcat/TomcatServerXml.h"

#include <algorithm>
#include <cwctype>

#include "common/ExceptionEx.h"
#include "common/HostNameCompare.h"
#include "common/ProgramTexts.h"
#include "common/SortUnique.h"
#include "common/XmlDocument.h"
#include "common/XmlTokenizer.h"

namespace {

// Line of an offset in the document text, counted from 1.
long LineAt(const CXmlDocument& doc, int offset) {
    const std::wstring& text = doc.GetDocumentText();
    return 1 + std::count(text.begin(), text.begin() + offset, L'\n');
}

// "<Name> (line N)" for the element at pos, for failure logs.
std::wstring ElementAt(const CXmlDocument& doc, int pos) {
    // Position 0, or one without an entry, means the cursor is outside any element.
    const XmlElementEntry* entry = pos > 0 ? doc.GetEntry(pos) : nullptr;
    if (!entry) return L"the top level";
    return L"<" + doc.GetTagNameAt(pos) + L"> (line " + std::to_wstring(LineAt(doc, entry->start)) + L")";
}

// The caller shows "undefined"; the log says where in server.xml it failed.
[[noreturn]] void FailAt(const CXmlDocument& doc, const wchar_t* where, const std::wstring& what, int pos) {
    FailUndefined(where, L"server.xml: " + what + L" " + ElementAt(doc, pos));
}

// A missing child element, under the element the document is inside.
[[noreturn]] void FailNoChild(const CXmlDocument& doc, const wchar_t* where, const std::wstring& child) {
    // The parent is named because the child sought does not exist.
    FailAt(doc, where, L"no element " + child + L" in", doc.GetParentPos());
}

// The current element cannot be entered.
[[noreturn]] void FailEnter(const CXmlDocument& doc, const wchar_t* where) {
    FailAt(doc, where, L"cannot enter", doc.GetCurrentPos());
}

// All whitespace goes, not only at the ends: " a.b .test " becomes "a.b.test".
std::wstring WithoutSpace(std::wstring text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](wchar_t c) { return std::iswspace(c) != 0; }),
               text.end());
    return text;
}

// Positions the document on the Server element, at its level.
void FindServer(CXmlDocument& doc) {
    doc.Reset();
    if (!doc.FindElement(L"Server")) FailNoChild(doc, L"TomcatServerXml FindServer", L"Server");
}

// Leaves the document inside the given Service, before its first child.
void EnterService(CXmlDocument& doc, int service) {
    FindServer(doc);
    if (!doc.EnterElement()) FailEnter(doc, L"TomcatServerXml EnterService");
    // service is counted from 0, so FindElement runs service+1 times: service 2 stops on the third
    // Service, and the failure message counts from 1.
    for (int i = 0; i <= service; ++i) {
        if (!doc.FindElement(L"Service"))
            FailNoChild(doc, L"TomcatServerXml EnterService", L"Service number " + std::to_wstring(service + 1));
    }
    if (!doc.EnterElement()) FailEnter(doc, L"TomcatServerXml EnterService");
}

// The number of Services of the Server.
int ServiceCount(CXmlDocument& doc) {
    // The cursor ends past the last Service, so every caller repositions with EnterService before
    // reading further.
    FindServer(doc);
    if (!doc.EnterElement()) FailEnter(doc, L"TomcatServerXml ServiceCount");
    int count = 0;
    while (doc.FindElement(L"Service")) ++count;
    return count;
}

// Leaves the document inside the Service's first Engine, before its first child.
void EnterEngine(CXmlDocument& doc, int service) {
    EnterService(doc, service);
    if (!doc.FindElement(L"Engine")) FailNoChild(doc, L"TomcatServerXml EnterEngine", L"Engine");
    if (!doc.EnterElement()) FailEnter(doc, L"TomcatServerXml EnterEngine");
}

bool HasConnectorOn(CXmlDocument& doc, int service, int port) {
    EnterService(doc, service);
    const std::wstring text = std::to_wstring(port);
    while (doc.FindElement(L"Connector")) {
        // The attribute text must match exactly: port="8443" matches 8443, while " 8443" or a
        // ${...} value does not.
        if (doc.GetAttribute(L"port") == text) return true;
    }
    return false;
}

// SSLEnabled is what makes Tomcat speak TLS on the port; scheme and secure
// only describe requests. Tomcat's own examples leave them out, and a second
// Connector added beside such a one could not bind the port, so only an
// explicit other value tells a Connector apart.
bool IsHttpsConnector(const CXmlDocument& doc) {
    const std::wstring scheme = doc.GetAttribute(L"scheme");
    const std::wstring secure = doc.GetAttribute(L"secure");
    // SSLEnabled="true" without scheme or secure counts as HTTPS; adding scheme="http" does not; a
    // Connector without SSLEnabled="true" never does.
    return doc.GetAttribute(L"SSLEnabled") == L"true" && (scheme.empty() || scheme == L"https") &&
           (secure.empty() || secure == L"true");
}

// Moves to the last child of the current parent (stays before the first
// when there is none).
void ToLastChild(CXmlDocument& doc) {
    // FindElement without a name steps through each next sibling until none is left, so what is
    // added next goes after the last child.
    while (doc.FindElement()) {
    }
}

// Positions the document on the Host named `name` (Engine level).
bool FindHost(CXmlDocument& doc, const std::wstring& name, int service) {
    EnterEngine(doc, service);
    while (doc.FindElement(L"Host")) {
        // Names are compared without case and without whitespace; the first Host that matches
        // wins.
        if (EqualsNoCase(WithoutSpace(doc.GetAttribute(L"name")), name)) return true;
    }
    return false;
}

void Set(CXmlDocument& doc, const wchar_t* name, const std::wstring& value) {
    if (doc.SetAttribute(name, value)) return;
    // Pass phrases never go to the log.
    const bool secret = std::wstring_view(name).find(L"Pass") != std::wstring_view::npos;
    FailAt(doc, L"TomcatServerXml SetAttribute",
           L"cannot set " + std::wstring(name) + L"=\"" + (secret ? std::wstring(L"(pass phrase)") : value) + L"\" on",
           doc.GetCurrentPos());
}

std::wstring HostConfigName(const CXmlDocument& doc) {
    std::wstring name = doc.GetAttribute(L"hostName");
    // An SSLHostConfig without hostName is the one Tomcat calls "_default_".
    return name.empty() ? std::wstring(L"_default_") : name;
}

// Which SSLHostConfig Tomcat picks for a name: its own by hostName, else a
// wildcard one ("*.example.test" for one more label), else the default.
std::wstring PickHostConfig(const std::vector<std::wstring>& configs, const std::wstring& name,
                            const std::wstring& defaultName) {
    for (const std::wstring& config : configs) {
        if (EqualsNoCase(config, name)) return config;
    }
    // Only the first label is replaced: for "a.b.example.test" the wildcard tried is
    // "*.b.example.test"; a name without a dot skips this step.
    const std::size_t dot = name.find(L'.');
    if (dot != std::wstring::npos) {
        const std::wstring wildcard = L"*" + name.substr(dot);
        for (const std::wstring& config : configs) {
            if (EqualsNoCase(config, wildcard)) return config;
        }
    }
    // The default name is returned even when no SSLHostConfig has it; SetHostConfigCertificate
    // then adds one.
    return defaultName;
}

// Gives the SSLHostConfig (a child of the Connector the document is inside)
// exactly one <Certificate>, the keystore's; adds the SSLHostConfig when the
// Connector has none of that name.
void SetHostConfigCertificate(CXmlDocument& doc, int connector, const std::wstring& hostConfigName,
                              const TomcatKeystoreSettings& s) {
    bool found = false;
    // The caller's scan left the cursor past the last SSLHostConfig; this goes back before the
    // Connector's first child.
    doc.ResetCurrent();
    while (doc.FindElement(L"SSLHostConfig")) {
        if (EqualsNoCase(HostConfigName(doc), hostConfigName)) {
            found = true;
            break;
        }
    }
    if (!found) {
        // A new SSLHostConfig goes after the Connector's last child; the "_default_" one gets no
        // hostName, which HostConfigName reads as "_default_".
        ToLastChild(doc);
        if (!doc.AddElement(L"SSLHostConfig"))
            FailAt(doc, L"TomcatServerXml SetHostConfigCertificate", L"cannot add SSLHostConfig " + hostConfigName + L" to",
                   connector);
        if (hostConfigName != L"_default_") Set(doc, L"hostName", hostConfigName);
    }
    // The old certificates (PEM files, other key types) would go on being
    // offered beside the new one.
    if (!doc.EnterElement()) FailEnter(doc, L"TomcatServerXml SetHostConfigCertificate");
    while (doc.FindElement(L"Certificate")) doc.RemoveElement();
    // The loop above searches afresh after each removal, so no Certificate is left. Going back
    // before the first child lets ToLastChild pass every remaining child, and the new Certificate
    // comes last.
    doc.ResetCurrent();
    ToLastChild(doc);
    if (!doc.AddElement(L"Certificate"))
        FailAt(doc, L"TomcatServerXml SetHostConfigCertificate", L"cannot add Certificate to", doc.GetParentPos());
    Set(doc, L"certificateKeystoreFile", s.keystorePath);
    Set(doc, L"certificateKeystorePassword", s.passPhrase);
    Set(doc, L"certificateKeystoreType", L"PKCS12");
    // The cursor must be back among the Connector's children so the next call for another config,
    // which starts with ResetCurrent, searches the same Connector; any other parent fails.
    if (!doc.LeaveElement() || doc.GetParentPos() != connector)
        FailAt(doc, L"TomcatServerXml SetHostConfigCertificate", L"lost its place after the Certificate of", connector);
}

// On the Connector: every SSLHostConfig that serves one of the names.
void SetSslHostConfigCertificate(CXmlDocument& doc, const TomcatKeystoreSettings& s) {
    std::wstring defaultName = doc.GetAttribute(L"defaultSSLHostConfigName");
    if (defaultName.empty()) defaultName = L"_default_";
    const int connector = doc.GetCurrentPos();
    if (!doc.EnterElement()) FailEnter(doc, L"TomcatServerXml SetSslHostConfigCertificate");
    std::vector<std::wstring> configs;
    while (doc.FindElement(L"SSLHostConfig")) configs.push_back(HostConfigName(doc));
    std::vector<std::wstring> picked;
    for (const std::wstring& name : s.names) {
        const std::wstring config = PickHostConfig(configs, name, defaultName);
        // Names that pick the same config are merged: with configs {"_default_"}, the names
        // "a.test" and "b.test" both pick the default, which is written once.
        if (std::none_of(picked.begin(), picked.end(), [&](const std::wstring& p) { return EqualsNoCase(p, config); })) {
            picked.push_back(config);
        }
    }
    // Without names (a caller that has none), the default one.
    if (picked.empty()) picked.push_back(defaultName);
    // configs was read before any change, so one added for an earlier name is not counted when
    // later names are picked.
    for (const std::wstring& config : picked) SetHostConfigCertificate(doc, connector, config, s);
}

}  // namespace

// httpPort is tried in every Service before httpsPort is tried in any; when neither matches,
// Service 0 is returned.
int TomcatServiceFor(CXmlDocument& doc, int httpPort, int httpsPort) {
    const int count = ServiceCount(doc);
    for (int port : {httpPort, httpsPort}) {
        for (int service = 0; service < count; ++service) {
            if (HasConnectorOn(doc, service, port)) return service;
        }
    }
    return 0;
}

// -1 when no other Service has a Connector with exactly that port text.
int OtherServiceOnPort(CXmlDocument& doc, int service, int port) {
    const int count = ServiceCount(doc);
    for (int other = 0; other < count; ++other) {
        if (other != service && HasConnectorOn(doc, other, port)) return other;
    }
    return -1;
}

std::wstring FirstOwnEntityReference(const CXmlDocument& doc) {
    static constexpr std::wstring_view kPredefined[] = {L"lt", L"gt", L"amp", L"apos", L"quot"};
    const std::wstring& text = doc.GetDocumentText();
    int pos = 0;
    for (;;) {
        // The raw text is walked node by node with ScanXmlNode, so references are seen as written;
        // a node that does not advance ends the scan with nothing found.
        const XmlNode node = ScanXmlNode(text, pos);
        if (node.kind == XML_NODE_END_OF_TEXT || node.end <= pos) return {};
        if (node.kind == XML_NODE_TEXT || node.kind == XML_NODE_START_TAG) {
            for (int i = node.start; i < node.end; ++i) {
                // Character references (&#...;) and an & at the node's last character are skipped;
                // the closing ";" must fall inside the same node.
                if (text[i] != L'&' || i + 1 >= node.end || text[i + 1] == L'#') continue;
                const std::size_t semi = text.find(L';', static_cast<std::size_t>(i));
                if (semi == std::wstring::npos || semi >= static_cast<std::size_t>(node.end)) continue;
                const std::wstring_view name(text.data() + i + 1, semi - static_cast<std::size_t>(i) - 1);
                // Only the five predefined names pass; any other name gives "&name; (line N)" for
                // the first one found.
                if (std::find(std::begin(kPredefined), std::end(kPredefined), name) != std::end(kPredefined)) continue;
                const long line = LineAt(doc, i);
                return L"&" + std::wstring(name) + L"; (line " + std::to_wstring(line) + L")";
            }
        }
        pos = node.end;
    }
}

std::wstring FirstPropertyReference(CXmlDocument& doc, int service) {
    std::wstring found;
    auto check = [&](const std::wstring& value, const wchar_t* element) {
        const std::size_t open = value.find(L"${");
        // Once found is set, later values are ignored, so only the first ${ met is reported.
        if (!found.empty() || open == std::wstring::npos) return;
        const std::size_t close = value.find(L'}', open);
        const XmlElementEntry* entry = doc.GetEntry(doc.GetCurrentPos());
        const long line = entry ? LineAt(doc, entry->start) : 0;
        // An unclosed "${abc" is reported up to the end of the value.
        found = value.substr(open, close == std::wstring::npos ? std::wstring::npos : close - open + 1) + L" in <" +
                element + L">, line " + std::to_wstring(line);
    };
    // Connector ports are checked in every Service; SSLHostConfig names, the Engine and its Hosts
    // and Aliases only in the given one.
    for (int s = 0, count = ServiceCount(doc); s < count && found.empty(); ++s) {
        EnterService(doc, s);
        while (doc.FindElement(L"Connector")) {
            check(doc.GetAttribute(L"port"), L"Connector");
            if (s != service) continue;
            doc.EnterElement();
            while (doc.FindElement(L"SSLHostConfig")) check(doc.GetAttribute(L"hostName"), L"SSLHostConfig");
            doc.LeaveElement();
        }
    }
    if (!found.empty()) return found;
    // The Service is entered again because the loop above left the cursor in the last Service it
    // scanned.
    EnterService(doc, service);
    if (!doc.FindElement(L"Engine")) return {};
    check(doc.GetAttribute(L"defaultHost"), L"Engine");
    doc.EnterElement();
    while (doc.FindElement(L"Host")) {
        check(doc.GetAttribute(L"name"), L"Host");
        doc.EnterElement();
        while (doc.FindElement(L"Alias")) check(doc.GetText(), L"Alias");
        doc.LeaveElement();
    }
    return found;
}

TomcatEngine ReadTomcatEngine(CXmlDocument& doc, int service) {
    TomcatEngine engine;
    EnterService(doc, service);
    if (!doc.FindElement(L"Engine")) FailNoChild(doc, L"ReadTomcatEngine", L"Engine");
    engine.defaultHost = doc.GetAttribute(L"defaultHost");
    if (!doc.EnterElement()) FailEnter(doc, L"ReadTomcatEngine");
    while (doc.FindElement(L"Host")) {
        TomcatHost host;
        host.name = WithoutSpace(doc.GetAttribute(L"name"));
        // A Host whose name is empty or all whitespace is skipped, Aliases and all.
        if (host.name.empty()) continue;
        host.appBase = doc.GetAttribute(L"appBase");
        doc.EnterElement();
        while (doc.FindElement(L"Alias")) {
            // Aliases lose all whitespace, and empty ones are dropped.
            std::wstring alias = WithoutSpace(doc.GetText());
            if (!alias.empty()) host.aliases.push_back(std::move(alias));
        }
        doc.LeaveElement();
        engine.hosts.push_back(std::move(host));
    }
    return engine;
}

bool FindHttpsConnector(CXmlDocument& doc, int httpsPort, int service) {
    EnterService(doc, service);
    const std::wstring port = std::to_wstring(httpsPort);
    while (doc.FindElement(L"Connector")) {
        // Both the port text and IsHttpsConnector must hold; a plain HTTP Connector on that port
        // is passed over.
        if (doc.GetAttribute(L"port") == port && IsHttpsConnector(doc)) return true;
    }
    return false;
}

std::vector<std::wstring> CollectTomcatKeystoreFiles(CXmlDocument& doc) {
    // Every file a Connector may be told to read its key material from, in
    // any of the forms Tomcat accepts: a new file must never take the name of
    // one of them, nor may the clean-up after the commit remove one.
    static constexpr const wchar_t* kFileAttributes[] = {
        L"keystoreFile",         L"truststoreFile",          L"certificateKeystoreFile", L"certificateFile",
        L"certificateKeyFile",   L"certificateChainFile",    L"caCertificateFile",       L"certificateRevocationListFile",
        L"SSLCertificateFile",   L"SSLCertificateKeyFile",   L"SSLCertificateChainFile", L"SSLCACertificateFile"};
    std::vector<std::wstring> files;
    auto collect = [&] {
        for (const wchar_t* name : kFileAttributes) {
            const std::wstring value = doc.GetAttribute(name);
            if (!value.empty()) files.push_back(value);
        }
    };
    for (int service = 0, count = ServiceCount(doc); service < count; ++service) {
        EnterService(doc, service);
        // Not only the HTTPS ones: a Connector turned off today names files
        // its administrator means to turn on again.
        while (doc.FindElement(L"Connector")) {
            collect();
            doc.EnterElement();
            while (doc.FindElement(L"SSLHostConfig")) {
                collect();
                doc.EnterElement();
                while (doc.FindElement(L"Certificate")) collect();
                doc.LeaveElement();
            }
            doc.LeaveElement();
        }
    }
    // Values are kept as written in the attributes, not resolved against any folder.
    SortUnique(files);
    return files;
}

std::vector<int> TomcatConnectorPorts(CXmlDocument& doc) {
    std::vector<int> ports;
    for (int service = 0, count = ServiceCount(doc); service < count; ++service) {
        EnterService(doc, service);
        while (doc.FindElement(L"Connector")) {
            const std::wstring text = doc.GetAttribute(L"port");
            // At most five ASCII digits with no sign or space, which also keeps std::stoi from
            // overflowing: "8080" passes, while "${port}", "-1" and "123456" are skipped.
            if (text.empty() || text.size() > 5 ||
                !std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
                continue;
            }
            ports.push_back(std::stoi(text));
        }
    }
    return ports;
}

void ConfigTomcatHttpsConnector(CXmlDocument& doc, const TomcatKeystoreSettings& s) {
    const bool exists = FindHttpsConnector(doc, s.httpsPort, s.service);
    if (!exists) {
        // After the last Connector, or as the Service's last child.
        EnterService(doc, s.service);
        // The empty loop steps past every Connector; position 0 means there were none, and
        // ToLastChild then places the new one after the Service's last child.
        while (doc.FindElement(L"Connector")) {
        }
        if (doc.GetCurrentPos() == 0) ToLastChild(doc);
        if (!doc.AddElement(L"Connector"))
            FailAt(doc, L"ConfigTomcatHttpsConnector",
                   L"cannot add a Connector on port " + std::to_wstring(s.httpsPort) + L" to", doc.GetParentPos());
        Set(doc, L"port", std::to_wstring(s.httpsPort));
        // A new Connector gets SSLEnabled, scheme and secure values that IsHttpsConnector accepts,
        // so a later FindHttpsConnector finds it.
        Set(doc, L"protocol", L"org.apache.coyote.http11.Http11NioProtocol");
        Set(doc, L"maxThreads", L"150");
        Set(doc, L"SSLEnabled", L"true");
        Set(doc, L"scheme", L"https");
        Set(doc, L"secure", L"true");
    }
    // With sslHostConfig, the key material goes only into Certificate elements, and none of the
    // Connector-level key attributes below are set.
    if (s.sslHostConfig) {
        SetSslHostConfigCertificate(doc, s);
        return;
    }
    Set(doc, L"keystoreType", L"PKCS12");
    Set(doc, L"keystoreFile", s.keystorePath);
    Set(doc, L"keystorePass", s.passPhrase);
    // clientAuth is written only on a Connector just created; an existing one keeps its own.
    if (!exists) Set(doc, L"clientAuth", L"false");
    const std::wstring protocols = L"TLSv1,TLSv1.1,TLSv1.2";
    // An existing sslProtocols is overwritten under that name; otherwise the list goes under the
    // attribute named by protocolsAttrName.
    if (!doc.GetAttribute(L"sslProtocols").empty()) Set(doc, L"sslProtocols", protocols);
    else Set(doc, s.protocolsAttrName.c_str(), protocols);
    // The keystore doubles as the truststore, with the same pass phrase.
    Set(doc, L"truststoreFile", s.keystorePath);
    Set(doc, L"truststorePass", s.passPhrase);
}

std::wstring TomcatHostServing(CXmlDocument& doc, const std::wstring& name, int service) {
    for (const TomcatHost& host : ReadTomcatEngine(doc, service).hosts) {
        // The Host's name is returned even when only an alias matched; an empty result means no
        // Host of this Service serves the name.
        if (EqualsNoCase(host.name, name)) return host.name;
        for (const std::wstring& alias : host.aliases) {
            if (EqualsNoCase(alias, name)) return host.name;
        }
    }
    return {};
}

bool AddTomcatAlias(CXmlDocument& doc, const std::wstring& hostName, const std::wstring& alias, int service) {
    // False only when no such Host exists; no check is made for an Alias that is already there.
    if (!FindHost(doc, hostName, service)) return false;
    if (!doc.EnterElement()) FailEnter(doc, L"AddTomcatAlias");
    ToLastChild(doc);
    if (!doc.AddElement(L"Alias", alias))
        FailAt(doc, L"AddTomcatAlias", L"cannot add Alias " + alias + L" to", doc.GetParentPos());
    return true;
}

bool AddTomcatHostCopy(CXmlDocument& doc, const std::wstring& hostName, const std::wstring& newName,
                       int service) {
    if (!FindHost(doc, hostName, service)) return false;
    const XmlElementEntry* entry = doc.GetEntry(doc.GetCurrentPos());
    if (!entry) FailAt(doc, L"AddTomcatHostCopy", L"no markup of Host " + hostName + L" at", doc.GetCurrentPos());
    // Only the Host's start tag is copied, with all its attributes but none of its children: <Host
    // name="a" appBase="webapps"> becomes <Host name="a" appBase="webapps"/> before its name is
    // replaced.
    std::wstring tag = doc.GetDocumentText().substr(static_cast<std::size_t>(entry->start),
                                                    static_cast<std::size_t>(entry->startTagLength));
    if (tag.size() < 2 || tag.compare(tag.size() - 2, 2, L"/>") != 0) {
        tag.pop_back();  // ">"
        while (!tag.empty() && std::iswspace(tag.back())) tag.pop_back();
        tag += L"/>";
    }
    // The copy goes after the Engine's last child, and Set then renames whatever element the
    // cursor is on after the insert.
    ToLastChild(doc);
    if (!doc.InsertMarkup(tag))
        FailAt(doc, L"AddTomcatHostCopy", L"cannot insert a copy of Host " + hostName + L" named " + newName + L" into",
               doc.GetParentPos());
    Set(doc, L"name", newName);
    return true;
}
