/*
 * Edits nginx text as bytes to turn a site into an HTTPS site and to adjust names, listen
 * addresses and settings. Each entry point scans the bytes it gets with ScanNginxConf and collects
 * Edit records whose offsets refer to that unedited text. Apply then splices them in one pass, so
 * an edit never shifts another's offset. The block functions expect text whose first directive is
 * a closed server block, and throw otherwise. CreateHttpsSiteNodeText and
 * AddCertificateInPlaceText chain the usual order: ConfigSiteNodeHttpsPortText for the listens,
 * then the certificate lines.
 */
#include "deploy/nginx/NginxSslEdit.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "deploy/HostName.h"
#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSiteBlocks.h"

namespace {

// Inside this file edits are built as bytes; every text that goes in is
// either a fixed ASCII word or came in as a ByteText.
struct Edit {
    // Byte offset into the unedited text. The len bytes from there are replaced by text, so len 0
    // is an insertion.
    std::size_t pos;
    std::size_t len;
    std::string text;
};

ByteText Apply(const ByteText& in, std::vector<Edit> edits) {
    const std::string_view text = in.Bytes();
    // Edits must not overlap, because each one copies the untouched bytes from the previous edit's
    // end up to its own pos. Example: "abc" with {1, 1, "X"} gives "aXc".
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos < b.pos; });
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t done = 0;
    for (const Edit& e : edits) {
        out.append(text.substr(done, e.pos - done));
        out += e.text;
        done = e.pos + e.len;
    }
    out.append(text.substr(done));
    return ByteText::FromBytes(out);
}

// Replaces a whole directive (its indentation included) by text.
Edit ReplaceDirective(const ByteText& text, const NginxDirective& d, std::string with) {
    // The replacement starts at the indentation, so it must carry its own indentation. The newline
    // after the directive stays.
    std::size_t from = NginxIndentBegin(text, d.name.begin);
    return {from, d.end - from, std::move(with)};
}

// Removes a directive, and its line when it stood there alone.
Edit RemoveDirectiveLine(const ByteText& text, const NginxDirective& d) {
    const std::size_t from = NginxIndentBegin(text, d.name.begin);
    // A directive is on its own line when indentation precedes it or it starts the text or a line.
    // Then the trailing blanks and the newline go too, so "\tssl_certificate a;\n" leaves no empty
    // line. Otherwise only the directive itself is removed.
    const bool ownLine = from != d.name.begin || from == 0 || text[from - 1] == '\n';
    std::size_t to = d.end;
    while (ownLine && to < text.Bytes().size() && (text[to] == ' ' || text[to] == '\t')) ++to;
    if (ownLine && to < text.Bytes().size() && text[to] == '\n') return {from, to + 1 - from, ""};
    return {from, d.end - from, ""};
}

// The server block of a block text: its first directive.
const NginxDirective& ServerOf(const ByteText& block, const NginxConf& conf) {
    if (conf.directives.empty() || !conf.directives[0].isBlock ||
        !NginxNameIs(block, conf.directives[0], "server") ||
        conf.directives[0].closeBrace == std::string_view::npos) {
        ThrowEx(L"nginx server block is not closed");
    }
    return conf.directives[0];
}

std::string Decimal(int v) { return std::to_string(v); }

std::string Quoted(const ByteText& path) {
    std::string out = "\"";
    for (char c : path.Bytes()) {
        // Each backslash and double quote gets a backslash in front, so the value survives nginx's
        // quoted-string reading.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A real text (a name, an address) as the file holds it.
std::string Utf8Of(const std::wstring& text) { return ByteText::FromReal(text).Bytes(); }

// Current TLS settings: TLS 1.2 and 1.3 only, forward-secret AEAD suites.
// "ssl on;", TLS 1.0/1.1 and 3DES make nginx warn at every start (1.22) or
// refuse the file (1.25.1 and later), and weaken the site.
const char kProtocols[] = "\t\tssl_protocols\t TLSv1.2 TLSv1.3;";
const char kCiphers[] =
    "\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;";

// An existing ssl_protocols that allows nothing older than TLS 1.2 is the
// administrator's and stays; one that allows older versions is raised.
bool ProtocolsAreCurrent(const ByteText& text, const NginxConf& conf, const NginxDirective& d) {
    // A line with no arguments counts as not current, so it is replaced. "TLSv1.2 TLSv1.3" stays,
    // while "TLSv1 TLSv1.2" is raised.
    if (d.argCount == 0) return false;
    for (std::size_t a = 0; a < d.argCount; ++a) {
        const ByteText v = NginxArg(text, conf, d, a);
        if (v != "TLSv1.2" && v != "TLSv1.3") return false;
    }
    return true;
}

bool IsSslListen(const ByteText& text, const NginxConf& conf, const NginxDirective& d) {
    for (std::size_t a = 1; a < d.argCount; ++a) {
        if (NginxArg(text, conf, d, a) == "ssl") return true;
    }
    return false;
}

// Size value in bytes ("128", "1k", "1m"); -1 when unreadable.
long long SizeValue(const ByteText& value) {
    const std::string& v = value.Bytes();
    // A limit of 12 characters keeps n times 1024 * 1024 within long long. "64k" gives 65536 and
    // "1m" gives 1048576; "1g", "k" and "12kb" give -1.
    if (v.empty() || v.size() > 12) return -1;
    long long n = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + (v[i] - '0');
    if (i == 0) return -1;
    if (i == v.size()) return n;
    if (i + 1 != v.size()) return -1;
    if (v[i] == 'k' || v[i] == 'K') return n * 1024;
    if (v[i] == 'm' || v[i] == 'M') return n * 1024 * 1024;
    return -1;
}

}  // namespace

namespace {

std::string SslLines(const NginxSslParams& p, const NginxBlockSettings& has) {
    // The listen line carries "ssl"; the old "ssl on;" is not written.
    std::string out = "\t\tssl_certificate\t " + Quoted(p.crtFilePath) + ";\n"
                      "\t\tssl_certificate_key\t " + Quoted(p.keyFilePath) + ";\n";
    // Only the certificate pair is written unconditionally; each other line is written only when
    // absent from has.
    if (!has.contains("ssl_session_timeout")) out += "\t\tssl_session_timeout\t 5m;\n";
    if (!has.contains("ssl_protocols")) out += std::string(kProtocols) + "\n";
    if (!has.contains("ssl_ciphers")) out += std::string(kCiphers) + "\n";
    if (!has.contains("ssl_prefer_server_ciphers")) out += "\t\tssl_prefer_server_ciphers\t on;\n";
    return out;
}

}  // namespace

NginxBlockSettings NginxServerSettings(const ByteText& blockText) {
    const NginxConf conf = ScanNginxConf(blockText);
    NginxBlockSettings names;
    for (const NginxDirective& d : conf.directives) {
        // Parent 0 is the server, the text's first directive, so only its direct settings count.
        // Names are stored as bytes.
        if (d.parent == 0) names.insert(NginxTokenValue(blockText, d.name).Bytes());
    }
    return names;
}

ByteText NginxSslLines(const NginxSslParams& p, const NginxBlockSettings& has) {
    return ByteText::FromBytes(SslLines(p, has));
}

ByteText ConfigSiteNodeHttpsPortText(const ByteText& block, int httpPort, int httpsPort) {
    const NginxConf conf = ScanNginxConf(block);
    const NginxDirective& server = ServerOf(block, conf);
    std::vector<std::size_t> onHttps, onHttp;
    bool anyListen = false;
    // Only listen lines directly in the server count, and ports other than the two given are left
    // alone.
    for (std::size_t j = 1; j < conf.directives.size(); ++j) {
        const NginxDirective& d = conf.directives[j];
        if (d.parent != 0 || !NginxNameIs(block, d, "listen") || d.argCount == 0) continue;
        anyListen = true;
        const int port = ParseNginxListen(NginxArg(block, conf, d, 0)).port;
        if (port == httpsPort) onHttps.push_back(j);
        else if (port == httpPort) onHttp.push_back(j);
    }

    std::vector<Edit> edits;
    // Three cases, in this order. Listens on the HTTPS port only gain "ssl". Failing those,
    // listens on the HTTP port are moved. With no listen at all, one is added.
    if (!onHttps.empty()) {
        for (std::size_t j : onHttps) {
            const NginxDirective& d = conf.directives[j];
            // Inserts before the ';' at d.end - 1. A listen that already has ssl, or that does not
            // end there, is left as it is.
            if (IsSslListen(block, conf, d) || block[d.end - 1] != ';') continue;
            edits.push_back({d.end - 1, 0, " ssl"});
        }
    } else if (!onHttp.empty()) {
        for (std::size_t j : onHttp) {
            const NginxDirective& d = conf.directives[j];
            const NginxToken& first = conf.args[d.firstArg];
            const NginxListen l = ParseNginxListen(NginxArg(block, conf, d, 0));
            std::string value = l.address.empty() ? Decimal(httpsPort)
                                                  : l.address.Bytes() + ":" + Decimal(httpsPort);
            // Whatever followed the port (default_server, ipv6only=...) belongs to
            // the plain site, not to its copy.
            edits.push_back({first.begin, d.end - first.begin, value + " ssl;"});
        }
    } else if (!anyListen && httpPort == 80) {
        // A block without listen serves port 80, so only then is the HTTPS listen added at the
        // start of the body.
        edits.push_back({server.bodyBegin, 0, "\n\t\tlisten " + Decimal(httpsPort) + " ssl;"});
    }
    return Apply(block, std::move(edits));
}

ByteText CreateHttpsSiteNodeText(const ByteText& block, const NginxSslParams& p, const NginxBlockSettings& included) {
    return ReplaceCertificateLinesText(ConfigSiteNodeHttpsPortText(block, p.httpPort, p.httpsPort), p, included);
}

bool NginxBlockTextListens(const ByteText& block) {
    const NginxConf conf = ScanNginxConf(block);
    for (const NginxDirective& d : conf.directives) {
        if (d.parent == 0 && NginxNameIs(block, d, "listen")) return true;
    }
    return false;
}

ByteText ReplaceCertificateLinesText(const ByteText& moved, const NginxSslParams& p,
                                     const NginxBlockSettings& included) {
    const NginxConf conf = ScanNginxConf(moved);
    const NginxDirective& server = ServerOf(moved, conf);

    const NginxDirective* cert = nullptr;
    const NginxDirective* key = nullptr;
    const NginxDirective* protocols = nullptr;
    std::vector<const NginxDirective*> furtherPairs;
    // Searches every descendant, nested locations included. The first certificate and the first
    // key are the ones rewritten; later ones are collected for removal.
    for (std::size_t j = 1; j <= server.lastDescendant; ++j) {
        const NginxDirective& d = conf.directives[j];
        const bool isCert = NginxNameIs(moved, d, "ssl_certificate");
        const bool isKey = !isCert && NginxNameIs(moved, d, "ssl_certificate_key");
        if ((isCert && cert) || (isKey && key)) furtherPairs.push_back(&d);
        else if (isCert) cert = &d;
        else if (isKey) key = &d;
        else if (!protocols && NginxNameIs(moved, d, "ssl_protocols")) protocols = &d;
    }
    NginxBlockSettings has = included;
    // Settings from included files, together with the block's own direct settings, decide what
    // need not be added.
    has.merge(NginxServerSettings(moved));

    // Never weaker than the block was: protocols below TLS 1.2 are raised, a
    // current protocol line and the block's own ciphers stay as they are.
    // What an include sets is that file's, shared perhaps: left to it.
    std::vector<Edit> edits;
    if (protocols && !ProtocolsAreCurrent(moved, conf, *protocols)) {
        edits.push_back(ReplaceDirective(moved, *protocols, kProtocols));
    }
    // Without both a certificate and a key, a full set of lines goes before the closing brace.
    // Only in this case does the result get a newline added at each end.
    if (!cert || !key) {
        edits.push_back({server.closeBrace, 0, "\n" + SslLines(p, has)});
        return ByteText::FromBytes("\n") + Apply(moved, std::move(edits)) + ByteText::FromBytes("\n");
    }

    std::string missing;
    // When the pair exists, only protocols and ciphers are added, and only if absent. Session
    // timeout and cipher preference are not added here.
    if (!has.contains("ssl_protocols")) missing += "\n" + std::string(kProtocols) + "\n";
    if (!has.contains("ssl_ciphers")) missing += "\n" + std::string(kCiphers) + "\n";
    edits.push_back(ReplaceDirective(moved, *cert, "\t\tssl_certificate " + Quoted(p.crtFilePath) + ";"));
    edits.push_back(ReplaceDirective(moved, *key, "\t\tssl_certificate_key " + Quoted(p.keyFilePath) + ";"));
    // nginx offers one certificate of each key type a block names: an older
    // pair beside ours would still be what many clients get.
    for (const NginxDirective* d : furtherPairs) edits.push_back(RemoveDirectiveLine(moved, *d));
    if (!missing.empty()) edits.push_back({server.closeBrace, 0, missing});
    return Apply(moved, std::move(edits));
}

ByteText ReplaceLocalListenAddress(const ByteText& block, const std::wstring& ip) {
    if (ip.empty()) return block;
    const NginxConf conf = ScanNginxConf(block);
    for (const NginxDirective& d : conf.directives) {
        if (!NginxNameIs(block, d, "listen")) continue;
        // Only the first listen in scan order is considered. One with no argument, a quoted value
        // or any other address stops the search and leaves the block unchanged.
        if (d.argCount == 0) break;
        // The whole address, never a part of it: 127.0.0.10 is another address.
        const NginxToken& value = conf.args[d.firstArg];
        const NginxListen l = ParseNginxListen(NginxArg(block, conf, d, 0));
        if (value.quoted || (l.address != "127.0.0.1" && l.address != "localhost")) break;
        const std::string with = l.hasPort ? Utf8Of(ip) + ":" + Decimal(l.port) : Utf8Of(ip);
        return Apply(block, {{value.begin, value.end - value.begin, with}});
    }
    return block;
}

ByteText AddCertificateInPlaceText(const ByteText& block, const NginxSslParams& p) {
    // Unlike CreateHttpsSiteNodeText, this leaves existing certificate lines in place; the new
    // pair is added next to them.
    return AddCertificateLinesText(ConfigSiteNodeHttpsPortText(block, p.httpPort, p.httpsPort), p);
}

ByteText AddCertificateLinesText(const ByteText& block, const NginxSslParams& p) {
    const NginxConf conf = ScanNginxConf(block);
    const NginxDirective& server = ServerOf(block, conf);
    const std::string lines = "\t\tssl_certificate\t " + Quoted(p.crtFilePath) + ";\n" +
                              "\t\tssl_certificate_key\t " + Quoted(p.keyFilePath) + ";\n";
    return Apply(block, {{server.closeBrace, 0, "\n" + lines}});
}

ByteText KeepServerNamesText(const ByteText& block, const std::function<bool(const ByteText&)>& keep) {
    const NginxConf conf = ScanNginxConf(block);
    std::vector<Edit> edits;
    std::string kept;
    bool dropped = false;
    const NginxDirective* first = nullptr;
    for (const NginxDirective& d : conf.directives) {
        // Only server_name lines directly in the server count. All kept names are gathered into
        // the first such line, and later lines are emptied while their newlines stay.
        if (d.parent != 0 || !NginxNameIs(block, d, "server_name")) continue;
        for (std::size_t a = 0; a < d.argCount; ++a) {
            const ByteText name = NginxArg(block, conf, d, a);
            // Kept as written: a quoted expression stays quoted.
            if (keep(name)) kept += " " + std::string(NginxTokenRaw(block, conf.args[d.firstArg + a]));
            else dropped = true;
        }
        if (!first) first = &d;
        else edits.push_back(ReplaceDirective(block, d, ""));
    }
    // When nothing is dropped, the block is returned untouched even with several lines. When
    // everything is dropped, the first line becomes "server_name;".
    if (!first || !dropped) return block;
    // Starting at the name keeps the first line's indentation. Example: "server_name a b;
    // server_name c;" keeping a and c gives "server_name a c;" and an empty second directive.
    edits.push_back({first->name.begin, first->end - first->name.begin, "server_name" + kept + ";"});
    return Apply(block, std::move(edits));
}

ByteText AddServerNameAliasText(const ByteText& block, const std::wstring& name) {
    RequireNginxHostName(name);
    const std::string written = Utf8Of(name);
    const NginxConf conf = ScanNginxConf(block);
    const NginxDirective* first = nullptr;
    for (const NginxDirective& d : conf.directives) {
        if (!NginxNameIs(block, d, "server_name")) continue;
        if (!first) first = &d;
        // Looks in every server_name at any depth. If the name is already present as a byte-exact
        // UTF-8 match, the block is left as it is.
        for (std::size_t a = 0; a < d.argCount; ++a) {
            if (NginxArg(block, conf, d, a) == written) return block;
        }
    }
    // The name goes before the first line's ';'. Without a server_name, or with one that does not
    // end in ';', nothing changes.
    if (!first || block[first->end - 1] != ';') return block;
    return Apply(block, {{first->end - 1, 0, " " + written}});
}

ByteText EnsureHashBucketSizeText(const ByteText& text) {
    const NginxConf conf = ScanNginxConf(text);
    const std::string line = "\t\tserver_names_hash_bucket_size 128;";
    std::vector<Edit> edits;
    bool found = false;
    for (const NginxDirective& d : conf.directives) {
        if (!NginxNameIs(text, d, "server_names_hash_bucket_size")) continue;
        found = true;
        // Every such directive is checked, wherever it stands. A single size of at least 128 bytes
        // stays ("1k" is 1024); anything else, unreadable values included, is replaced by 128.
        if (d.argCount == 1 && SizeValue(NginxArg(text, conf, d, 0)) >= 128) continue;
        edits.push_back(ReplaceDirective(text, d, line));
    }
    if (!found) {
        // With no such directive, the line goes at the start of the http body. Without an http
        // block, the text is returned unchanged.
        int http = FindNginxHttpBlock(text, conf);
        if (http < 0) return text;
        edits.push_back({conf.directives[static_cast<std::size_t>(http)].bodyBegin, 0, "\n" + line});
    }
    return Apply(text, std::move(edits));
}

ByteText CreateInputSiteNodeText(const std::wstring& domain, const std::wstring& ip, const NginxSslParams& p,
                                 const ByteText& defaultRoot, const ByteText& defaultIndex) {
    RequireNginxHostName(domain);
    std::string b = "\n\tserver{\n";
    b += ip.empty() ? "\t\tlisten " + Decimal(p.httpsPort) + " ssl;\n"
                    : "\t\tlisten " + Utf8Of(ip) + ":" + Decimal(p.httpsPort) + " ssl;\n";
    b += "\t\tserver_name " + Utf8Of(domain) + ";\n";
    // The location / block is written only for a non-empty root, and index only inside it; both
    // are used as the given bytes.
    if (!defaultRoot.empty()) {
        b += "\t\tlocation / {\n";
        b += "\t\t\troot " + defaultRoot.Bytes() + ";\n";
        if (!defaultIndex.empty()) b += "\t\t\tindex " + defaultIndex.Bytes() + ";\n";
        b += "\t\t}\n";
    }
    b += SslLines(p, {});
    b += "\t}\n";
    return ByteText::FromBytes(b);
}

ByteText InsertInputSiteBlock(const ByteText& text, const ByteText& block) {
    const NginxConf conf = ScanNginxConf(text);
    int http = FindNginxHttpBlock(text, conf);
    // The block is inserted just before the http block's closing brace. No http block, or an
    // unclosed one, throws.
    if (http < 0 || conf.directives[static_cast<std::size_t>(http)].closeBrace == std::string_view::npos) {
        ThrowEx(L"nginx.conf has no closed http block for a new server block");
    }
    return Apply(text, {{conf.directives[static_cast<std::size_t>(http)].closeBrace, 0, block.Bytes()}});
}

void RequireNginxHostName(const std::wstring& name) {
    if (!IsUsableDomainName(name)) ThrowEx(L"%s", TEXT_INVALID_DOMAIN);
}
