#pragma once
// The names of one deployment, decided once and asked by every step: the
// requested domains in their normal form, whether a name may enter files and
// configurations, and the IPv4 addresses of every name the run meets, looked
// up at most once. A name that stops resolving half-way through a run keeps
// the answer it gave first, so no two steps of one run disagree about it.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "deploy/SiteInfo.h"

class DomainPlan {
public:
    // The IPv4 addresses of a name as dotted text, preferred first; empty when
    // it does not resolve.
    using Resolver = std::function<std::vector<std::string>(const std::wstring& name)>;
    // The machine's name resolution.
    static Resolver SystemResolver();

    explicit DomainPlan(Resolver resolver = SystemResolver());

    // Removes all white space, lower-cases, drops empty names and repeats
    // (the first stays): what a requested domain name means.
    static SiteAddrList Normalize(const SiteAddrList& names);

    // Takes the requested domains in their normal form, each checked once as
    // a host name; a name that is none is answered by IsUsableName.
    const SiteAddrList& Plan(const SiteAddrList& requested);
    const SiteAddrList& Requested() const { return requested; }

    // Whether the name, exactly as given, may name files and enter a server's
    // configuration.
    bool IsUsableName(const std::wstring& name) const;
    // Acceptable as a domain name once white space is removed, and resolves.
    bool IsValidSiteAddr(const std::wstring& name) const;
    // Both names resolve and share an IPv4 address.
    bool HaveSameAddress(const std::wstring& first, const std::wstring& second) const;
    // The name and its www twin share an address (the twin may be certified
    // with it).
    bool TwinSharesAddress(const std::wstring& name) const;
    // The preferred IPv4 address; empty when the name does not resolve.
    std::wstring AddressOf(const std::wstring& name) const;

private:
    const std::vector<std::string>& Addresses(const std::wstring& name) const;

    Resolver resolve;
    SiteAddrList requested;
    // Remembered answers: asking again never changes one.
    mutable std::map<std::wstring, bool> usable;
    // By the name without white space, in lower case.
    mutable std::map<std::wstring, std::vector<std::string>> addresses;
};
