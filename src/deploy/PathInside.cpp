#include "deploy/PathInside.h"

#include <filesystem>
#include <system_error>

#include "common/Utf8Conv.h"

namespace fs = std::filesystem;

bool StaysInside(const std::wstring& path, const std::wstring& folder) {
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
    for (; b != base.end() && !b->empty(); ++b, ++r) {
        if (r == real.end() || *r != *b) return false;
    }
    return r != real.end();
}

bool StaysInsideAny(const std::wstring& path, const std::vector<std::wstring>& folders) {
    for (const std::wstring& folder : folders) {
        if (StaysInside(path, folder)) return true;
    }
    return false;
}
