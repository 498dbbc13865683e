/*
 * Builds and queries the set of host names and ports to which a redirect met during verification
 * may be followed. OfDeployment fills one scope from the verified sites, from their www twins
 * where the plan says they share an address, and from the served records whose address matches a
 * name already kept. AddName and AddPort filter each value as it enters, so names_ holds no
 * address literal or loopback name and ports_ holds only values from 1 to 65535. WhyNotFollowed
 * checks the host first, then the port, and returns an empty string only when both are in the
 * scope.
 */
#include "deploy/VerifyRedirectScope.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/HostNameCompare.h"
#include "common/Utf8Conv.h"
#include "deploy/DomainPlan.h"
#include "deploy/HostName.h"

namespace {

// localhost and its subdomains resolve to loopback by definition, whatever
// a configuration calls them.
bool IsLoopbackName(const std::wstring& name) {
    // Compared after lowering the case, so "LocalHost" and "api.LOCALHOST" match; the suffix keeps
    // its dot, so "mylocalhost" is not taken for loopback.
    const std::wstring lower = LowerAscii(name);
    return lower == L"localhost" || lower.ends_with(L".localhost");
}

bool IsNumberLabel(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        label.remove_prefix(2);
        return std::all_of(label.begin(), label.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    }
    // Without a prefix the label must be decimal digits, at least one: an empty last label, as in
    // "a..", is not a number.
    return !label.empty() && std::all_of(label.begin(), label.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// An IPv6 address in brackets, or a host whose last label is a number: URL
// parsers read "127.1", "2130706433" and "0x7f.1" as IPv4 addresses too.
bool IsAddressLiteral(std::string_view host) {
    if (host.starts_with('[')) return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    // Only the last label decides: "example.123" counts as an address, while "123.example" does
    // not.
    return IsNumberLabel(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

}  // namespace

void VerifyRedirectScope::AddName(const std::wstring& name) {
    // The address test runs on the lenient UTF-8 form, the same form WhyNotFollowed receives; a
    // rejected name is dropped without a trace.
    if (!IsUsableDomainName(name) || IsAddressLiteral(WideToUtf8Lenient(name)) || IsLoopbackName(name)) return;
    names_.push_back(name);
}

void VerifyRedirectScope::AddPort(int port) {
    // Ports outside 1 to 65535, such as 0, are dropped. Duplicates are kept and only lengthen the
    // linear search in WhyNotFollowed.
    if (port > 0 && port <= 65535) ports_.push_back(port);
}

VerifyRedirectScope VerifyRedirectScope::OfDeployment(const VerifySiteList& verified, const SiteInfoList& served,
                                                      const DomainPlan& plan) {
    VerifyRedirectScope scope;
    for (const VerifySiteInfo& v : verified) {
        scope.AddName(v.domain);
        scope.AddPort(v.port);
        if (plan.TwinSharesAddress(v.domain)) scope.AddName(WwwTwinOf(v.domain));
    }
    // This runs after every name is in, so a served record for an added www twin also contributes
    // its port.
    for (const SiteInfo& s : served) {
        const bool named = std::any_of(scope.names_.begin(), scope.names_.end(),
                                       [&](const std::wstring& n) { return EqualsNoCase(n, s.siteAddr); });
        // Only records whose address equals a kept name, ignoring case, add their port. For
        // example, verified example.com:443 plus a served example.com:8443 record gives ports 443
        // and 8443.
        if (named) scope.AddPort(s.sitePort);
    }
    return scope;
}

std::string VerifyRedirectScope::WhyNotFollowed(const std::string& host, int port) const {
    // Address literals are refused before any name lookup, because AddName never keeps one.
    if (IsAddressLiteral(host)) return "an IP address, not a name of these sites";
    const std::wstring wide = Utf8ToWideLenient(host);
    const bool named =
        std::any_of(names_.begin(), names_.end(), [&](const std::wstring& n) { return EqualsNoCase(n, wide); });
    if (!named) return "a host this deployment does not verify";
    // Ports are not tied to names: any kept port is accepted for any kept name.
    if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) {
        return "port " + std::to_string(port) + ", which the server here does not answer on";
    }
    return {};
}
