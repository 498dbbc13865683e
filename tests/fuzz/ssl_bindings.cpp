// Fuzzes the SSL binding table reader with arbitrary table files: it must
// not crash, and whatever it accepts is well-formed and can be deleted.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/HttpSslBindings.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A private machine root, removed when the run ends.
    static const struct Root {
        Root() {
            char pattern[] = "/tmp/fuzz-sslbindings-XXXXXX";
            if (!mkdtemp(pattern)) std::abort();
            path = pattern;
            setenv("VANTREO_ROOT", pattern, 1);
            std::filesystem::create_directories(path + "/etc/httpsys");
        }
        ~Root() { std::filesystem::remove_all(path); }
        std::string path;
    } root;
    std::ofstream(SslBindingTablePath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), size);

    std::vector<SslCertBinding> bindings;
    if (!ListSslCertBindings(&bindings).ok()) return 0;
    for (const auto& binding : bindings) {
        if (binding.certHash.size() != 40 || binding.appId.size() != 38 || !CanonicalIpPort(binding.ipPort))
            std::abort();
    }
    if (!bindings.empty()) {
        const auto first = *CanonicalIpPort(bindings.front().ipPort);
        if (!DeleteSslCertBinding(first).ok()) std::abort();
    }
    return 0;
}
