/*
 * Decides which folder nginx serves a request path from within one server block, following nginx's
 * choice of location. FindLocation takes an exact match at once. Otherwise it takes the longest
 * prefix and searches inside it; unless that prefix is ^~, it then tries regular-expression
 * locations in text order. The result is the chain of nested locations that applies.
 * FindNginxPathFolder walks that chain from the outside in, letting inner root, alias and index
 * directives override outer ones. It returns a root, an alias file or a refusal text.
 */
#include "deploy/nginx/NginxLocations.h"

#include <vector>

#include "deploy/nginx/NginxServerNames.h"

namespace {

// Named is also the result for an unknown two-word modifier and for a location with no arguments
// or more than two.
enum class Modifier { Prefix, NoRegex, Exact, Regex, RegexCaseless, Named };

struct Location {
    std::size_t index = 0;
    Modifier mod = Modifier::Named;
    std::string name;
};

// "location [modifier] name", the modifier also written against the name
// ("=/x", "~*\.php$") as nginx accepts it.
Location ReadLocation(const ByteText& text, const NginxConf& conf, std::size_t i) {
    const NginxDirective& d = conf.directives[i];
    Location l;
    l.index = i;
    // Example: "location ~* \.php$" gives RegexCaseless with the name \.php$, and "location = /x"
    // gives Exact with /x.
    if (d.argCount == 2) {
        const std::string mod = NginxArg(text, conf, d, 0).Bytes();
        l.name = NginxArg(text, conf, d, 1).Bytes();
        l.mod = mod == "=" ? Modifier::Exact : mod == "^~" ? Modifier::NoRegex : mod == "~" ? Modifier::Regex
                : mod == "~*" ? Modifier::RegexCaseless : Modifier::Named;
        return l;
    }
    if (d.argCount != 1) return l;
    std::string name = NginxArg(text, conf, d, 0).Bytes();
    if (name.starts_with("=")) {
        l.mod = Modifier::Exact;
        name.erase(0, 1);
    } else if (name.starts_with("^~")) {
        l.mod = Modifier::NoRegex;
        name.erase(0, 2);
    } else if (name.starts_with("~*")) {
        l.mod = Modifier::RegexCaseless;
        name.erase(0, 2);
    } else if (name.starts_with("~")) {
        l.mod = Modifier::Regex;
        name.erase(0, 1);
    } else if (!name.starts_with("@")) {
        l.mod = Modifier::Prefix;
    }
    l.name = std::move(name);
    return l;
}

std::vector<Location> LocationsIn(const ByteText& text, const NginxConf& conf, std::size_t parent) {
    std::vector<Location> out;
    const NginxDirective& p = conf.directives[parent];
    // A block's descendants run from its index plus one to lastDescendant, so only that range is
    // searched. The parent test keeps direct children only.
    for (std::size_t j = parent + 1; j <= p.lastDescendant && j < conf.directives.size(); ++j) {
        const NginxDirective& d = conf.directives[j];
        if (d.parent == static_cast<int>(parent) && d.isBlock && NginxNameIs(text, d, "location"))
            out.push_back(ReadLocation(text, conf, j));
    }
    return out;
}

struct Found {
    std::vector<Location> chain;  // outermost first
    bool final = false;           // an exact or regular-expression match ends the search
};

Found FindLocation(const ByteText& text, const NginxConf& conf, std::size_t parent, std::string_view path,
                   int nesting) {
    Found found;
    if (nesting > 32) return found;
    const std::vector<Location> locations = LocationsIn(text, conf, parent);
    const Location* prefix = nullptr;
    for (const Location& l : locations) {
        // An exact match returns at once, even when a longer matching prefix came earlier.
        if (l.mod == Modifier::Exact && l.name == path) {
            found.chain.push_back(l);
            found.final = true;
            return found;
        }
        // The comparison is strict, so on equal lengths the first in text order stays. Example:
        // for /img/a.png, "/" and "/img/" both match, and "/img/" wins.
        if ((l.mod == Modifier::Prefix || l.mod == Modifier::NoRegex) && path.starts_with(l.name) &&
            (!prefix || l.name.size() > prefix->name.size()))
            prefix = &l;
    }
    bool regexSearch = true;
    if (prefix) {
        found.chain.push_back(*prefix);
        // Locations nested in the chosen prefix are searched with the same path, and a final match
        // inside ends the search here.
        Found inner = FindLocation(text, conf, prefix->index, path, nesting + 1);
        found.chain.insert(found.chain.end(), inner.chain.begin(), inner.chain.end());
        if (inner.final) {
            found.final = true;
            return found;
        }
        // ^~ stops the regular-expression search at this level. After a plain prefix, a matching
        // expression replaces the whole chain, including what was found inside the prefix.
        regexSearch = prefix->mod != Modifier::NoRegex;
    }
    if (!regexSearch) return found;
    for (const Location& l : locations) {
        if (l.mod != Modifier::Regex && l.mod != Modifier::RegexCaseless) continue;
        if (!NginxRegexMatches(l.name, path, l.mod == Modifier::RegexCaseless)) continue;
        Found inner = FindLocation(text, conf, l.index, path, nesting + 1);
        // assign drops the prefix chain already built, since a regular-expression match takes its
        // place.
        found.chain.assign(1, l);
        found.chain.insert(found.chain.end(), inner.chain.begin(), inner.chain.end());
        found.final = true;
        return found;
    }
    return found;
}

// Only direct children that are not blocks count, and the first of that name wins.
const NginxDirective* Own(const ByteText& text, const NginxConf& conf, std::size_t block, std::string_view name) {
    const NginxDirective& b = conf.directives[block];
    for (std::size_t j = block + 1; j <= b.lastDescendant && j < conf.directives.size(); ++j) {
        const NginxDirective& d = conf.directives[j];
        if (d.parent == static_cast<int>(block) && !d.isBlock && NginxNameIs(text, d, name)) return &d;
    }
    return nullptr;
}

}  // namespace

NginxPathFolder FindNginxPathFolder(const ByteText& text, const NginxConf& conf, std::size_t server,
                                    std::string_view path) {
    NginxPathFolder f;
    // The server's own root and index are the starting values, before any location.
    const NginxDirective* root = Own(text, conf, server, "root");
    const NginxDirective* alias = nullptr;
    const Location* aliasAt = nullptr;
    const NginxDirective* index = Own(text, conf, server, "index");
    const Found found = FindLocation(text, conf, server, path, 0);
    // An inner location inherits what the outer ones set.
    for (const Location& l : found.chain) {
        if (const NginxDirective* r = Own(text, conf, l.index, "root")) {
            root = r;
            // A root later in the chain clears an outer alias. A location holding both root and
            // alias gives root, since alias is only looked at without one.
            alias = nullptr;
        } else if (const NginxDirective* a = Own(text, conf, l.index, "alias")) {
            alias = a;
            aliasAt = &l;
        }
        if (const NginxDirective* i = Own(text, conf, l.index, "index")) index = i;
    }
    if (index) {
        f.hasIndex = true;
        f.indexRaw = NginxRawArgs(text, conf, *index);
    }
    if (alias) {
        const ByteText value = NginxArg(text, conf, *alias, 0);
        const std::wstring shown = L"nginx reads " + ByteText::FromBytes(std::string(path)).ToReal() +
                                   L" of this site through \"alias " + value.ToReal() + L"\" in ";
        // Exact counts with the prefix kinds: its name is the whole path, so stripping the name
        // below leaves the alias alone.
        const bool prefix = aliasAt->mod == Modifier::Prefix || aliasAt->mod == Modifier::NoRegex ||
                            aliasAt->mod == Modifier::Exact;
        if (!prefix) {
            // There the alias is the file's whole path, built from what the
            // expression captures of each request.
            f.refusal = shown + L"the regular-expression location " + ByteText::FromBytes(aliasAt->name).ToReal() +
                        L", which names the file through the expression's captures";
            return f;
        }
        if (value.Bytes().find('$') != std::string::npos) {
            f.refusal = shown + L"location " + ByteText::FromBytes(aliasAt->name).ToReal() +
                        L", which names its folder through a variable";
            return f;
        }
        // The location's prefix is replaced by the alias, slash or none.
        const std::string file = value.Bytes() + std::string(path.substr(aliasAt->name.size()));
        std::string asRoot = value.Bytes();
        if (!asRoot.empty() && asRoot.back() != '/') asRoot += '/';
        // Example: location / with alias /srv/www/ and path /a.png gives /srv/www/a.png either
        // way, so the alias is reported as a root. Location /img/ with alias /data/ gives
        // /data/a.png, not /data/img/a.png, so only the file is reported.
        if (file == asRoot + std::string(path.substr(1))) {
            f.hasRoot = true;
            f.rootValue = value;
            f.rootRaw = NginxRawArgs(text, conf, *alias);
        } else {
            f.aliasFile = ByteText::FromBytes(file);
        }
        return f;
    }
    // With no alias in force, the root comes from the innermost location that sets one, else from
    // the server. With neither, the result has no root.
    if (root) {
        f.hasRoot = true;
        f.rootValue = NginxArg(text, conf, *root, 0);
        f.rootRaw = NginxRawArgs(text, conf, *root);
    }
    return f;
}
