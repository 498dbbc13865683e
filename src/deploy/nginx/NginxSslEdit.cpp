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

struct Edit {
    std::size_t pos;
    std::size_t len;
    std::wstring text;
};

std::wstring Apply(std::wstring_view text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos < b.pos; });
    std::wstring out;
    out.reserve(text.size() + 256);
    std::size_t done = 0;
    for (const Edit& e : edits) {
        out.append(text.substr(done, e.pos - done));
        out += e.text;
        done = e.pos + e.len;
    }
    out.append(text.substr(done));
    return out;
}

// Replaces a whole directive (its indentation included) by text.
Edit ReplaceDirective(std::wstring_view text, const NginxDirective& d, std::wstring with) {
    std::size_t from = NginxIndentBegin(text, d.name.begin);
    return {from, d.end - from, std::move(with)};
}

// The server block of a block text: its first directive.
const NginxDirective& ServerOf(std::wstring_view block, const NginxConf& conf) {
    if (conf.directives.empty() || !conf.directives[0].isBlock ||
        !NginxNameIs(block, conf.directives[0], L"server") ||
        conf.directives[0].closeBrace == std::wstring_view::npos) {
        ThrowEx(L"nginx server block is not closed");
    }
    return conf.directives[0];
}

std::wstring Decimal(int v) { return std::to_wstring(v); }

std::wstring Quoted(const std::wstring& path) {
    std::wstring out = L"\"";
    for (wchar_t c : path) {
        if (c == L'"' || c == L'\\') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

// Current TLS settings: TLS 1.2 and 1.3 only, forward-secret AEAD suites.
// "ssl on;", TLS 1.0/1.1 and 3DES make nginx warn at every start (1.22) or
// refuse the file (1.25.1 and later), and weaken the site.
const wchar_t kProtocols[] = L"\t\tssl_protocols\t TLSv1.2 TLSv1.3;";
const wchar_t kCiphers[] =
    L"\t\tssl_ciphers\t ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    L"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    L"ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384;";

// An existing ssl_protocols that allows nothing older than TLS 1.2 is the
// administrator's and stays; one that allows older versions is raised.
bool ProtocolsAreCurrent(std::wstring_view text, const NginxConf& conf, const NginxDirective& d) {
    if (d.argCount == 0) return false;
    for (std::size_t a = 0; a < d.argCount; ++a) {
        const std::wstring v = NginxArg(text, conf, d, a);
        if (v != L"TLSv1.2" && v != L"TLSv1.3") return false;
    }
    return true;
}

bool IsSslListen(std::wstring_view text, const NginxConf& conf, const NginxDirective& d) {
    for (std::size_t a = 1; a < d.argCount; ++a) {
        if (NginxArg(text, conf, d, a) == L"ssl") return true;
    }
    return false;
}

// Size value in bytes ("128", "1k", "1m"); -1 when unreadable.
long long SizeValue(const std::wstring& v) {
    if (v.empty() || v.size() > 12) return -1;
    long long n = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= L'0' && v[i] <= L'9'; ++i) n = n * 10 + (v[i] - L'0');
    if (i == 0) return -1;
    if (i == v.size()) return n;
    if (i + 1 != v.size()) return -1;
    if (v[i] == L'k' || v[i] == L'K') return n * 1024;
    if (v[i] == L'm' || v[i] == L'M') return n * 1024 * 1024;
    return -1;
}

}  // namespace

std::wstring NginxSslLines(const NginxSslParams& p) {
    // The listen line carries "ssl"; the old "ssl on;" is not written.
    return L"\t\tssl_certificate\t " + Quoted(p.crtFilePath) + L";\n"
           L"\t\tssl_certificate_key\t " + Quoted(p.keyFilePath) + L";\n"
           L"\t\tssl_session_timeout\t 5m;\n" +
           std::wstring(kProtocols) + L"\n" + std::wstring(kCiphers) + L"\n" +
           L"\t\tssl_prefer_server_ciphers\t on;\n";
}

std::wstring ConfigSiteNodeHttpsPortText(std::wstring_view block, int httpPort, int httpsPort) {
    const NginxConf conf = ScanNginxConf(block);
    const NginxDirective& server = ServerOf(block, conf);
    std::vector<std::size_t> onHttps, onHttp;
    bool anyListen = false;
    for (std::size_t j = 1; j < conf.directives.size(); ++j) {
        const NginxDirective& d = conf.directives[j];
        if (d.parent != 0 || !NginxNameIs(block, d, L"listen") || d.argCount == 0) continue;
        anyListen = true;
        const int port = ParseNginxListen(NginxArg(block, conf, d, 0)).port;
        if (port == httpsPort) onHttps.push_back(j);
        else if (port == httpPort) onHttp.push_back(j);
    }

    std::vector<Edit> edits;
    if (!onHttps.empty()) {
        for (std::size_t j : onHttps) {
            const NginxDirective& d = conf.directives[j];
            if (IsSslListen(block, conf, d) || block[d.end - 1] != L';') continue;
            edits.push_back({d.end - 1, 0, L" ssl"});
        }
    } else if (!onHttp.empty()) {
        for (std::size_t j : onHttp) {
            const NginxDirective& d = conf.directives[j];
            const NginxToken& first = conf.args[d.firstArg];
            const NginxListen l = ParseNginxListen(NginxArg(block, conf, d, 0));
            std::wstring value = l.address.empty() ? Decimal(httpsPort)
                                                   : l.address + L":" + Decimal(httpsPort);
            // Whatever followed the port (default_server, ipv6only=...) belongs to
            // the plain site, not to its copy.
            edits.push_back({first.begin, d.end - first.begin, value + L" ssl;"});
        }
    } else if (!anyListen && httpPort == 80) {
        edits.push_back({server.bodyBegin, 0, L"\n\t\tlisten " + Decimal(httpsPort) + L" ssl;"});
    }
    return Apply(block, std::move(edits));
}

std::wstring CreateHttpsSiteNodeText(std::wstring_view block, const NginxSslParams& p) {
    const std::wstring moved = ConfigSiteNodeHttpsPortText(block, p.httpPort, p.httpsPort);
    const NginxConf conf = ScanNginxConf(moved);
    const NginxDirective& server = ServerOf(moved, conf);

    const NginxDirective* cert = nullptr;
    const NginxDirective* key = nullptr;
    const NginxDirective* protocols = nullptr;
    const NginxDirective* ciphers = nullptr;
    for (std::size_t j = 1; j <= server.lastDescendant; ++j) {
        const NginxDirective& d = conf.directives[j];
        if (!cert && NginxNameIs(moved, d, L"ssl_certificate")) cert = &d;
        else if (!key && NginxNameIs(moved, d, L"ssl_certificate_key")) key = &d;
        else if (!protocols && NginxNameIs(moved, d, L"ssl_protocols")) protocols = &d;
        else if (!ciphers && NginxNameIs(moved, d, L"ssl_ciphers")) ciphers = &d;
    }

    if (!cert || !key) {
        std::wstring copy = Apply(moved, {{server.closeBrace, 0, L"\n" + NginxSslLines(p)}});
        return L"\n" + copy + L"\n";
    }

    // Never weaker than the block was: protocols below TLS 1.2 are raised, a
    // current protocol line and the block's own ciphers stay as they are.
    std::vector<Edit> edits;
    std::wstring missing;
    if (!protocols) missing += L"\n" + std::wstring(kProtocols) + L"\n";
    else if (!ProtocolsAreCurrent(moved, conf, *protocols)) edits.push_back(ReplaceDirective(moved, *protocols, kProtocols));
    if (!ciphers) missing += L"\n" + std::wstring(kCiphers) + L"\n";
    edits.push_back(ReplaceDirective(moved, *cert, L"\t\tssl_certificate " + Quoted(p.crtFilePath) + L";"));
    edits.push_back(ReplaceDirective(moved, *key, L"\t\tssl_certificate_key " + Quoted(p.keyFilePath) + L";"));
    if (!missing.empty()) edits.push_back({server.closeBrace, 0, missing});
    return Apply(moved, std::move(edits));
}

std::wstring ReplaceLocalListenAddress(std::wstring_view block, const std::wstring& ip) {
    if (ip.empty()) return std::wstring(block);
    const NginxConf conf = ScanNginxConf(block);
    for (const NginxDirective& d : conf.directives) {
        if (!NginxNameIs(block, d, L"listen")) continue;
        if (d.argCount == 0) break;
        // The whole address, never a part of it: 127.0.0.10 is another address.
        const NginxToken& value = conf.args[d.firstArg];
        const NginxListen l = ParseNginxListen(NginxArg(block, conf, d, 0));
        if (value.quoted || (l.address != L"127.0.0.1" && l.address != L"localhost")) break;
        const std::wstring with = l.hasPort ? ip + L":" + Decimal(l.port) : ip;
        return Apply(block, {{value.begin, value.end - value.begin, with}});
    }
    return std::wstring(block);
}

std::wstring AddCertificateInPlaceText(std::wstring_view block, const NginxSslParams& p) {
    const std::wstring moved = ConfigSiteNodeHttpsPortText(block, p.httpPort, p.httpsPort);
    const NginxConf conf = ScanNginxConf(moved);
    const NginxDirective& server = ServerOf(moved, conf);
    const std::wstring lines = L"\t\tssl_certificate\t " + Quoted(p.crtFilePath) + L";\n" +
                               L"\t\tssl_certificate_key\t " + Quoted(p.keyFilePath) + L";\n";
    return Apply(moved, {{server.closeBrace, 0, L"\n" + lines}});
}

std::wstring KeepServerNamesText(std::wstring_view block,
                                 const std::function<bool(const std::wstring&)>& keep) {
    const NginxConf conf = ScanNginxConf(block);
    std::vector<Edit> edits;
    std::wstring kept;
    bool dropped = false;
    const NginxDirective* first = nullptr;
    for (const NginxDirective& d : conf.directives) {
        if (d.parent != 0 || !NginxNameIs(block, d, L"server_name")) continue;
        for (std::size_t a = 0; a < d.argCount; ++a) {
            const std::wstring name = NginxArg(block, conf, d, a);
            if (keep(name)) kept += L" " + name;
            else dropped = true;
        }
        if (!first) first = &d;
        else edits.push_back(ReplaceDirective(block, d, L""));
    }
    if (!first || !dropped) return std::wstring(block);
    edits.push_back({first->name.begin, first->end - first->name.begin, L"server_name" + kept + L";"});
    return Apply(block, std::move(edits));
}

std::wstring AddServerNameAliasText(std::wstring_view block, const std::wstring& name) {
    RequireNginxHostName(name);
    const NginxConf conf = ScanNginxConf(block);
    const NginxDirective* first = nullptr;
    for (const NginxDirective& d : conf.directives) {
        if (!NginxNameIs(block, d, L"server_name")) continue;
        if (!first) first = &d;
        for (std::size_t a = 0; a < d.argCount; ++a) {
            if (NginxArg(block, conf, d, a) == name) return std::wstring(block);
        }
    }
    if (!first || block[first->end - 1] != L';') return std::wstring(block);
    return Apply(block, {{first->end - 1, 0, L" " + name}});
}

std::wstring EnsureHashBucketSizeText(std::wstring_view text) {
    const NginxConf conf = ScanNginxConf(text);
    const std::wstring line = L"\t\tserver_names_hash_bucket_size 128;";
    std::vector<Edit> edits;
    bool found = false;
    for (const NginxDirective& d : conf.directives) {
        if (!NginxNameIs(text, d, L"server_names_hash_bucket_size")) continue;
        found = true;
        if (d.argCount == 1 && SizeValue(NginxArg(text, conf, d, 0)) >= 128) continue;
        edits.push_back(ReplaceDirective(text, d, line));
    }
    if (!found) {
        int http = FindNginxHttpBlock(text, conf);
        if (http < 0) return std::wstring(text);
        edits.push_back({conf.directives[static_cast<std::size_t>(http)].bodyBegin, 0, L"\n" + line});
    }
    return Apply(text, std::move(edits));
}

std::wstring CreateInputSiteNodeText(const std::wstring& domain, const std::wstring& ip,
                                     const NginxSslParams& p, const std::wstring& defaultRoot,
                                     const std::wstring& defaultIndex) {
    RequireNginxHostName(domain);
    std::wstring b = L"\n\tserver{\n";
    b += ip.empty() ? L"\t\tlisten " + Decimal(p.httpsPort) + L" ssl;\n"
                    : L"\t\tlisten " + ip + L":" + Decimal(p.httpsPort) + L" ssl;\n";
    b += L"\t\tserver_name " + domain + L";\n";
    if (!defaultRoot.empty()) {
        b += L"\t\tlocation / {\n";
        b += L"\t\t\troot " + defaultRoot + L";\n";
        if (!defaultIndex.empty()) b += L"\t\t\tindex " + defaultIndex + L";\n";
        b += L"\t\t}\n";
    }
    b += NginxSslLines(p);
    b += L"\t}\n";
    return b;
}

std::wstring InsertInputSiteBlock(std::wstring_view text, std::wstring_view block) {
    const NginxConf conf = ScanNginxConf(text);
    int http = FindNginxHttpBlock(text, conf);
    if (http < 0 || conf.directives[static_cast<std::size_t>(http)].closeBrace == std::wstring_view::npos) {
        ThrowEx(L"nginx.conf has no closed http block for a new server block");
    }
    return Apply(text, {{conf.directives[static_cast<std::size_t>(http)].closeBrace, 0, std::wstring(block)}});
}

void RequireNginxHostName(const std::wstring& name) {
    if (!IsUsableDomainName(name)) ThrowEx(L"%s", TEXT_INVALID_DOMAIN);
}
