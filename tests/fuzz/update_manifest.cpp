// Manifests of any content: the parser must not fail, and whatever it accepts
// lists only paths that stay inside the package and reads back the same after
// being written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/PackageManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    PackageManifest manifest;
    std::string why;
    if (!ParsePackageManifest(text, manifest, &why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    for (const auto& [path, file] : manifest.files)
        if (!IsSafePackagePath(path) || file.mode > 0777) std::abort();
    PackageManifest again;
    if (!ParsePackageManifest(FormatPackageManifest(manifest), again, &why)) std::abort();
    if (FormatPackageManifest(again) != FormatPackageManifest(manifest)) std::abort();
    return 0;
}
