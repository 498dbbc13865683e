#pragma once
// The sites of an nginx configuration: the "server" blocks of its "http"
// block, with what each one says about names, folder, port and TLS. What a
// block says stays in the file's bytes; names asked about are real text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxServerNames.h"

// The path under which the gateway fetches the verification file: a site's
// folder is the one nginx reads that path from.
inline constexpr std::string_view kNginxVerifyPath = "/auth/auth.txt";

// One "listen" value: address and port as nginx reads them.
struct NginxListen {
    ByteText address;       // "127.0.0.1", "*", "[::]", "localhost", "unix:/x" or empty
    int port = 80;          // 80 when no port is given; 0 for a unix socket or a bad port
    bool hasPort = false;   // the value names its port
    bool ssl = false;       // the "ssl" parameter follows (set by ReadNginxServerBlocks)
};
NginxListen ParseNginxListen(const ByteText& value);

struct NginxServerBlock {
    std::size_t directive = 0;  // index of the "server" directive in the scan
    std::size_t begin = 0;      // start of its line, with the blank lines before it
    std::size_t end = 0;        // just after its closing brace
    // The host names the block serves as they stand (".example" serves
    // "example"): the first is the site's name, the others its aliases.
    ByteText serverName;
    std::vector<ByteText> aliases;
    std::vector<NginxServerName> names;  // every server_name form, in order
    // The "root" (or "alias" acting as one) and "index" nginx uses for the
    // verification path: the server's, or those of the location it chooses.
    bool hasRoot = false;
    ByteText rootValue;         // as nginx reads it
    ByteText rootRaw;           // ... and as written
    bool hasIndex = false;
    ByteText indexRaw;          // the values as written, one blank apart
    ByteText aliasFile;         // the file an alias reads for that path, when no root says it
    std::wstring folderRefusal;  // why no file can be named for that path (an alias)
    int port = 80;
    // A TLS site: its own certificate and key, or "ssl" on a listen of the
    // HTTPS port with the certificate taken from the http level.
    bool isHttps = false;
    bool ownCertificate = false;  // has ssl_certificate and ssl_certificate_key of its own
    ByteText address;           // IPv4 text or "localhost" on the listen of the port, else empty
    bool isDefaultServer = false;
    bool namedLocal = false;    // a server_name is "localhost" or "127.0.0.1"
    ByteText certLine;          // the first ssl_certificate directive as written
    ByteText keyLine;           // the first ssl_certificate_key directive as written
    ByteText certValue;         // the first ssl_certificate's value as nginx reads it
    // Every ssl_certificate of its own (one per key type): the directive as
    // written and its value.
    std::vector<std::pair<ByteText, ByteText>> certificates;
    std::vector<NginxListen> listens;  // every listen of the block, in order
};

// The block nginx chooses for name among blocks on one port, in
// configuration order (its index, -1 when none names it): an exact name,
// the longest leading wildcard, the longest trailing wildcard, the first
// matching expression. Names compare as UTF-8 without regard to ASCII case,
// as nginx compares them.
int ChooseNginxBlockFor(const std::vector<const NginxServerBlock*>& blocks, const std::wstring& name);
// Whether the block listens on port, and with "ssl" there.
bool NginxBlockListensOn(const NginxServerBlock& block, int port);
bool NginxBlockListensTlsOn(const NginxServerBlock& block, int port);

// The "server" blocks directly inside a top-level "http" block, in text order.
// Blocks of "upstream", "stream" or "mail", and "server" lines, are not sites.
// httpPort and httpsPort pick the listen line whose address is reported.
std::vector<NginxServerBlock> ReadNginxServerBlocks(const ByteText& text, const NginxConf& conf,
                                                    int httpPort, int httpsPort);

// A server block's text as nginx reads it: every include inside it replaced
// by what it names.
using NginxIncludeExpander = std::function<ByteText(const ByteText& blockText)>;

// The same for a file included into the http block (depth 0: its top-level
// "server" blocks). With expand, what a block says is read with its
// includes in place; begin and end stay those of the file.
std::vector<NginxServerBlock> ReadNginxServerBlocksAt(const ByteText& text, const NginxConf& conf, int depth,
                                                      int httpPort, int httpsPort,
                                                      const NginxIncludeExpander& expand = {});

// The site folder of a block: webRoot + root value read as UTF-8 (an
// absolute root as it stands), "html" without a root; always ending with "/".
std::wstring NginxSiteFolder(const std::wstring& webRoot, const NginxServerBlock& block);

// The file an alias makes nginx read for the verification path: webRoot +
// the path read as UTF-8 (an absolute one as it stands); empty when a folder
// (NginxSiteFolder) says where it is.
std::wstring NginxAliasFile(const std::wstring& webRoot, const NginxServerBlock& block);

// The top-level "http" block, or -1.
int FindNginxHttpBlock(const ByteText& text, const NginxConf& conf);
