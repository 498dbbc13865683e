// Fuzzes the Tomcat configurator's server.xml reads and edits with arbitrary
// documents: none may crash, hang or read out of bounds, and an edited
// document must still parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/XmlDocument.h"
#include "deploy/tomcat/TomcatServerXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
    CXmlDocument doc;
    if (!doc.SetText(text)) return 0;
    (void)FirstOwnEntityReference(doc);
    try {
        const int service = TomcatServiceFor(doc, 8080, 8443);
        (void)FirstPropertyReference(doc, service);
        (void)OtherServiceOnPort(doc, service, 8443);
        const TomcatEngine engine = ReadTomcatEngine(doc);
        (void)CollectTomcatKeystoreFiles(doc);
        (void)TomcatConnectorPorts(doc);
        TomcatKeystoreSettings s;
        s.keystorePath = L"/t/conf/sslcert/a.pfx";
        s.passPhrase = L"p<&>\"";
        s.protocolsAttrName = L"sslEnabledProtocols";
        s.sslHostConfig = size % 2 == 0;
        s.names = {L"a.test", L"www.a.test", L"x.w.test"};
        s.service = service;
        ConfigTomcatHttpsConnector(doc, s);
        if (!engine.hosts.empty()) {
            (void)AddTomcatAlias(doc, engine.hosts.front().name, L"www.a.test");
            (void)AddTomcatHostCopy(doc, engine.hosts.back().name, L"n.test");
            (void)TomcatHostServing(doc, L"www.a.test");
        }
        CXmlDocument again;
        if (!again.SetText(doc.GetDocumentText())) std::abort();
        (void)ReadTomcatEngine(again);
    } catch (const std::exception&) {
        // A document without its Engine, or one that cannot take an edit.
    }
    return 0;
}
