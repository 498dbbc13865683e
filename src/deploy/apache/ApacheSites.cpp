#include "deploy/apache/ApacheSites.h"

#include <cwctype>

namespace {

using Kind = ApacheDirective::Kind;

bool IsIpv4(const std::wstring& s) {
    int dots = 0, digits = 0;
    for (wchar_t c : s) {
        if (c == L'.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= L'0' && c <= L'9' && ++digits <= 3) {
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

}  // namespace

void SplitApacheHostPort(const std::wstring& arg, std::wstring& host, int& port) {
    host = arg;
    port = -1;
    const std::size_t colon = arg.rfind(L':');
    const std::size_t bracket = arg.rfind(L']');
    if (colon == std::wstring::npos || (bracket != std::wstring::npos && colon < bracket)) return;
    const std::wstring digits = arg.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of(L"0123456789") != std::wstring::npos) return;
    host = arg.substr(0, colon);
    port = std::stoi(digits);
}

namespace {

std::wstring DirectiveText(const std::wstring& text, const ApacheDirective& d) {
    std::size_t b = d.nameBegin, e = d.end;
    while (e > b && (text[e - 1] == L'\n' || text[e - 1] == L'\r')) --e;
    return text.substr(b, e - b);
}

std::wstring FirstArg(const std::wstring& text, const ApacheDirective& d) {
    return d.args.empty() ? std::wstring() : ApacheArg(text, d.args[0]);
}

// Fills name, folder and certificate lines from directive i of the file.
template <class Site>
void TakeSiteDirective(const ApacheConfFile& file, const ApacheDirective& d, Site& site, bool& hasCert, bool& hasKey) {
    const std::wstring& text = file.text;
    if (ApacheNameIs(text, d, L"ServerName")) {
        if (site.serverName.empty() || site.serverName == L"localhost") site.serverName = ApacheServerNameHost(FirstArg(text, d));
    } else if (ApacheNameIs(text, d, L"DocumentRoot")) {
        if (site.documentRoot.empty()) site.documentRoot = FirstArg(text, d);
    } else if (ApacheNameIs(text, d, L"SSLCertificateFile")) {
        if (!hasCert) site.certLine = DirectiveText(text, d);
        hasCert = true;
    } else if (ApacheNameIs(text, d, L"SSLCertificateKeyFile")) {
        if (!hasKey) site.keyLine = DirectiveText(text, d);
        hasKey = true;
    } else if (ApacheNameIs(text, d, L"SSLCertificateChainFile")) {
        if (site.chainLine.empty()) site.chainLine = DirectiveText(text, d);
    }
}

}  // namespace

std::wstring ApacheServerNameHost(const std::wstring& value) {
    std::wstring v = value;
    const std::size_t scheme = v.find(L"://");
    if (scheme != std::wstring::npos) v.erase(0, scheme + 3);
    std::wstring host;
    int port = -1;
    SplitApacheHostPort(v, host, port);
    return host;
}

std::vector<ApacheVirtualHost> ReadApacheVirtualHosts(const ApacheConfFile& file, int httpPort) {
    std::vector<ApacheVirtualHost> hosts;
    const auto& dirs = file.scan.directives;
    const std::wstring& text = file.text;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const ApacheDirective& d = dirs[i];
        if (d.kind != Kind::Open || !file.active[i] || d.match < 0 || !ApacheNameIs(text, d, L"VirtualHost")) continue;
        ApacheVirtualHost h;
        h.open = static_cast<int>(i);
        h.close = d.match;
        h.begin = d.lineBegin;
        h.end = dirs[static_cast<std::size_t>(d.match)].end;
        std::vector<int> ports;
        for (const ApacheToken& t : d.args) {
            std::wstring host;
            int port = -1;
            SplitApacheHostPort(ApacheArg(text, t), host, port);
            ports.push_back(port < 0 ? httpPort : port);
            if (h.address.empty() && IsIpv4(host)) h.address = host;
            else if (h.address.empty() && host == L"localhost") h.address = host;
        }
        h.port = httpPort;
        bool found = false;
        for (int p : ports) found = found || p == httpPort;
        if (!found && !ports.empty()) h.port = ports.front();
        bool hasCert = false, hasKey = false;
        for (std::size_t k = i + 1; k < static_cast<std::size_t>(d.match); ++k) {
            const ApacheDirective& in = dirs[k];
            if (!file.active[k] || in.kind != Kind::Simple) continue;
            if (ApacheNameIs(text, in, L"ServerAlias")) {
                for (const ApacheToken& t : in.args) h.aliases.push_back(ApacheArg(text, t));
            } else {
                TakeSiteDirective(file, in, h, hasCert, hasKey);
            }
        }
        h.isHttps = hasCert && hasKey;
        hosts.push_back(std::move(h));
        i = static_cast<std::size_t>(d.match);  // VirtualHost sections do not nest
    }
    return hosts;
}

ApacheMainServer ReadApacheMainServer(const ApacheConfFile& file) {
    ApacheMainServer m;
    const auto& dirs = file.scan.directives;
    bool hasCert = false, hasKey = false;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const ApacheDirective& d = dirs[i];
        if (d.kind == Kind::Open && ApacheNameIs(file.text, d, L"VirtualHost") && d.match >= 0) {
            i = static_cast<std::size_t>(d.match);
            continue;
        }
        if (file.active[i] && d.kind == Kind::Simple) TakeSiteDirective(file, d, m, hasCert, hasKey);
    }
    if (m.serverName.empty()) m.serverName = L"localhost";
    m.isHttps = hasCert && hasKey;
    return m;
}

bool ApacheListenOf(const std::wstring& text, const ApacheDirective& d, std::wstring& host, int& port) {
    if (d.kind != Kind::Simple || !ApacheNameIs(text, d, L"Listen") || d.args.empty()) return false;
    const std::wstring arg = ApacheArg(text, d.args[0]);
    SplitApacheHostPort(arg, host, port);
    if (port >= 0) return true;
    // "Listen 443": the port alone.
    if (arg.empty() || arg.size() > 5 || arg.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
    port = std::stoi(arg);
    host.clear();
    return true;
}

bool FindApacheListenAddrs(const ApacheConfFile& file, int port, std::vector<std::wstring>& addrs) {
    const auto& dirs = file.scan.directives;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        std::wstring host;
        int p = -1;
        if (!file.active[i] || !ApacheListenOf(file.text, dirs[i], host, p) || p != port) continue;
        if (host.empty() || host == L"*" || host == L"0.0.0.0" || host == L"[::]") {
            addrs.push_back(L"*");
            return true;
        }
        if (IsIpv4(host)) addrs.push_back(host);
    }
    return false;
}
