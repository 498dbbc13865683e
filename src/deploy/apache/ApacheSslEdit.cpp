#include "deploy/apache/ApacheSslEdit.h"

#include <algorithm>
#include <vector>

#include "common/HostNameCompare.h"
#include "deploy/apache/ApacheConfScanner.h"
#include "deploy/apache/ApacheSites.h"

namespace {

using Kind = ApacheDirective::Kind;

struct Edit {
    std::size_t begin, end;
    std::wstring with;
};

// Applies non-overlapping edits, the last first so positions stay valid.
std::wstring Apply(std::wstring text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    for (const Edit& e : edits) text.replace(e.begin, e.end - e.begin, e.with);
    return text;
}

std::size_t ContentEnd(const std::wstring& text, const ApacheDirective& d) {
    std::size_t e = d.end;
    while (e > d.lineBegin && (text[e - 1] == L'\n' || text[e - 1] == L'\r')) --e;
    return e;
}

std::wstring Quoted(const std::wstring& path) {
    std::wstring out = L"\"";
    for (wchar_t c : path) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

std::wstring CertLine(const wchar_t* name, const std::wstring& path) { return std::wstring(name) + L" " + Quoted(path); }

// The first directive of that name between the section's open and close
// (indexes), or -1.
int Find(const std::wstring& text, const ApacheConf& conf, int from, int to, const wchar_t* name) {
    for (int i = from + 1; i < to; ++i) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(i)];
        if (d.kind == Kind::Simple && ApacheNameIs(text, d, name)) return i;
    }
    return -1;
}

// The first VirtualHost section of the text: open and close indexes.
bool FindSection(const std::wstring& text, const ApacheConf& conf, int& open, int& close) {
    for (std::size_t i = 0; i < conf.directives.size(); ++i) {
        const ApacheDirective& d = conf.directives[i];
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(text, d, L"VirtualHost")) {
            open = static_cast<int>(i);
            close = d.match;
            return true;
        }
    }
    return false;
}

Edit OpeningLineEdit(const std::wstring& block, const ApacheDirective& open, int httpsPort) {
    std::wstring host = L"*";
    if (!open.args.empty()) {
        int port = -1;
        SplitApacheHostPort(ApacheArg(block, open.args[0]), host, port);
    }
    const std::size_t indentEnd = open.nameBegin - 1;  // the "<"
    return Edit{open.lineBegin, ContentEnd(block, open),
                block.substr(open.lineBegin, indentEnd - open.lineBegin) + L"<VirtualHost " + host + L":" +
                    std::to_wstring(httpsPort) + L">"};
}

std::wstring ArgsText(const std::wstring& text, const ApacheDirective& d) {
    std::wstring out;
    for (const ApacheToken& t : d.args) out += (out.empty() ? L"" : L" ") + ApacheArg(text, t);
    return out;
}

}  // namespace

bool ApacheProtocolAllowsOld(const std::wstring& value) {
    enum : unsigned { kSsl3 = 1, kTls1 = 2, kTls11 = 4, kTls12 = 8, kTls13 = 16, kAll = 31, kOld = 7 };
    unsigned on = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == L' ') ++i;
        std::size_t e = value.find(L' ', i);
        if (e == std::wstring::npos) e = value.size();
        if (e == i) break;
        std::wstring word = value.substr(i, e - i);
        i = e;
        wchar_t sign = 0;
        if (word[0] == L'+' || word[0] == L'-') {
            sign = word[0];
            word.erase(0, 1);
        }
        unsigned bits = 0;
        if (EqualsNoCase(word, L"all")) bits = kAll;
        else if (EqualsNoCase(word, L"SSLv2") || EqualsNoCase(word, L"SSLv3")) bits = kSsl3;
        else if (EqualsNoCase(word, L"TLSv1")) bits = kTls1;
        else if (EqualsNoCase(word, L"TLSv1.1")) bits = kTls11;
        else if (EqualsNoCase(word, L"TLSv1.2")) bits = kTls12;
        else if (EqualsNoCase(word, L"TLSv1.3")) bits = kTls13;
        else return true;
        if (sign == L'+') on |= bits;
        else if (sign == L'-') on &= ~bits;
        else on = bits;
    }
    return on == 0 || (on & kOld) != 0;
}

void InsertLineAt(std::wstring& text, std::size_t pos, const std::wstring& line) {
    if (pos > 0 && text[pos - 1] != L'\n') {
        text.insert(pos, L"\n" + line);
        return;
    }
    text.insert(pos, line);
}

void ReplaceDirectiveLine(std::wstring& text, std::size_t lineBegin, std::size_t end, const std::wstring& line) {
    while (end > lineBegin && (text[end - 1] == L'\n' || text[end - 1] == L'\r')) --end;
    text.replace(lineBegin, end - lineBegin, line);
}

std::wstring ConfigSiteNodeHttpsPortText(const std::wstring& block, int httpsPort) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    return Apply(block, {OpeningLineEdit(block, conf.directives[static_cast<std::size_t>(open)], httpsPort)});
}

std::wstring CreateHttpsSiteNodeText(const std::wstring& block, const ApacheSslParams& p) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    auto at = [&](int i) -> const ApacheDirective& { return conf.directives[static_cast<std::size_t>(i)]; };
    std::vector<Edit> edits{OpeningLineEdit(block, at(open), p.httpsPort)};
    const int cert = Find(block, conf, open, close, L"SSLCertificateFile");
    const int key = Find(block, conf, open, close, L"SSLCertificateKeyFile");
    auto replace = [&](int i, const std::wstring& line) {
        edits.push_back(Edit{at(i).lineBegin, ContentEnd(block, at(i)), line});
    };
    if (cert >= 0 && key >= 0) {
        replace(cert, L"\t" + CertLine(L"SSLCertificateFile", p.crtFilePath));
        std::wstring pending = L"\t" + CertLine(L"SSLCertificateKeyFile", p.keyFilePath);
        const int chain = Find(block, conf, open, close, L"SSLCertificateChainFile");
        const std::wstring chainLine = L"\t" + CertLine(L"SSLCertificateChainFile", p.chainFilePath);
        if (chain >= 0) replace(chain, chainLine);
        else pending += L"\n" + chainLine;
        // The section's own TLS settings are never weakened: a current
        // protocol line and any cipher line stay.
        const int protocol = Find(block, conf, open, close, L"SSLProtocol");
        if (protocol < 0) pending += std::wstring(L"\n\t") + kApacheSslProtocol;
        else if (ApacheProtocolAllowsOld(ArgsText(block, at(protocol)))) replace(protocol, std::wstring(L"\t") + kApacheSslProtocol);
        if (Find(block, conf, open, close, L"SSLCipherSuite") < 0) pending += std::wstring(L"\n\t") + kApacheSslCipherSuite;
        replace(key, pending);
        return Apply(block, std::move(edits));
    }
    const ApacheDirective& c = at(close);
    edits.push_back(Edit{c.lineBegin, c.end,
                         std::wstring(L"\n\tSSLEngine on\n\t") + kApacheSslProtocol + L"\n\t" + kApacheSslCipherSuite +
                             L"\n\t" + CertLine(L"SSLCertificateFile", p.crtFilePath) + L"\n\t" +
                             CertLine(L"SSLCertificateKeyFile", p.keyFilePath) + L"\n\t" +
                             CertLine(L"SSLCertificateChainFile", p.chainFilePath) + L"\n</VirtualHost>\n"});
    return L"\n" + Apply(block, std::move(edits)) + L"\n";
}

std::wstring AddServerAliasText(const std::wstring& block, const std::wstring& name) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    int first = -1;
    for (int i = open + 1; i < close; ++i) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(i)];
        if (d.kind != Kind::Simple) continue;
        const bool alias = ApacheNameIs(block, d, L"ServerAlias");
        if (!alias && !ApacheNameIs(block, d, L"ServerName")) continue;
        for (const ApacheToken& t : d.args) {
            const std::wstring word = alias ? ApacheArg(block, t) : ApacheServerNameHost(ApacheArg(block, t));
            if (EqualsNoCase(word, name)) return block;
        }
        if (alias && first < 0) first = i;
    }
    std::wstring out = block;
    if (first >= 0) {
        out.insert(ContentEnd(block, conf.directives[static_cast<std::size_t>(first)]), L" " + name);
    } else {
        out.insert(conf.directives[static_cast<std::size_t>(close)].lineBegin, L"\tServerAlias " + name + L"\n");
    }
    return out;
}

std::wstring SetServerNameText(const std::wstring& block, const std::wstring& name) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    const int found = Find(block, conf, open, close, L"ServerName");
    std::wstring out = block;
    if (found >= 0) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(found)];
        out.replace(d.nameBegin, ContentEnd(block, d) - d.nameBegin, L"ServerName " + name);
    } else {
        InsertLineAt(out, conf.directives[static_cast<std::size_t>(open)].end, L"\tServerName " + name + L"\n");
    }
    return out;
}

std::wstring CreateHttpsVirtualHostText(const std::wstring& address, const std::wstring& name,
                                        const std::wstring& folder, const ApacheSslParams& p) {
    return L"\n<VirtualHost " + address + L":" + std::to_wstring(p.httpsPort) + L">\n\tServerName " + name +
           L"\n\tDocumentRoot " + Quoted(folder) + L"\n\tSSLEngine on\n\t" + kApacheSslProtocol + L"\n\t" +
           kApacheSslCipherSuite + L"\n\t" + CertLine(L"SSLCertificateFile", p.crtFilePath) + L"\n\t" +
           CertLine(L"SSLCertificateKeyFile", p.keyFilePath) + L"\n\t" +
           CertLine(L"SSLCertificateChainFile", p.chainFilePath) + L"\n</VirtualHost>\n";
}

std::wstring ConfigMainServerSslText(const std::wstring& conf, const ApacheSslParams& p) {
    const ApacheConf scan = ScanApacheConf(conf);
    const std::vector<std::pair<const wchar_t*, std::wstring>> wanted{
        {L"SSLEngine", L"SSLEngine on"},
        {L"SSLProtocol", kApacheSslProtocol},
        {L"SSLCipherSuite", kApacheSslCipherSuite},
        {L"SSLCertificateFile", CertLine(L"SSLCertificateFile", p.crtFilePath)},
        {L"SSLCertificateKeyFile", CertLine(L"SSLCertificateKeyFile", p.keyFilePath)},
        {L"SSLCertificateChainFile", CertLine(L"SSLCertificateChainFile", p.chainFilePath)},
    };
    std::vector<int> found(wanted.size(), -1);
    for (std::size_t i = 0; i < scan.directives.size(); ++i) {
        const ApacheDirective& d = scan.directives[i];
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(conf, d, L"VirtualHost")) {
            i = static_cast<std::size_t>(d.match);
            continue;
        }
        if (d.kind != Kind::Simple) continue;
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            if (found[w] < 0 && ApacheNameIs(conf, d, wanted[w].first)) found[w] = static_cast<int>(i);
        }
    }
    std::vector<Edit> edits;
    std::wstring pending;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        if (found[w] >= 0) {
            const ApacheDirective& d = scan.directives[static_cast<std::size_t>(found[w])];
            // The administrator's current TLS settings stay.
            const std::wstring name = wanted[w].first;
            if (name == L"SSLCipherSuite" || (name == L"SSLProtocol" && !ApacheProtocolAllowsOld(ArgsText(conf, d)))) {
                continue;
            }
            edits.push_back(Edit{d.lineBegin, ContentEnd(conf, d), wanted[w].second});
        } else {
            pending += wanted[w].second + L"\n";
        }
    }
    std::wstring out = Apply(conf, std::move(edits));
    if (pending.empty()) return out;
    // The edits moved positions: find the ServerName line again.
    const ApacheConf again = ScanApacheConf(out);
    std::size_t at = 0;
    for (std::size_t i = 0; i < again.directives.size(); ++i) {
        const ApacheDirective& d = again.directives[i];
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(out, d, L"VirtualHost")) {
            i = static_cast<std::size_t>(d.match);
            continue;
        }
        if (d.kind == Kind::Simple && ApacheNameIs(out, d, L"ServerName")) {
            at = d.end;
            break;
        }
    }
    InsertLineAt(out, at, pending);
    return out;
}
