/*
 * Rewrites the bytes of one VirtualHost block, or a whole configuration's server level, to serve
 * TLS with given certificate files. Each text function scans its input with ScanApacheConf, finds
 * the first VirtualHost section, collects byte-range edits against the original positions and
 * applies them together from the end, so no edit disturbs another's offsets. A block without a
 * matched VirtualHost section comes back unchanged from every block function. Lines added are
 * tab-indented, and ApacheProtocolAllowsOld decides whether an existing SSLProtocol line is
 * replaced.
 */
#include "deploy/apache/ApacheSslEdit.h"

#include <algorithm>
#include <vector>

#include "common/HostNameCompare.h"
#include "deploy/apache/ApacheConfScanner.h"
#include "deploy/apache/ApacheSites.h"

namespace {

using Kind = ApacheDirective::Kind;

// Inside this file edits are built as bytes; every text that goes in is
// either a fixed ASCII word, came in as a ByteText, or is real text passed
// through Utf8Of.
struct Edit {
    // The range [begin, end) of the original text and what replaces it; begin == end inserts
    // without removing.
    std::size_t begin, end;
    std::string with;
};

// Applies non-overlapping edits, the last first so positions stay valid.
ByteText Apply(ByteText text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    for (const Edit& e : edits) text.Replace(e.begin, e.end - e.begin, ByteText::FromBytes(e.with));
    return text;
}

std::string Utf8Of(const std::wstring& text) { return ByteText::FromReal(text).Bytes(); }

// Where the directive's content ends, before its line break and never before its line start:
// replacing up to here keeps the break, while replacing up to d.end takes it too, which is how
// whole lines are removed here.
std::size_t ContentEnd(const ByteText& text, const ApacheDirective& d) {
    std::size_t e = d.end;
    while (e > d.lineBegin && (text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
    return e;
}

// Wraps a path in double quotes with a backslash before each quote inside, so a"b becomes "a\"b".
std::string Quoted(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string CertLine(const char* name, const ByteText& path) { return std::string(name) + " " + Quoted(path.Bytes()); }

// The first directive of that name between the section's open and close
// (indexes), or -1.
int Find(const ByteText& text, const ApacheConf& conf, int from, int to, const char* name) {
    // Searches every directive strictly between the two indexes, so one inside a nested section
    // such as <IfModule> is found too.
    for (int i = from + 1; i < to; ++i) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(i)];
        if (d.kind == Kind::Simple && ApacheNameIs(text, d, name)) return i;
    }
    return -1;
}

// The first VirtualHost section of the text: open and close indexes.
bool FindSection(const ByteText& text, const ApacheConf& conf, int& open, int& close) {
    for (std::size_t i = 0; i < conf.directives.size(); ++i) {
        const ApacheDirective& d = conf.directives[i];
        // Only a VirtualHost with a matching close counts; whether it is active is not checked.
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(text, d, "VirtualHost")) {
            open = static_cast<int>(i);
            close = d.match;
            return true;
        }
    }
    return false;
}

Edit OpeningLineEdit(const ByteText& block, const ApacheDirective& open, int httpsPort) {
    ByteText host = ByteText::FromBytes("*");
    if (!open.args.empty()) {
        int port = -1;
        SplitApacheHostPort(ApacheArg(block, open.args[0]), host, port);
    }
    // The name must follow the "<" directly; everything before it on the line is kept as
    // indentation.
    const std::size_t indentEnd = open.nameBegin - 1;  // the "<"
    return Edit{open.lineBegin, ContentEnd(block, open),
                block.Bytes().substr(open.lineBegin, indentEnd - open.lineBegin) + "<VirtualHost " + host.Bytes() +
                    ":" + std::to_string(httpsPort) + ">"};
}

// The arguments as ApacheArg reads them, joined by single spaces, the form ApacheProtocolAllowsOld
// takes.
std::string ArgsText(const ByteText& text, const ApacheDirective& d) {
    std::string out;
    for (const ApacheToken& t : d.args) out += (out.empty() ? "" : " ") + ApacheArg(text, t).Bytes();
    return out;
}

}  // namespace

bool ApacheProtocolAllowsOld(std::string_view value) {
    // One bit per protocol; kOld is SSLv3, TLSv1 and TLSv1.1 together, and SSLv2 shares the SSLv3
    // bit.
    enum : unsigned { kSsl3 = 1, kTls1 = 2, kTls11 = 4, kTls12 = 8, kTls13 = 16, kAll = 31, kOld = 7 };
    unsigned on = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        std::size_t e = value.find(' ', i);
        if (e == std::string_view::npos) e = value.size();
        if (e == i) break;
        std::string_view word = value.substr(i, e - i);
        i = e;
        char sign = 0;
        // A signed word adds to or removes from the set built so far; an unsigned word replaces
        // the whole set.
        if (word[0] == '+' || word[0] == '-') {
            sign = word[0];
            word.remove_prefix(1);
        }
        // An unknown word makes the line count as allowing old protocols, so callers here replace
        // what they cannot judge.
        unsigned bits = 0;
        if (EqualsNoCase(word, "all")) bits = kAll;
        else if (EqualsNoCase(word, "SSLv2") || EqualsNoCase(word, "SSLv3")) bits = kSsl3;
        else if (EqualsNoCase(word, "TLSv1")) bits = kTls1;
        else if (EqualsNoCase(word, "TLSv1.1")) bits = kTls11;
        else if (EqualsNoCase(word, "TLSv1.2")) bits = kTls12;
        else if (EqualsNoCase(word, "TLSv1.3")) bits = kTls13;
        else return true;
        if (sign == '+') on |= bits;
        else if (sign == '-') on &= ~bits;
        else on = bits;
    }
    // "all -SSLv3 -TLSv1 -TLSv1.1" gives 31, then 30, 28 and 24: no old bit, so false. "TLSv1
    // +TLSv1.2" gives 10 and true; an empty value or "-all" leaves nothing on and also gives true.
    return on == 0 || (on & kOld) != 0;
}

namespace {

// The chain directive preceded by `before`; nothing without a chain file.
std::string ChainLine(const ApacheSslParams& p, const char* before) {
    // before goes in only when a chain line is produced, so callers get no stray line break.
    return p.chainFilePath.empty() ? std::string() : before + CertLine("SSLCertificateChainFile", p.chainFilePath);
}

}  // namespace

void InsertLineAt(ByteText& text, std::size_t pos, const ByteText& line) {
    // At a line start (position 0 or just after a line feed) the line goes straight in; elsewhere
    // a line feed comes first so it never joins the line before.
    if (pos > 0 && text[pos - 1] != '\n') {
        text.Insert(pos, ByteText::FromBytes("\n") + line);
        return;
    }
    text.Insert(pos, line);
}

// Replaces from the line start, indentation included, up to the text before the line break, so the
// break stays and line must carry any indentation itself.
void ReplaceDirectiveLine(ByteText& text, std::size_t lineBegin, std::size_t end, const ByteText& line) {
    while (end > lineBegin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    text.Replace(lineBegin, end - lineBegin, line);
}

ByteText ConfigSiteNodeHttpsPortText(const ByteText& block, int httpsPort) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    // Only the opening line changes; every directive inside stays as written.
    if (!FindSection(block, conf, open, close)) return block;
    return Apply(block, {OpeningLineEdit(block, conf.directives[static_cast<std::size_t>(open)], httpsPort)});
}

ByteText CreateHttpsSiteNodeText(const ByteText& block, const ApacheSslParams& p) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    auto at = [&](int i) -> const ApacheDirective& { return conf.directives[static_cast<std::size_t>(i)]; };
    std::vector<Edit> edits{OpeningLineEdit(block, at(open), p.httpsPort)};
    const int cert = Find(block, conf, open, close, "SSLCertificateFile");
    const int key = Find(block, conf, open, close, "SSLCertificateKeyFile");
    auto replace = [&](int i, const std::string& line) {
        edits.push_back(Edit{at(i).lineBegin, ContentEnd(block, at(i)), line});
    };
    // With both a certificate and a key line the section is edited in place: the certificate line
    // is replaced, and the key line's place takes the new key line followed by whatever else must
    // be added.
    if (cert >= 0 && key >= 0) {
        replace(cert, "\t" + CertLine("SSLCertificateFile", p.crtFilePath));
        std::string pending = "\t" + CertLine("SSLCertificateKeyFile", p.keyFilePath);
        const int chain = Find(block, conf, open, close, "SSLCertificateChainFile");
        // Without a chain file the old chain line is removed up to d.end, its line break with it;
        // a new chain line with no old one to replace follows the key line.
        if (p.chainFilePath.empty()) {
            // The old chain belongs to the old certificate.
            if (chain >= 0) edits.push_back(Edit{at(chain).lineBegin, at(chain).end, ""});
        } else {
            const std::string chainLine = "\t" + CertLine("SSLCertificateChainFile", p.chainFilePath);
            if (chain >= 0) replace(chain, chainLine);
            else pending += "\n" + chainLine;
        }
        // The section's own TLS settings are never weakened: a current
        // protocol line and any cipher line stay.
        const int protocol = Find(block, conf, open, close, "SSLProtocol");
        // A missing SSLProtocol is added; an existing one is replaced only when it allows an old
        // protocol, so "all -SSLv3" is replaced while "TLSv1.2" stays. An existing SSLCipherSuite
        // is always kept, and this path adds no SSLEngine line.
        if (protocol < 0) pending += std::string("\n\t") + kApacheSslProtocol;
        else if (ApacheProtocolAllowsOld(ArgsText(block, at(protocol)))) replace(protocol, std::string("\t") + kApacheSslProtocol);
        if (Find(block, conf, open, close, "SSLCipherSuite") < 0) pending += std::string("\n\t") + kApacheSslCipherSuite;
        replace(key, pending);
        return Apply(block, std::move(edits));
    }
    // Without both lines, the closing line, indentation and break included, is replaced by the TLS
    // directives and a fresh </VirtualHost>; a lone certificate or key line already there is left
    // in place.
    const ApacheDirective& c = at(close);
    edits.push_back(Edit{c.lineBegin, c.end,
                         std::string("\n\tSSLEngine on\n\t") + kApacheSslProtocol + "\n\t" + kApacheSslCipherSuite +
                             "\n\t" + CertLine("SSLCertificateFile", p.crtFilePath) + "\n\t" +
                             CertLine("SSLCertificateKeyFile", p.keyFilePath) + ChainLine(p, "\n\t") +
                             "\n</VirtualHost>\n"});
    // The result is framed by line feeds, so it can be placed between other text without joining
    // lines.
    return ByteText::FromBytes("\n") + Apply(block, std::move(edits)) + ByteText::FromBytes("\n");
}

ByteText CreateHttpsSiteNodeLastText(const ByteText& block, const ApacheSslParams& p, const ApacheSslLinesToAdd& add) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    const ApacheDirective& o = conf.directives[static_cast<std::size_t>(open)];
    std::vector<Edit> edits{OpeningLineEdit(block, o, p.httpsPort)};
    // Every certificate, key and chain line inside the section, at any depth, is removed with its
    // line break.
    for (int i = open + 1; i < close; ++i) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(i)];
        if (d.kind != Kind::Simple) continue;
        for (const char* name : {"SSLCertificateFile", "SSLCertificateKeyFile", "SSLCertificateChainFile"}) {
            if (ApacheNameIs(block, d, name)) edits.push_back(Edit{d.lineBegin, d.end, ""});
        }
    }
    std::string lines;
    // The flags in add decide which of the engine, protocol and cipher lines go in; the
    // certificate and key lines always do, the chain line only with a chain file.
    if (add.engine) lines += "\tSSLEngine on\n";
    if (add.protocol) lines += std::string("\t") + kApacheSslProtocol + "\n";
    if (add.cipher) lines += std::string("\t") + kApacheSslCipherSuite + "\n";
    lines += "\t" + CertLine("SSLCertificateFile", p.crtFilePath) + "\n\t" +
             CertLine("SSLCertificateKeyFile", p.keyFilePath) + "\n" + ChainLine(p, "\t") +
             (p.chainFilePath.empty() ? "" : "\n");
    const ApacheDirective& c = conf.directives[static_cast<std::size_t>(close)];
    // An insert at the closing line's start puts the new lines just before </VirtualHost>, which
    // keeps its indentation; removals end at or before this point, so the descending order applies
    // this insert first.
    edits.push_back(Edit{c.lineBegin, c.lineBegin, lines});
    return Apply(block, std::move(edits));
}

ByteText AddServerAliasText(const ByteText& block, const std::wstring& realName) {
    const ByteText name = ByteText::FromReal(realName);
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    int first = -1;
    for (int i = open + 1; i < close; ++i) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(i)];
        if (d.kind != Kind::Simple) continue;
        const bool alias = ApacheNameIs(block, d, "ServerAlias");
        if (!alias && !ApacheNameIs(block, d, "ServerName")) continue;
        for (const ApacheToken& t : d.args) {
            const ByteText word = alias ? ApacheArg(block, t) : ApacheServerNameHost(ApacheArg(block, t));
            if (EqualsNoCase(word.Bytes(), name.Bytes())) return block;
        }
        if (alias && first < 0) first = i;
    }
    ByteText out = block;
    // The name goes at the end of the first ServerAlias line's content, before its break; with no
    // alias line a new one is put before the closing line.
    if (first >= 0) {
        out.Insert(ContentEnd(block, conf.directives[static_cast<std::size_t>(first)]), ByteText::FromBytes(" ") + name);
    } else {
        out.Insert(conf.directives[static_cast<std::size_t>(close)].lineBegin,
                   ByteText::FromBytes("\tServerAlias ") + name + ByteText::FromBytes("\n"));
    }
    return out;
}

ByteText DropPortFromOpeningText(const ByteText& block, int port) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    const ApacheDirective& d = conf.directives[static_cast<std::size_t>(open)];
    std::string kept;
    for (const ApacheToken& t : d.args) {
        ByteText host;
        int p = -1;
        SplitApacheHostPort(ApacheArg(block, t), host, p);
        // An argument without a port has p == -1, so it stays unless port itself is -1. For
        // "<VirtualHost *:80 *:443>" and port 80 the line becomes "<VirtualHost *:443>", kept
        // tokens copied byte for byte.
        if (p == port) continue;
        kept += " " + block.Bytes().substr(t.begin, t.end - t.begin);
    }
    // Dropping every address would leave an opening line with none, so the block is then returned
    // unchanged.
    if (kept.empty()) return block;
    const std::size_t indentEnd = d.nameBegin - 1;  // the "<"
    return Apply(block, {Edit{d.lineBegin, ContentEnd(block, d),
                              block.Bytes().substr(d.lineBegin, indentEnd - d.lineBegin) + "<VirtualHost" + kept + ">"}});
}

ByteText KeepServerAliasesText(const ByteText& block, const std::function<bool(const std::wstring&)>& keep) {
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    std::vector<Edit> edits;
    for (int i = open + 1; i < close; ++i) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(i)];
        if (d.kind != Kind::Simple || !ApacheNameIs(block, d, "ServerAlias")) continue;
        std::string kept;
        std::size_t dropped = 0;
        for (const ApacheToken& t : d.args) {
            // keep sees each alias as real text; kept ones are copied as written, quotes and all.
            if (keep(ApacheArg(block, t).ToReal())) kept += " " + block.Bytes().substr(t.begin, t.end - t.begin);
            else ++dropped;
        }
        // A line that loses nothing is left alone, one that loses all is removed with its break,
        // and any other is rewritten from its name on, keeping indentation: "ServerAlias a.test
        // b.test" keeping only b.test becomes "ServerAlias b.test".
        if (dropped == 0) continue;
        if (kept.empty()) edits.push_back(Edit{d.lineBegin, d.end, ""});
        else edits.push_back(Edit{d.nameBegin, ContentEnd(block, d), "ServerAlias" + kept});
    }
    return Apply(block, std::move(edits));
}

ByteText SetServerNameText(const ByteText& block, const std::wstring& realName) {
    const std::string name = Utf8Of(realName);
    const ApacheConf conf = ScanApacheConf(block);
    int open = -1, close = -1;
    if (!FindSection(block, conf, open, close)) return block;
    // The first ServerName anywhere inside the section is rewritten from its name on, so
    // indentation stays; the name goes in unquoted.
    const int found = Find(block, conf, open, close, "ServerName");
    ByteText out = block;
    if (found >= 0) {
        const ApacheDirective& d = conf.directives[static_cast<std::size_t>(found)];
        out.Replace(d.nameBegin, ContentEnd(block, d) - d.nameBegin, ByteText::FromBytes("ServerName " + name));
    } else {
        // With no ServerName, the new line goes right after the opening line; InsertLineAt adds a
        // break first if that line has none.
        InsertLineAt(out, conf.directives[static_cast<std::size_t>(open)].end,
                     ByteText::FromBytes("\tServerName " + name + "\n"));
    }
    return out;
}

ByteText CreateHttpsVirtualHostText(const std::wstring& address, const std::wstring& name, const std::wstring& folder,
                                    const ApacheSslParams& p) {
    // A whole new section led by a line feed, so it can follow text whose last line has no break;
    // only the folder is quoted, while address and name go in as given.
    return ByteText::FromBytes(
        "\n<VirtualHost " + Utf8Of(address) + ":" + std::to_string(p.httpsPort) + ">\n\tServerName " + Utf8Of(name) +
        "\n\tDocumentRoot " + Quoted(Utf8Of(folder)) + "\n\tSSLEngine on\n\t" + kApacheSslProtocol + "\n\t" +
        kApacheSslCipherSuite + "\n\t" + CertLine("SSLCertificateFile", p.crtFilePath) + "\n\t" +
        CertLine("SSLCertificateKeyFile", p.keyFilePath) + ChainLine(p, "\n\t") + "\n</VirtualHost>\n");
}

ByteText ConfigMainServerSslText(const ByteText& conf, const ApacheSslParams& p) {
    const ApacheConf scan = ScanApacheConf(conf);
    const std::vector<std::pair<const char*, std::string>> wanted{
        {"SSLEngine", "SSLEngine on"},
        {"SSLProtocol", kApacheSslProtocol},
        {"SSLCipherSuite", kApacheSslCipherSuite},
        {"SSLCertificateFile", CertLine("SSLCertificateFile", p.crtFilePath)},
        {"SSLCertificateKeyFile", CertLine("SSLCertificateKeyFile", p.keyFilePath)},
        {"SSLCertificateChainFile", CertLine("SSLCertificateChainFile", p.chainFilePath)},
    };
    std::vector<int> found(wanted.size(), -1);
    // The first server-level line of each wanted name is found, skipping every VirtualHost section
    // and everything inside it; directives inside other sections such as <IfModule> still count.
    for (std::size_t i = 0; i < scan.directives.size(); ++i) {
        const ApacheDirective& d = scan.directives[i];
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(conf, d, "VirtualHost")) {
            i = static_cast<std::size_t>(d.match);
            continue;
        }
        if (d.kind != Kind::Simple) continue;
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            if (found[w] < 0 && ApacheNameIs(conf, d, wanted[w].first)) found[w] = static_cast<int>(i);
        }
    }
    std::vector<Edit> edits;
    std::string pending;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const bool noChain = std::string_view(wanted[w].first) == "SSLCertificateChainFile" && p.chainFilePath.empty();
        if (noChain) {
            // No intermediates: an old chain line goes, none is added.
            if (found[w] >= 0) {
                const ApacheDirective& d = scan.directives[static_cast<std::size_t>(found[w])];
                edits.push_back(Edit{d.lineBegin, d.end, ""});
            }
            continue;
        }
        if (found[w] >= 0) {
            const ApacheDirective& d = scan.directives[static_cast<std::size_t>(found[w])];
            // The administrator's current TLS settings stay.
            const std::string_view name = wanted[w].first;
            // An existing SSLCipherSuite always stays, and so does an SSLProtocol that allows no
            // old protocol; SSLEngine, certificate, key and chain lines are rewritten in place.
            if (name == "SSLCipherSuite" || (name == "SSLProtocol" && !ApacheProtocolAllowsOld(ArgsText(conf, d)))) {
                continue;
            }
            edits.push_back(Edit{d.lineBegin, ContentEnd(conf, d), wanted[w].second});
        } else {
            // Missing lines are gathered in the order of wanted, each ending in a line feed and
            // with no indentation.
            pending += wanted[w].second + "\n";
        }
    }
    ByteText out = Apply(conf, std::move(edits));
    if (pending.empty()) return out;
    // The edits moved positions: find the ServerName line again.
    const ApacheConf again = ScanApacheConf(out);
    // With no server-level ServerName, at stays 0 and the missing lines go at the very top of the
    // text.
    std::size_t at = 0;
    for (std::size_t i = 0; i < again.directives.size(); ++i) {
        const ApacheDirective& d = again.directives[i];
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(out, d, "VirtualHost")) {
            i = static_cast<std::size_t>(d.match);
            continue;
        }
        if (d.kind == Kind::Simple && ApacheNameIs(out, d, "ServerName")) {
            // Inserting at the ServerName's end puts the missing lines right after it.
            at = d.end;
            break;
        }
    }
    InsertLineAt(out, at, ByteText::FromBytes(pending));
    return out;
}
