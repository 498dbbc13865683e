#pragma once
// Tomcat's version, as its catalina.jar states it in ServerInfo.properties,
// and what the version decides about the HTTPS connector it accepts.
#include <string>
#include <string_view>

// Reads server.number from the ServerInfo.properties entry of the jar. False
// when the jar cannot be opened or holds no such (non-empty) entry, or the
// line has no "="; a file without a server.number line leaves version as it
// is and answers true.
bool ReadTomcatVersion(const std::wstring& jarPath, std::wstring& version);

// The version out of the properties text; the same answers as above.
bool ParseServerNumber(std::string_view properties, std::wstring& version);

// Name of the Connector attribute that carries the TLS protocol list.
std::wstring ProtocolsAttrNameFor(const std::wstring& version);

// Tomcat 10.1 and later read the certificate only from <SSLHostConfig> and
// <Certificate>; the certificate attributes on <Connector> are ignored there.
bool NeedsSslHostConfig(const std::wstring& version);
