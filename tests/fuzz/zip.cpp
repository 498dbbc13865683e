// Fuzzes the ZIP reader over untrusted archive bytes: open from memory, list,
// find by name, and extract every entry to memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Zip.h"
#include "common/ZipArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ZipHandlePtr h(ZipOpen(data, size, kZipMemory));
    if (!h) return 0;
    ZipEntry info;
    if (ZipGetEntry(h.get(), -1, &info) != kZipOk) return 0;
    const int count = info.index;
    std::vector<char> buffer(4096);
    for (int i = 0; i < count; ++i) {
        ZipEntry e;
        if (ZipGetEntry(h.get(), i, &e) != kZipOk) continue;
        int found = -1;
        ZipEntry again;
        ZipFindEntry(h.get(), e.name.c_str(), true, &found, &again);
        // Deflate can blow a small input up a thousandfold; a few MB show
        // every path without slowing the run down.
        std::size_t total = 0;
        while (total < (4u << 20)) {
            std::size_t got = 0;
            if (h->archive->ExtractEntry(i, buffer.data(), buffer.size(), kZipMemory, &got) != kZipMoreData) break;
            if (got == 0 || got > buffer.size()) __builtin_trap();
            total += got;
        }
    }
    return 0;
}
