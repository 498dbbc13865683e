#include "platform/ModuleResource.h"

// Bounds of the section the linker builds from every linked resource list;
// weak, so that a program that links no resource sees none.
extern "C" {
extern const platform::ModuleResourceEntry __start_vantreo_resources[] __attribute__((weak));
extern const platform::ModuleResourceEntry __stop_vantreo_resources[] __attribute__((weak));
}

namespace platform {
namespace {

bool SameType(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool FindResource(std::string_view type, int id, std::string_view& bytes) {
    if (!__start_vantreo_resources || !__stop_vantreo_resources) return false;
    for (const ModuleResourceEntry* e = __start_vantreo_resources; e != __stop_vantreo_resources; ++e) {
        if (e->id != id || !e->type || !SameType(e->type, type)) continue;
        bytes = std::string_view(reinterpret_cast<const char*>(e->begin), static_cast<std::size_t>(e->end - e->begin));
        return true;
    }
    return false;
}

}  // namespace platform
