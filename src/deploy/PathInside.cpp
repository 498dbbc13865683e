/*
 * Decides whether a path, with symbolic links resolved, lies inside a folder. Within does the work
 * for every public check: it rejects relative paths and "." or ".." elements, resolves both sides
 * with weakly_canonical and compares them element by element. EntryStaysInsideAny checks only an
 * entry's parent, so the entry itself is never followed.
 */
#include "deploy/PathInside.h"

#include <filesystem>
#include <system_error>

#include "common/Utf8Conv.h"

namespace fs = std::filesystem;

namespace {

bool Within(const std::wstring& path, const std::wstring& folder, bool orItself) {
    const fs::path p(WideToUtf8(path));
    if (!p.is_absolute() || folder.empty()) return false;
    for (const fs::path& part : p) {
        if (part == "." || part == "..") return false;
    }
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return false;
    const fs::path base = fs::weakly_canonical(fs::path(WideToUtf8(folder)), ec);
    if (ec) return false;
    auto b = base.begin(), r = real.begin();
    // The walk stops at an empty element, which a base written with a trailing "/" ends in.
    // Example: for "/srv/www/site.conf" inside "/srv/www", the elements "/", "srv" and "www" match
    // and r is left at "site.conf".
    for (; b != base.end() && !b->empty(); ++b, ++r) {
        if (r == real.end() || *r != *b) return false;
    }
    // Without orItself the folder itself does not count: "/srv/www" checked against "/srv/www"
    // leaves r at the end and gives false.
    return orItself || r != real.end();
}

}  // namespace

bool StaysInside(const std::wstring& path, const std::wstring& folder) { return Within(path, folder, false); }

bool StaysInsideAny(const std::wstring& path, const std::vector<std::wstring>& folders) {
    for (const std::wstring& folder : folders) {
        if (StaysInside(path, folder)) return true;
    }
    return false;
}

bool FolderWithinAny(const std::wstring& folder, const std::vector<std::wstring>& folders) {
    for (const std::wstring& f : folders) {
        if (Within(folder, f, true)) return true;
    }
    return false;
}

bool EntryStaysInsideAny(const std::wstring& path, const std::vector<std::wstring>& folders) {
    const fs::path p(WideToUtf8(path));
    // A path with no file name, such as one ending in "/", names no entry.
    if (!p.is_absolute() || !p.has_filename()) return false;
    for (const fs::path& part : p) {
        if (part == "." || part == "..") return false;
    }
    std::wstring folder;
    return TryUtf8ToWide(p.parent_path().string(), folder) && FolderWithinAny(folder, folders);
}

std::wstring RealPathOf(const std::wstring& path) {
    std::error_code ec;
    // Unlike weakly_canonical, canonical fails when any element is missing, so a missing path
    // gives empty. So does a result that cannot be turned into wide text.
    const fs::path real = fs::canonical(fs::path(WideToUtf8(path)), ec);
    std::wstring wide;
    if (ec || !TryUtf8ToWide(real.string(), wide)) return {};
    return wide;
}
