#pragma once
// What an Apache httpd configuration says about its sites: the VirtualHost
// sections of a file with their names, folders, addresses and certificate
// lines, the main server (what lies outside every VirtualHost), and the
// addresses a port is listened on. What a file says stays in its bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/apache/ApacheConfTree.h"

struct ApacheVirtualHost {
    int open = -1;           // directive index of <VirtualHost ...>
    int close = -1;          // directive index of </VirtualHost>
    std::size_t begin = 0;   // start of the opening line
    std::size_t end = 0;     // just after the closing line
    ByteText serverName;
    std::vector<ByteText> aliases;          // ServerAlias names as they stand
    std::vector<ByteText> wildcardAliases;  // ServerAlias patterns with "*" or "?"
    ByteText documentRoot;   // as configured (quotes removed)
    int port = 0;
    ByteText address;        // the IPv4 text, "localhost" or empty
    // SSLEngine on with a certificate and a key, its own or (with none of
    // its own) those of the server level.
    bool isHttps = false;
    bool inheritsCertificate = false;  // TLS with the server level's pair
    // The directives as written, for the names of certificate files in use;
    // empty when missing.
    ByteText certLine, keyLine, chainLine;
    // Every SSLCertificateFile, SSLCertificateKeyFile and
    // SSLCertificateChainFile line the section reads, included ones too.
    std::vector<ByteText> certFileLines;
    // Those of them that stand in files included inside the section, in the
    // order httpd reads them: (file of the tree, directive index).
    std::vector<std::pair<std::size_t, std::size_t>> includedCertLines;
    ByteText sslProtocol;         // the last SSLProtocol's words; empty when none
    bool hasCipherSuite = false;  // an SSLCipherSuite applies
};

// Whether a ServerAlias pattern ("*" any run, "?" one character) matches
// name, without regard to ASCII case as httpd compares host names.
bool ApacheWildcardMatches(std::string_view pattern, std::string_view name);

// Active VirtualHost sections of the file, in text order. Only what the
// section sets for itself counts (inside <IfModule>, <IfDefine> and the like
// too), never what a <Directory>, <Location>, <Files> or <If> within it sets. A section listing
// several address:port pairs counts on httpPort when that is one of them,
// else on its first port; "*" without a port means httpPort.
std::vector<ApacheVirtualHost> ReadApacheVirtualHosts(const ApacheConfFile& file, int httpPort);
// The sections of file `fileIndex` of the tree. What a file included inside a
// section sets (through nested includes too) is the section's own, as httpd
// reads it.
std::vector<ApacheVirtualHost> ReadApacheVirtualHosts(const ApacheConfTree& tree, std::size_t fileIndex, int httpPort);

// The certificate lines of the server level (outside every VirtualHost, in
// any file in force), in the order httpd reads them: the pairs a TLS section
// without lines of its own presents.
struct ApacheServerCertificates {
    std::vector<ByteText> certLines;  // SSLCertificateFile directives as written
    std::size_t keys = 0;             // SSLCertificateKeyFile directives
    bool HasPair() const { return !certLines.empty() && keys > 0; }
};
ApacheServerCertificates ReadApacheServerCertificates(const ApacheConfTree& tree);

struct ApacheMainServer {
    ByteText serverName;    // "localhost" when none is configured
    ByteText documentRoot;  // as configured; empty when none
    bool isHttps = false;
    ByteText certLine, keyLine, chainLine;
};
// The active directives of the file outside every VirtualHost, at the
// server's own level.
ApacheMainServer ReadApacheMainServer(const ApacheConfFile& file);

// "addr:port" split at the last colon outside brackets ("[::1]:80"); port
// -1 when the text names no port.
void SplitApacheHostPort(const ByteText& arg, ByteText& host, int& port);

// The host part of a ServerName value (a scheme and a port dropped).
ByteText ApacheServerNameHost(const ByteText& value);

// Address and port of a Listen directive (host empty when it names the port
// alone); false for any other directive.
bool ApacheListenOf(const ByteText& text, const ApacheDirective& d, ByteText& host, int& port);

// Appends the address of every active Listen line of the file for `port`
// ("*" for all addresses, else the IPv4 text, as text); true as soon as one
// listens on all addresses.
bool FindApacheListenAddrs(const ApacheConfFile& file, int port, std::vector<std::wstring>& addrs);
