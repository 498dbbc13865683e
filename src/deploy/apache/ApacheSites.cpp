/*
 * Reads sites out of scanned configuration text. For each active VirtualHost section it collects
 * names, aliases, folder, port, address and certificate lines; for what lies outside sections it
 * gathers the main server and the server-level certificates. VisitLevel walks the directives
 * belonging to one section level, stepping through conditional sections and, when a tree is given,
 * into included files at the point of their Include, with a stack of files being read to stop
 * include loops. TakeSiteDirective is shared by sections and the main server, so both keep names
 * and certificate lines by the same rules. Listen lines are split with the same host:port rule as
 * section addresses.
 */
#include "deploy/apache/ApacheSites.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/HostNameCompare.h"
#include "deploy/HostName.h"

namespace {

using Kind = ApacheDirective::Kind;

// The port a text of one to five digits names; -1 for any other text.
int PortDigits(const std::string& digits) {
    // At most five digits keeps std::stoi from overflowing: "443" gives 443, while "", "44x" or
    // "123456" give -1.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
}

}  // namespace

void SplitApacheHostPort(const ByteText& arg, ByteText& host, int& port) {
    host = arg;
    port = -1;
    const std::string& bytes = arg.Bytes();
    const std::size_t colon = bytes.rfind(':');
    const std::size_t bracket = bytes.rfind(']');
    // A colon before the last ']' lies inside an IPv6 literal: "[::1]:80" splits into "[::1]" and
    // 80, while "[::1]" keeps the whole text as host with port -1.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return;
    const int named = PortDigits(bytes.substr(colon + 1));
    // Text after the colon that is not a port leaves the whole argument as host, so "a.test:http"
    // stays unsplit.
    if (named < 0) return;
    host = arg.Substr(0, colon);
    port = named;
}

namespace {

// The directive from its name to the end of its content: indentation and the trailing line break
// are left out, so the text reads as one line.
ByteText DirectiveText(const ByteText& text, const ApacheDirective& d) {
    std::size_t b = d.nameBegin, e = d.end;
    while (e > b && (text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
    return text.Substr(b, e - b);
}

// Sections that only decide whether what they hold is read: what they hold
// stands at the level of the section around them.
bool IsConditionalSection(const ByteText& text, const ApacheDirective& d) {
    for (const char* name : {"IfModule", "IfDefine", "IfVersion", "IfFile", "IfDirective", "IfSection"}) {
        if (ApacheNameIs(text, d, name)) return true;
    }
    return false;
}

// Whether directive k stands at the level of section `top` (-1: the file's
// top level): only conditional sections lie between.
bool AtLevelOf(const ApacheConfFile& file, std::size_t k, int top) {
    const auto& dirs = file.scan.directives;
    // Walks up the parent chain. A directive inside <IfModule> inside the VirtualHost at `top`
    // reaches it through a conditional section and counts; one inside <Directory> stops there and
    // does not. Reaching the file's top (-1) before `top` means the directive lies outside that
    // section.
    for (int p = dirs[k].parent; p != top; p = dirs[static_cast<std::size_t>(p)].parent) {
        if (p < 0 || !IsConditionalSection(file.text, dirs[static_cast<std::size_t>(p)])) return false;
    }
    return true;
}

bool IsCertificateDirective(const ByteText& text, const ApacheDirective& d) {
    return ApacheNameIs(text, d, "SSLCertificateFile") || ApacheNameIs(text, d, "SSLCertificateKeyFile") ||
           ApacheNameIs(text, d, "SSLCertificateChainFile");
}

ByteText FirstArg(const ByteText& text, const ApacheDirective& d) {
    return d.args.empty() ? ByteText() : ApacheArg(text, d.args[0]);
}

// Fills name, folder and certificate lines from directive i of the file.
template <class Site>
void TakeSiteDirective(const ApacheConfFile& file, const ApacheDirective& d, Site& site, bool& hasCert, bool& hasKey,
                       bool& engineOn) {
    const ByteText& text = file.text;
    // Each SSLEngine line overwrites engineOn, so the last one read decides.
    if (ApacheNameIs(text, d, "SSLEngine")) {
        engineOn = EqualsNoCase(FirstArg(text, d).Bytes(), "on");
    } else if (ApacheNameIs(text, d, "ServerName")) {
        // The first ServerName wins, except that a "localhost" one gives way to a later name.
        if (site.serverName.empty() || site.serverName == "localhost") site.serverName = ApacheServerNameHost(FirstArg(text, d));
    } else if (ApacheNameIs(text, d, "DocumentRoot")) {
        if (site.documentRoot.empty()) site.documentRoot = FirstArg(text, d);
    } else if (ApacheNameIs(text, d, "SSLCertificateFile")) {
        // Only the first certificate line is kept as text, but hasCert records that one exists at
        // all; key lines follow the same rule.
        if (!hasCert) site.certLine = DirectiveText(text, d);
        hasCert = true;
    } else if (ApacheNameIs(text, d, "SSLCertificateKeyFile")) {
        if (!hasKey) site.keyLine = DirectiveText(text, d);
        hasKey = true;
    } else if (ApacheNameIs(text, d, "SSLCertificateChainFile")) {
        if (site.chainLine.empty()) site.chainLine = DirectiveText(text, d);
    }
}

}  // namespace

bool ApacheWildcardMatches(std::string_view pattern, std::string_view name) {
    // Iterative glob match with one back-track point: linear enough for
    // host names and never recursive.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // star remembers the last '*' seen and mark how much of name that star has swallowed; on a
    // mismatch the star takes one more character and matching resumes just after the star.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // For pattern "a*c" and name "abbc": 'a' matches, '*' sets star=1 and mark=1, 'c'
            // fails on 'b' twice while mark grows to 2 and then 3, then 'c' matches the last 'c'
            // and the pattern is used up: true.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Only a pattern used up, apart from the trailing stars skipped just before, matches: "a*"
    // matches "a", "a?" does not.
    return p == pattern.size();
}

ByteText ApacheServerNameHost(const ByteText& value) {
    const std::size_t scheme = value.Bytes().find("://");
    ByteText host;
    int port = -1;
    SplitApacheHostPort(scheme == std::string::npos ? value : value.Substr(scheme + 3), host, port);
    return host;
}

namespace {

// Stands for no file of a tree; without a tree VisitLevel never follows includes, so this value
// only sits on the reading stack.
constexpr std::size_t kNoTreeFile = static_cast<std::size_t>(-1);

// Calls visit(file, file index, directive index) for every active simple
// directive between `from` and `to` at the level of section `top`, and, in
// place of an Include, for those the included files hold at their own top
// level (httpd reads them right there).
template <class Visit>
void VisitLevel(const ApacheConfTree* tree, const ApacheConfFile& file, std::size_t fileIndex, std::size_t from,
                std::size_t to, int top, std::vector<std::size_t>& reading, const Visit& visit) {
    for (std::size_t k = from; k < to; ++k) {
        if (!file.active[k] || file.scan.directives[k].kind != Kind::Simple || !AtLevelOf(file, k, top)) continue;
        visit(file, fileIndex, k);
        // Includes are followed only with a tree; the Include directive itself has already been
        // passed to visit like any other.
        const auto inc = tree ? file.included.find(k) : file.included.end();
        if (inc == file.included.end()) continue;
        for (const std::size_t g : inc->second) {
            // A file already on the reading stack is not entered again, so a file including
            // itself, directly or through others, cannot make the walk endless.
            if (std::find(reading.begin(), reading.end(), g) != reading.end()) continue;
            reading.push_back(g);
            const ApacheConfFile& in = tree->files[g];
            VisitLevel(tree, in, g, 0, in.scan.directives.size(), -1, reading, visit);
            reading.pop_back();
        }
    }
}

std::vector<ApacheVirtualHost> ReadVirtualHosts(const ApacheConfTree* tree, const ApacheConfFile& file,
                                                std::size_t fileIndex, int httpPort) {
    std::vector<ApacheVirtualHost> hosts;
    // Read once, and only for a section that needs it: a tree of many
    // sections would otherwise be walked once per file.
    std::optional<bool> serverPair;
    const auto hasServerPair = [&] {
        if (!serverPair) serverPair = tree && ReadApacheServerCertificates(*tree).HasPair();
        return *serverPair;
    };
    const auto& dirs = file.scan.directives;
    const ByteText& text = file.text;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const ApacheDirective& d = dirs[i];
        // Inactive sections and opening lines with no matching close (match < 0) are passed over.
        if (d.kind != Kind::Open || !file.active[i] || d.match < 0 || !ApacheNameIs(text, d, "VirtualHost")) continue;
        ApacheVirtualHost h;
        h.open = static_cast<int>(i);
        h.close = d.match;
        h.begin = d.lineBegin;
        h.end = dirs[static_cast<std::size_t>(d.match)].end;
        std::vector<int> ports;
        for (const ApacheToken& t : d.args) {
            ByteText host;
            int port = -1;
            SplitApacheHostPort(ApacheArg(text, t), host, port);
            ports.push_back(port < 0 ? httpPort : port);
            // The first IPv4 address or "localhost" becomes the section's address; "*" and host
            // names leave it empty.
            if (h.address.empty() && IsIPv4Address(host.Bytes())) h.address = host;
            else if (h.address.empty() && host == "localhost") h.address = host;
        }
        h.port = httpPort;
        bool found = false;
        for (int p : ports) found = found || p == httpPort;
        if (!found && !ports.empty()) h.port = ports.front();
        bool hasCert = false, hasKey = false, engineOn = false;
        // The section's own file starts the reading stack, so an include inside the section cannot
        // lead back into this file.
        std::vector<std::size_t> reading{fileIndex};
        VisitLevel(tree, file, fileIndex, i + 1, static_cast<std::size_t>(d.match), static_cast<int>(i), reading,
                   [&](const ApacheConfFile& in, std::size_t g, std::size_t k) {
                       const ApacheDirective& e = in.scan.directives[k];
                       if (ApacheNameIs(in.text, e, "ServerAlias")) {
                           for (const ApacheToken& t : e.args) {
                               ByteText alias = ApacheArg(in.text, t);
                               const bool wildcard = alias.Bytes().find_first_of("*?") != std::string::npos;
                               (wildcard ? h.wildcardAliases : h.aliases).push_back(std::move(alias));
                           }
                           return;
                       }
                       // Each SSLProtocol overwrites the one before, so the last read stands, its
                       // words joined by single spaces.
                       if (ApacheNameIs(in.text, e, "SSLProtocol")) {
                           std::string words;
                           for (const ApacheToken& t : e.args) words += (words.empty() ? "" : " ") + ApacheArg(in.text, t).Bytes();
                           h.sslProtocol = ByteText::FromBytes(words);
                       } else if (ApacheNameIs(in.text, e, "SSLCipherSuite")) {
                           h.hasCipherSuite = true;
                       } else if (IsCertificateDirective(in.text, e)) {
                           h.certFileLines.push_back(DirectiveText(in.text, e));
                           // Lines from included files are also recorded by file and directive
                           // index, since the section's own text does not hold them.
                           if (&in != &file) h.includedCertLines.emplace_back(g, k);
                       }
                       TakeSiteDirective(in, e, h, hasCert, hasKey, engineOn);
                   });
        // Certificate lines without SSLEngine on serve plain HTTP; SSLEngine
        // on without lines of its own serves the server level's pair.
        h.inheritsCertificate = engineOn && !hasCert && !hasKey && hasServerPair();
        // A section is TLS with its own pair only when SSLEngine on comes with both a certificate
        // and a key line. The && order above means the server level is looked up only for a
        // section with the engine on and no lines of its own.
        h.isHttps = (hasCert && hasKey && engineOn) || h.inheritsCertificate;
        hosts.push_back(std::move(h));
        // The loop's ++i then moves past the closing line.
        i = static_cast<std::size_t>(d.match);  // VirtualHost sections do not nest
    }
    return hosts;
}

}  // namespace

std::vector<ApacheVirtualHost> ReadApacheVirtualHosts(const ApacheConfFile& file, int httpPort) {
    // Without a tree, includes inside sections are not followed and no section can inherit the
    // server-level pair, since hasServerPair then gives false.
    return ReadVirtualHosts(nullptr, file, kNoTreeFile, httpPort);
}

std::vector<ApacheVirtualHost> ReadApacheVirtualHosts(const ApacheConfTree& tree, std::size_t fileIndex, int httpPort) {
    return ReadVirtualHosts(&tree, tree.files[fileIndex], fileIndex, httpPort);
}

ApacheServerCertificates ReadApacheServerCertificates(const ApacheConfTree& tree) {
    ApacheServerCertificates found;
    for (std::size_t k = 0; k < tree.order.size(); ++k) {
        const auto [f, i] = tree.order[k];
        const ApacheConfFile& file = tree.files[f];
        const ApacheDirective& d = file.scan.directives[i];
        // From a VirtualHost opening, k moves up to the entry of that section's own closing line
        // in tree.order, so directives of the section and of files included inside it are never
        // counted; the loop's ++k then passes the close.
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(file.text, d, "VirtualHost")) {
            // Everything read until the section closes is the section's.
            while (k + 1 < tree.order.size() &&
                   !(tree.order[k + 1].first == f && tree.order[k + 1].second == static_cast<std::size_t>(d.match))) {
                ++k;
            }
            continue;
        }
        // Only simple directives with an argument count: each SSLCertificateFile line is kept as
        // text, key lines are only counted.
        if (d.kind != Kind::Simple || d.args.empty()) continue;
        if (ApacheNameIs(file.text, d, "SSLCertificateFile")) found.certLines.push_back(DirectiveText(file.text, d));
        else if (ApacheNameIs(file.text, d, "SSLCertificateKeyFile")) ++found.keys;
    }
    return found;
}

ApacheMainServer ReadApacheMainServer(const ApacheConfFile& file) {
    ApacheMainServer m;
    const auto& dirs = file.scan.directives;
    bool hasCert = false, hasKey = false, engineOn = false;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const ApacheDirective& d = dirs[i];
        // Every VirtualHost with a matching close is skipped, active or not, along with everything
        // inside it.
        if (d.kind == Kind::Open && ApacheNameIs(file.text, d, "VirtualHost") && d.match >= 0) {
            i = static_cast<std::size_t>(d.match);
            continue;
        }
        // AtLevelOf leaves out directives inside non-conditional sections such as <Directory>.
        if (file.active[i] && d.kind == Kind::Simple && AtLevelOf(file, i, -1))
            TakeSiteDirective(file, d, m, hasCert, hasKey, engineOn);
    }
    if (m.serverName.empty()) m.serverName = ByteText::FromBytes("localhost");
    // No inheritance here: the main server is TLS only with its own certificate line, key line and
    // SSLEngine on.
    m.isHttps = hasCert && hasKey && engineOn;
    return m;
}

bool ApacheListenOf(const ByteText& text, const ApacheDirective& d, ByteText& host, int& port) {
    if (d.kind != Kind::Simple || !ApacheNameIs(text, d, "Listen") || d.args.empty()) return false;
    const ByteText arg = ApacheArg(text, d.args[0]);
    SplitApacheHostPort(arg, host, port);
    if (port >= 0) return true;
    // "Listen 443": the port alone.
    port = PortDigits(arg.Bytes());
    // Text with no port after a colon that is not all digits either, such as a bare host name,
    // gives false.
    if (port < 0) return false;
    host = ByteText();
    return true;
}

bool FindApacheListenAddrs(const ApacheConfFile& file, int port, std::vector<std::wstring>& addrs) {
    const auto& dirs = file.scan.directives;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        ByteText host;
        int p = -1;
        if (!file.active[i] || !ApacheListenOf(file.text, dirs[i], host, p) || p != port) continue;
        if (host.empty() || host == "*" || host == "0.0.0.0" || host == "[::]") {
            addrs.push_back(L"*");
            return true;
        }
        // Other hosts, such as names or a specific IPv6 address, add nothing.
        if (IsIPv4Address(host.Bytes())) addrs.push_back(host.ToReal());
    }
    // No line listens on all addresses: addrs holds only the specific IPv4 addresses found,
    // possibly none.
    return false;
}
