#pragma once
// Module resources: byte blocks linked into a program at build time and found
// by their type and number, as a program finds the resources of its own image.
//
// A resource object file lists its blocks in the section "vantreo_resources";
// the linker gathers the lists of every object file it links. The build writes
// those files (skin/CMakeLists.txt); a program without any simply has none.
#include <cstddef>
#include <string_view>

namespace platform {

struct ModuleResourceEntry {
    const char* type;  // "ZIPRES", "XML", ...
    int id;
    const unsigned char* begin;
    const unsigned char* end;
};

#define VANTREO_MODULE_RESOURCE(var, type, id, begin, end)                                  \
    [[gnu::used, gnu::section("vantreo_resources")]] static const ::platform::ModuleResourceEntry \
        var = {type, id, begin, end}

// The bytes of the resource; false when the program holds no resource of that
// type (compared without regard to ASCII case) and number.
bool FindResource(std::string_view type, int id, std::string_view& bytes);

}  // namespace platform
