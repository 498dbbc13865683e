/*
 * Builds one NginxServerBlock record per site from a scanned configuration and answers questions
 * about those records. ReadNginxServerBlocksAt finds the "server" blocks at a given depth and
 * records their byte span. It hands each block to ReadBlock, either on the file's scan or on a
 * rescan of the block text after the caller's callback expands its includes. ReadBlock gathers
 * listens, names and certificate lines from the block's direct children, and takes the folder from
 * FindNginxPathFolder. The remaining functions turn records into local paths, pick a block for a
 * host name and test listens.
 */
#include "deploy/nginx/NginxSiteBlocks.h"

#include <algorithm>

#include "common/HostNameCompare.h"
#include "deploy/HostName.h"
#include "deploy/nginx/NginxLocations.h"

namespace {

// White space as the C library's classification has it.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Allowing at most five digits keeps the sum within int before the range test. "08080" reads as
// 8080; "70000", "123456" and any non-digit give 0.
int PortOf(std::string_view digits) {
    if (!AllDigits(digits) || digits.size() > 5) return 0;
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v <= 65535 ? v : 0;
}

// The block's line start, reaching back over blank lines in front of it, so
// that a copy of the block keeps its layout.
std::size_t BlockBegin(const ByteText& text, std::size_t nameBegin) {
    // Steps back over all white space, newlines included, then starts just after the first newline
    // past that point. In "}\n\n\tserver" the begin falls right after the brace's newline, so the
    // blank line and the tab belong to the block. When other text shares the name's line, the
    // block begins at its name.
    std::size_t q = nameBegin;
    while (q > 0 && IsSpace(text[q - 1])) --q;
    if (q == 0) return 0;
    std::size_t eol = text.Bytes().find('\n', q);
    return (eol != std::string_view::npos && eol < nameBegin) ? eol + 1 : nameBegin;
}

// What the server block at index i of the scan says.
void ReadBlock(const ByteText& text, const NginxConf& conf, std::size_t i, int httpPort, int httpsPort,
               NginxServerBlock& b) {
    const auto& ds = conf.directives;
    const NginxDirective& s = ds[i];
    std::vector<NginxListen> listens;
    bool haveCert = false, haveKey = false;
    // listen, server_name and the certificate count only at the server
    // block's own level (a file included there stands in its place).
    for (std::size_t j = i + 1; j <= s.lastDescendant; ++j) {
        const NginxDirective& d = ds[j];
        // The scan lists each directive's descendants contiguously up to lastDescendant. This test
        // keeps only direct children, so lines inside locations are not read here.
        if (d.parent != static_cast<int>(i)) continue;
        if (NginxNameIs(text, d, "listen")) {
            NginxListen l = ParseNginxListen(NginxArg(text, conf, d, 0));
            for (std::size_t a = 1; a < d.argCount; ++a) {
                const ByteText arg = NginxArg(text, conf, d, a);
                if (arg == "ssl") l.ssl = true;
                // nginx still reads the older "default" as "default_server".
                if (arg == "default_server" || arg == "default") b.isDefaultServer = true;
            }
            listens.push_back(std::move(l));
        } else if (NginxNameIs(text, d, "server_name")) {
            for (std::size_t a = 0; a < d.argCount; ++a) {
                const ByteText arg = NginxArg(text, conf, d, a);
                std::string bytes;
                // White space inside an argument, which a quoted value can carry, is removed
                // before parsing.
                for (char c : arg.Bytes()) {
                    if (!IsSpace(c)) bytes += c;
                }
                const NginxServerName form = ParseNginxServerName(ByteText::FromBytes(bytes));
                // NoHost values are dropped. Wildcard and expression forms still join names for
                // block choice but have no literal, so only exact and dot forms become serverName
                // or aliases.
                if (form.form == NginxNameForm::NoHost) continue;
                b.names.push_back(form);
                const std::string literal = form.Literal();
                if (literal.empty()) continue;
                ByteText name = ByteText::FromBytes(literal);
                if (name == "localhost" || name == "127.0.0.1") b.namedLocal = true;
                if (b.serverName.empty()) b.serverName = name;
                else b.aliases.push_back(name);
            }
        } else if (NginxNameIs(text, d, "ssl_certificate")) {
            const ByteText line = NginxDirectiveText(text, d);
            // A directive without arguments still counts, with an empty value. Every certificate
            // is listed, but only the first fills certLine and certValue.
            const ByteText value = d.argCount > 0 ? NginxArg(text, conf, d, 0) : ByteText();
            b.certificates.emplace_back(line, value);
            if (haveCert) continue;
            haveCert = true;
            b.certLine = line;
            b.certValue = value;
        } else if (NginxNameIs(text, d, "ssl_certificate_key") && !haveKey) {
            haveKey = true;
            b.keyLine = NginxDirectiveText(text, d);
        }
    }
    const NginxPathFolder folder = FindNginxPathFolder(text, conf, i, kNginxVerifyPath);
    b.hasRoot = folder.hasRoot;
    b.rootValue = folder.rootValue;
    b.rootRaw = folder.rootRaw;
    b.hasIndex = folder.hasIndex;
    b.indexRaw = folder.indexRaw;
    b.aliasFile = folder.aliasFile;
    b.folderRefusal = folder.refusal;
    b.ownCertificate = haveCert && haveKey;
    // nginx refuses an "ssl" listen without a certificate, so one without
    // lines of its own serves the one the http level names.
    b.isHttps = b.ownCertificate || std::any_of(listens.begin(), listens.end(), [&](const NginxListen& l) {
                    return l.ssl && l.port == httpsPort;
                });
    // Example with ports 80/443: listens "8080" and "443 ssl" without certificate lines make the
    // block HTTPS with port 443. A block with no listen gets 80, and one with no listen on the
    // wanted port keeps its first listen's port.
    b.port = listens.empty() ? 80 : listens.front().port;
    const int wanted = b.isHttps ? httpsPort : httpPort;
    for (const NginxListen& l : listens) {
        if (l.port != wanted) continue;
        b.port = wanted;
        // Only an IPv4 or "localhost" address is recorded; "*", "[::]" and the like leave address
        // empty.
        if (IsIPv4Address(l.address.Bytes()) || l.address == "localhost") b.address = l.address;
        break;
    }
    b.listens = std::move(listens);
}

}  // namespace

NginxListen ParseNginxListen(const ByteText& value) {
    const std::string_view v = value.Bytes();
    NginxListen l;
    if (v.substr(0, 5) == "unix:") {
        l.address = ByteText::FromBytes(v);
        l.port = 0;
        return l;
    }
    std::string_view portText;
    if (!v.empty() && v.front() == '[') {
        std::size_t close = v.find(']');
        if (close == std::string_view::npos) {
            l.address = ByteText::FromBytes(v);
            l.port = 0;
            return l;
        }
        l.address = ByteText::FromBytes(v.substr(0, close + 1));
        std::string_view rest = v.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                l.port = 0;
                return l;
            }
            portText = rest.substr(1);
            l.hasPort = true;
        }
    } else if (AllDigits(v)) {
        portText = v;
        l.hasPort = true;
    } else {
        std::size_t colon = v.rfind(':');
        if (colon != std::string_view::npos) {
            l.address = ByteText::FromBytes(v.substr(0, colon));
            portText = v.substr(colon + 1);
            l.hasPort = true;
        } else {
            l.address = ByteText::FromBytes(v);
        }
    }
    if (l.hasPort) l.port = PortOf(portText);
    return l;
}

int FindNginxHttpBlock(const ByteText& text, const NginxConf& conf) {
    for (std::size_t i = 0; i < conf.directives.size(); ++i) {
        const NginxDirective& d = conf.directives[i];
        // Only depth 0 counts, and the first match wins.
        if (d.depth == 0 && d.isBlock && NginxNameIs(text, d, "http")) return static_cast<int>(i);
    }
    return -1;
}

std::vector<NginxServerBlock> ReadNginxServerBlocks(const ByteText& text, const NginxConf& conf,
                                                    int httpPort, int httpsPort) {
    return ReadNginxServerBlocksAt(text, conf, 1, httpPort, httpsPort);
}

std::vector<NginxServerBlock> ReadNginxServerBlocksAt(const ByteText& text, const NginxConf& conf, int depth,
                                                      int httpPort, int httpsPort,
                                                      const NginxIncludeExpander& expand) {
    std::vector<NginxServerBlock> blocks;
    const auto& ds = conf.directives;
    for (std::size_t i = 0; i < ds.size(); ++i) {
        const NginxDirective& s = ds[i];
        if (!s.isBlock || s.depth != depth || !NginxNameIs(text, s, "server")) continue;
        // At depth 0, as in an included file, any top-level server block is a site; the
        // http-parent check applies only deeper.
        if (depth > 0 && !NginxNameIs(text, ds[static_cast<std::size_t>(s.parent)], "http")) continue;

        NginxServerBlock b;
        b.directive = i;
        b.begin = BlockBegin(text, s.name.begin);
        b.end = s.end;
        bool includes = false;
        // An include anywhere below the server, at any depth, sends the whole block through the
        // expander.
        for (std::size_t j = i + 1; j <= s.lastDescendant && !includes; ++j) {
            includes = !ds[j].isBlock && NginxNameIs(text, ds[j], "include");
        }
        if (includes && expand) {
            const ByteText expanded = expand(NginxDirectiveText(text, s));
            const NginxConf expandedConf = ScanNginxConf(expanded);
            // The expanded text must begin with the server block, read as index 0. An empty rescan
            // leaves the record with its defaults, and it is still returned.
            if (!expandedConf.directives.empty()) ReadBlock(expanded, expandedConf, 0, httpPort, httpsPort, b);
        } else {
            ReadBlock(text, conf, i, httpPort, httpsPort, b);
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

std::wstring NginxSiteFolder(const std::wstring& webRoot, const NginxServerBlock& block) {
    std::wstring folder;
    const std::wstring root = block.rootValue.ToReal();
    // With no root the folder is webRoot + "html/". An absolute "/srv/site" becomes "/srv/site/".
    // A relative "site" becomes webRoot + "site/", joined without an added separator.
    if (!block.hasRoot) folder = webRoot + L"html";
    else if (!root.empty() && root.front() == L'/') folder = root;
    else folder = webRoot + root;
    if (folder.empty() || folder.back() != L'/') folder += L'/';
    return folder;
}

std::wstring NginxAliasFile(const std::wstring& webRoot, const NginxServerBlock& block) {
    const std::wstring file = block.aliasFile.ToReal();
    // Empty means no alias file, so the folder from NginxSiteFolder applies. An absolute path
    // stands as it is.
    if (file.empty() || file.front() == L'/') return file;
    return webRoot + file;
}

int ChooseNginxBlockFor(const std::vector<const NginxServerBlock*>& blocks, const std::wstring& name) {
    std::vector<const std::vector<NginxServerName>*> lists;
    for (const NginxServerBlock* b : blocks) lists.push_back(&b->names);
    return ChooseNginxServerBlock(lists, ByteText::FromReal(name).Bytes());
}

bool NginxBlockListensOn(const NginxServerBlock& block, int port) {
    for (const NginxListen& l : block.listens) {
        if (l.port == port) return true;
    }
    // A block with no listen counts as listening on port 80 only, the same default ReadBlock
    // assumes. For TLS, a block without listens never qualifies.
    return block.listens.empty() && port == 80;
}

bool NginxBlockListensTlsOn(const NginxServerBlock& block, int port) {
    for (const NginxListen& l : block.listens) {
        if (l.port == port && l.ssl) return true;
    }
    return false;
}
