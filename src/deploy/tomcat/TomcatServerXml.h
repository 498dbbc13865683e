#pragma once
// Reading and editing Tomcat's conf/server.xml in its XML document: the
// Hosts of one Service's Engine, the HTTPS Connector and its keystore, and
// Host and Alias entries for new names. A Service is given by its number
// among the Server's Services (0: the first). Element names compare exactly;
// host names without regard to ASCII letter case, as Tomcat matches them.
#include <string>
#include <vector>

class CXmlDocument;

struct TomcatHost {
    std::wstring name;     // white space removed
    std::wstring appBase;  // as written
    std::vector<std::wstring> aliases;  // white space removed
};

struct TomcatEngine {
    std::wstring defaultHost;
    std::vector<TomcatHost> hosts;  // in document order, unnamed ones left out
};

// The Service that serves the HTTP port (a Connector on it), else the one
// with a Connector on the HTTPS port, else the first.
int TomcatServiceFor(CXmlDocument& doc, int httpPort, int httpsPort);

// The Service (other than `service`) that has a Connector on the port; -1
// when none has.
int OtherServiceOnPort(CXmlDocument& doc, int service, int port);

// The first reference to an entity server.xml declares itself (&name;)
// within the Server element, as "&name;, line N"; empty when there is none.
// Tomcat expands such references, which are read here as written.
std::wstring FirstOwnEntityReference(const CXmlDocument& doc);

// The first property reference ("${name}") where this configurator reads
// what Tomcat replaces: a Connector's port, an SSLHostConfig's hostName, the
// Engine's defaultHost, a Host's name or an Alias of the Service; as
// "${name} in <Element>, line N", empty when there is none.
std::wstring FirstPropertyReference(CXmlDocument& doc, int service);

// Throws "undefined" when Server, Service or Engine is missing.
TomcatEngine ReadTomcatEngine(CXmlDocument& doc, int service = 0);

// True when the Service has a Connector on the port with SSLEnabled "true"
// whose scheme and secure, where given, are "https" and "true"; the document
// is then positioned on it.
// Throws "undefined" when Server or Service is missing.
bool FindHttpsConnector(CXmlDocument& doc, int httpsPort, int service = 0);

// Every key, certificate, keystore and truststore file named by a Connector
// (any port, any Service), its SSLHostConfigs or their Certificates; sorted,
// unique.
std::vector<std::wstring> CollectTomcatKeystoreFiles(CXmlDocument& doc);

// The ports of every Connector of every Service (none that cannot be read).
std::vector<int> TomcatConnectorPorts(CXmlDocument& doc);

struct TomcatKeystoreSettings {
    int httpsPort = 443;
    std::wstring keystorePath;
    std::wstring passPhrase;
    std::wstring protocolsAttrName;  // "sslEnabledProtocols" or "sslProtocols"
    // Tomcat 10.1 on: the certificate goes into <SSLHostConfig><Certificate>,
    // of each SSLHostConfig Tomcat picks for one of the names (its own by
    // hostName, a wildcard one, else the default).
    bool sslHostConfig = false;
    std::vector<std::wstring> names;
    int service = 0;
};

// Points the HTTPS Connector on the port at the keystore, adding one after
// the last Connector when there is none. Throws "undefined" when the
// document cannot be edited.
void ConfigTomcatHttpsConnector(CXmlDocument& doc, const TomcatKeystoreSettings& settings);

// The name of the Host that serves `name`, as its name or as an Alias;
// empty when none does.
std::wstring TomcatHostServing(CXmlDocument& doc, const std::wstring& name, int service = 0);

// Adds <Alias>alias</Alias> as the last child of the Host named hostName;
// false when there is no such Host.
bool AddTomcatAlias(CXmlDocument& doc, const std::wstring& hostName, const std::wstring& alias, int service = 0);

// Appends to the Engine a Host named newName with the attributes of the Host
// named hostName (appBase and the rest) but none of its children: its
// Contexts, Valves and Aliases belong to that Host alone. False when there
// is no such Host.
bool AddTomcatHostCopy(CXmlDocument& doc, const std::wstring& hostName, const std::wstring& newName,
                       int service = 0);
