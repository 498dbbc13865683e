/*
 * Turns the tree's active directives, in httpd's reading order, into VirtualHost sections with
 * their addresses, names and TLS settings, and picks the section httpd would give a connection.
 * ReadApacheLayout must finish its walk before settings are inherited, since the main server's
 * values are known only at the end. ApacheSectionFor matches address and port itself and uses
 * Names to choose by host.
 */
#include "deploy/apache/ApacheHttpsLayout.h"

#include <fnmatch.h>

#include "common/HostNameCompare.h"
#include "deploy/apache/ApacheSites.h"

namespace {

using Kind = ApacheDirective::Kind;

// Any other host is resolved through addressOf.
bool IsWildcardHost(const ByteText& host) { return host == "*" || host == "_default_"; }

// Case-insensitive "on" as the first argument; no argument, or any other word, counts as off.
bool SslOn(const ByteText& text, const ApacheDirective& d) {
    return !d.args.empty() && EqualsNoCase(ApacheArg(text, d.args[0]).Bytes(), "on");
}

}  // namespace

// Example: with addresses ("*", 443) and ("_default_", -1), On(80) is true and On(80, false) is
// false.
bool ApacheSection::On(int port, bool anyPort) const {
    for (const auto& [host, p] : addresses) {
        if (p == port || (anyPort && p < 0)) return true;
    }
    return false;
}

bool ApacheSection::Names(const std::wstring& name) const {
    const std::string wanted = ByteText::FromReal(name).Bytes();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i].Bytes();
        if (n.empty()) continue;
        if (i > 0 && n.find_first_of("*?") != std::string::npos) {
            if (fnmatch(n.c_str(), wanted.c_str(), FNM_CASEFOLD) == 0) return true;
        } else if (EqualsNoCase(n, wanted)) {
            return true;
        }
    }
    return false;
}

std::wstring ApacheSection::FirstName() const {
    for (const ByteText& n : names) {
        if (!n.empty()) return n.ToReal();
    }
    return L"";
}

ApacheLayout ReadApacheLayout(const ApacheConfTree& tree) {
    ApacheLayout layout;
    // Kept apart until the walk ends, when the main server's fallback values are known.
    struct Own {
        bool sslSet = false, ssl = false;
        ByteText cert;
    };
    std::vector<Own> own;
    for (std::size_t k = 0; k < tree.order.size(); ++k) {
        const auto [f, i] = tree.order[k];
        const ApacheConfFile& file = tree.files[f];
        const ApacheDirective& d = file.scan.directives[i];
        if (d.kind == Kind::Open && d.match >= 0 && ApacheNameIs(file.text, d, "VirtualHost")) {
            ApacheSection s;
            s.file = f;
            for (const ApacheToken& t : d.args) {
                ByteText host;
                int port = -1;
                SplitApacheHostPort(tree.ExpandVars(ApacheArg(file.text, t)), host, port);
                s.addresses.emplace_back(host, port);
            }
            // ServerName slot, kept first even when empty; a later ServerName in the section
            // overwrites it.
            s.names.emplace_back();
            Own o;
            // Everything read until the section closes is its own, an
            // included file's directives too.
            for (++k; k < tree.order.size(); ++k) {
                const auto [g, j] = tree.order[k];
                // Stops at the matching close; the outer loop's increment then steps past it.
                if (g == f && j == static_cast<std::size_t>(d.match)) break;
                const ApacheConfFile& in = tree.files[g];
                const ApacheDirective& e = in.scan.directives[j];
                if (e.kind != Kind::Simple || e.args.empty()) continue;
                if (ApacheNameIs(in.text, e, "ServerName")) {
                    s.names.front() = ApacheServerNameHost(ApacheArg(in.text, e.args[0]));
                } else if (ApacheNameIs(in.text, e, "ServerAlias")) {
                    for (const ApacheToken& t : e.args) s.names.push_back(ApacheArg(in.text, t));
                } else if (ApacheNameIs(in.text, e, "SSLEngine")) {
                    o.sslSet = true;
                    o.ssl = SslOn(in.text, e);
                } else if (ApacheNameIs(in.text, e, "SSLCertificateFile")) {
                    // A later file of the same key type replaces an earlier one.
                    o.cert = tree.ExpandVars(ApacheArg(in.text, e.args[0]));
                }
            }
            layout.sections.push_back(std::move(s));
            own.push_back(std::move(o));
            continue;
        }
        if (d.kind != Kind::Simple || d.args.empty()) continue;
        // The main server's settings, which sections inherit; the last wins.
        if (ApacheNameIs(file.text, d, "SSLEngine")) layout.mainSsl = SslOn(file.text, d);
        else if (ApacheNameIs(file.text, d, "SSLCertificateFile")) {
            layout.mainCertFile = tree.ExpandVars(ApacheArg(file.text, d.args[0]));
        }
    }
    // The main values are the last set anywhere in the walk, even after the section.
    for (std::size_t n = 0; n < layout.sections.size(); ++n) {
        layout.sections[n].ssl = own[n].sslSet ? own[n].ssl : layout.mainSsl;
        layout.sections[n].certFile = own[n].cert.empty() ? layout.mainCertFile : own[n].cert;
    }
    return layout;
}

const ApacheSection* ApacheSectionFor(const ApacheLayout& layout, const std::string& address, int port,
                                      const std::wstring& name, const ApacheHostAddress& addressOf) {
    // Bound to the address first, then every address; each time the port's
    // own sections before those for every port.
    for (const bool bound : {true, false}) {
        for (const bool exactPort : {true, false}) {
            std::vector<const ApacheSection*> candidates;
            for (const ApacheSection& s : layout.sections) {
                for (const auto& [host, p] : s.addresses) {
                    // The exact pass keeps entries for `port`, the second only every-port (-1)
                    // entries.
                    if (exactPort ? p != port : p >= 0) continue;
                    const bool wildcard = IsWildcardHost(host);
                    // A section joins once, at its first qualifying address; addressOf is asked
                    // only for non-wildcard hosts when an address is given.
                    if (bound ? (!wildcard && !address.empty() && addressOf(host) == address) : wildcard) {
                        candidates.push_back(&s);
                        break;
                    }
                }
            }
            if (candidates.empty()) continue;
            for (const ApacheSection* s : candidates) {
                if (s->Names(name)) return s;
            }
            return candidates.front();
        }
    }
    return nullptr;
}
