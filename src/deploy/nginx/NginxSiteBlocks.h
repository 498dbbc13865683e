#pragma once
// The sites of an nginx configuration: the "server" blocks of its "http"
// block, with what each one says about names, folder, port and TLS.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/nginx/NginxConfScanner.h"

// One "listen" value: address and port as nginx reads them.
struct NginxListen {
    std::wstring address;   // "127.0.0.1", "*", "[::]", "localhost", "unix:/x" or empty
    int port = 80;          // 80 when no port is given; 0 for a unix socket or a bad port
    bool hasPort = false;   // the value names its port
    bool ssl = false;       // the "ssl" parameter follows (set by ReadNginxServerBlocks)
};
NginxListen ParseNginxListen(std::wstring_view value);

struct NginxServerBlock {
    std::size_t directive = 0;  // index of the "server" directive in the scan
    std::size_t begin = 0;      // start of its line, with the blank lines before it
    std::size_t end = 0;        // just after its closing brace
    std::wstring serverName;    // first name of the first server_name
    std::vector<std::wstring> aliases;  // every other name, in order
    bool hasRoot = false;
    std::wstring rootValue;     // the first "root" as nginx reads it
    std::wstring rootRaw;       // ... and as written
    bool hasIndex = false;
    std::wstring indexRaw;      // the first "index" values as written, one blank apart
    int port = 80;
    bool isHttps = false;       // has both ssl_certificate and ssl_certificate_key
    std::wstring address;       // IPv4 text or "localhost" on the listen of the port, else empty
    bool isDefaultServer = false;
    bool namedLocal = false;    // a server_name is "localhost" or "127.0.0.1"
    std::wstring certLine;      // the first ssl_certificate directive as written
    std::wstring keyLine;       // the first ssl_certificate_key directive as written
    std::wstring certValue;     // the first ssl_certificate's value as nginx reads it
    std::vector<NginxListen> listens;  // every listen of the block, in order
};

// Whether the block serves name (its primary name or another server_name),
// compared without regard to ASCII case as nginx does.
bool NginxBlockServes(const NginxServerBlock& block, const std::wstring& name);
// Whether the block listens on port, and with "ssl" there.
bool NginxBlockListensOn(const NginxServerBlock& block, int port);
bool NginxBlockListensTlsOn(const NginxServerBlock& block, int port);

// The "server" blocks directly inside a top-level "http" block, in text order.
// Blocks of "upstream", "stream" or "mail", and "server" lines, are not sites.
// httpPort and httpsPort pick the listen line whose address is reported.
std::vector<NginxServerBlock> ReadNginxServerBlocks(std::wstring_view text, const NginxConf& conf,
                                                    int httpPort, int httpsPort);

// The same for a file included into the http block (depth 0: its top-level
// "server" blocks).
std::vector<NginxServerBlock> ReadNginxServerBlocksAt(std::wstring_view text, const NginxConf& conf, int depth,
                                                      int httpPort, int httpsPort);

// The site folder of a block: webRoot + root value (an absolute root as it
// stands), "html" without a root; always ending with "/".
std::wstring NginxSiteFolder(const std::wstring& webRoot, const NginxServerBlock& block);

// The top-level "http" block, or -1.
int FindNginxHttpBlock(std::wstring_view text, const NginxConf& conf);
