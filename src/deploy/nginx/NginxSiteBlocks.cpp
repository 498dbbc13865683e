#include "deploy/nginx/NginxSiteBlocks.h"

#include <cwctype>

#include "common/HostNameCompare.h"

namespace {

bool AllDigits(std::wstring_view s) {
    if (s.empty()) return false;
    for (wchar_t c : s) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

int PortOf(std::wstring_view digits) {
    if (!AllDigits(digits) || digits.size() > 5) return 0;
    int v = 0;
    for (wchar_t c : digits) v = v * 10 + (c - L'0');
    return v <= 65535 ? v : 0;
}

bool IsIPv4(std::wstring_view s) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find(L'.', start);
        std::wstring_view part = s.substr(start, dot == std::wstring_view::npos ? s.npos : dot - start);
        if (!AllDigits(part) || part.size() > 3 || PortOf(part) > 255) return false;
        ++parts;
        if (dot == std::wstring_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// The block's line start, reaching back over blank lines in front of it, so
// that a copy of the block keeps its layout.
std::size_t BlockBegin(std::wstring_view text, std::size_t nameBegin) {
    std::size_t q = nameBegin;
    while (q > 0 && std::iswspace(static_cast<wint_t>(text[q - 1]))) --q;
    if (q == 0) return 0;
    std::size_t eol = text.find(L'\n', q);
    return (eol != std::wstring_view::npos && eol < nameBegin) ? eol + 1 : nameBegin;
}

}  // namespace

NginxListen ParseNginxListen(std::wstring_view v) {
    NginxListen l;
    if (v.substr(0, 5) == L"unix:") {
        l.address = std::wstring(v);
        l.port = 0;
        return l;
    }
    std::wstring_view portText;
    if (!v.empty() && v.front() == L'[') {
        std::size_t close = v.find(L']');
        if (close == std::wstring_view::npos) {
            l.address = std::wstring(v);
            l.port = 0;
            return l;
        }
        l.address = std::wstring(v.substr(0, close + 1));
        std::wstring_view rest = v.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != L':') {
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
        std::size_t colon = v.rfind(L':');
        if (colon != std::wstring_view::npos) {
            l.address = std::wstring(v.substr(0, colon));
            portText = v.substr(colon + 1);
            l.hasPort = true;
        } else {
            l.address = std::wstring(v);
        }
    }
    if (l.hasPort) l.port = PortOf(portText);
    return l;
}

int FindNginxHttpBlock(std::wstring_view text, const NginxConf& conf) {
    for (std::size_t i = 0; i < conf.directives.size(); ++i) {
        const NginxDirective& d = conf.directives[i];
        if (d.depth == 0 && d.isBlock && NginxNameIs(text, d, L"http")) return static_cast<int>(i);
    }
    return -1;
}

std::vector<NginxServerBlock> ReadNginxServerBlocks(std::wstring_view text, const NginxConf& conf,
                                                    int httpPort, int httpsPort) {
    return ReadNginxServerBlocksAt(text, conf, 1, httpPort, httpsPort);
}

std::vector<NginxServerBlock> ReadNginxServerBlocksAt(std::wstring_view text, const NginxConf& conf, int depth,
                                                      int httpPort, int httpsPort) {
    std::vector<NginxServerBlock> blocks;
    const auto& ds = conf.directives;
    for (std::size_t i = 0; i < ds.size(); ++i) {
        const NginxDirective& s = ds[i];
        if (!s.isBlock || s.depth != depth || !NginxNameIs(text, s, L"server")) continue;
        if (depth > 0 && !NginxNameIs(text, ds[static_cast<std::size_t>(s.parent)], L"http")) continue;

        NginxServerBlock b;
        b.directive = i;
        b.begin = BlockBegin(text, s.name.begin);
        b.end = s.end;
        std::vector<NginxListen> listens;
        bool haveCert = false, haveKey = false;
        for (std::size_t j = i + 1; j <= s.lastDescendant; ++j) {
            const NginxDirective& d = ds[j];
            if (NginxNameIs(text, d, L"listen")) {
                NginxListen l = ParseNginxListen(NginxArg(text, conf, d, 0));
                for (std::size_t a = 1; a < d.argCount; ++a) {
                    std::wstring arg = NginxArg(text, conf, d, a);
                    if (arg == L"ssl") l.ssl = true;
                    // nginx still reads the older "default" as "default_server".
                    if (arg == L"default_server" || arg == L"default") b.isDefaultServer = true;
                }
                listens.push_back(std::move(l));
            } else if (NginxNameIs(text, d, L"server_name")) {
                for (std::size_t a = 0; a < d.argCount; ++a) {
                    std::wstring name;
                    for (wchar_t c : NginxArg(text, conf, d, a)) {
                        if (!std::iswspace(static_cast<wint_t>(c))) name += c;
                    }
                    if (name.empty()) continue;
                    if (name == L"localhost" || name == L"127.0.0.1") b.namedLocal = true;
                    if (b.serverName.empty()) b.serverName = name;
                    else b.aliases.push_back(name);
                }
            } else if (NginxNameIs(text, d, L"root") && !b.hasRoot) {
                b.hasRoot = true;
                b.rootValue = NginxArg(text, conf, d, 0);
                b.rootRaw = NginxRawArgs(text, conf, d);
            } else if (NginxNameIs(text, d, L"index") && !b.hasIndex) {
                b.hasIndex = true;
                b.indexRaw = NginxRawArgs(text, conf, d);
            } else if (NginxNameIs(text, d, L"ssl_certificate") && !haveCert) {
                haveCert = true;
                b.certLine = NginxDirectiveText(text, d);
                if (d.argCount > 0) b.certValue = NginxArg(text, conf, d, 0);
            } else if (NginxNameIs(text, d, L"ssl_certificate_key") && !haveKey) {
                haveKey = true;
                b.keyLine = NginxDirectiveText(text, d);
            }
        }
        b.isHttps = haveCert && haveKey;
        b.port = listens.empty() ? 80 : listens.front().port;
        const int wanted = b.isHttps ? httpsPort : httpPort;
        for (const NginxListen& l : listens) {
            if (l.port != wanted) continue;
            b.port = wanted;
            if (IsIPv4(l.address) || l.address == L"localhost") b.address = l.address;
            break;
        }
        b.listens = std::move(listens);
        blocks.push_back(std::move(b));
    }
    return blocks;
}

std::wstring NginxSiteFolder(const std::wstring& webRoot, const NginxServerBlock& block) {
    std::wstring folder;
    if (!block.hasRoot) folder = webRoot + L"html";
    else if (!block.rootValue.empty() && block.rootValue.front() == L'/') folder = block.rootValue;
    else folder = webRoot + block.rootValue;
    if (folder.empty() || folder.back() != L'/') folder += L'/';
    return folder;
}

bool NginxBlockServes(const NginxServerBlock& block, const std::wstring& name) {
    if (EqualsNoCase(block.serverName, name)) return true;
    for (const std::wstring& alias : block.aliases) {
        if (EqualsNoCase(alias, name)) return true;
    }
    return false;
}

bool NginxBlockListensOn(const NginxServerBlock& block, int port) {
    for (const NginxListen& l : block.listens) {
        if (l.port == port) return true;
    }
    return block.listens.empty() && port == 80;
}

bool NginxBlockListensTlsOn(const NginxServerBlock& block, int port) {
    for (const NginxListen& l : block.listens) {
        if (l.port == port && l.ssl) return true;
    }
    return false;
}
