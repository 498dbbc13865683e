#pragma once
// Shared helpers of the ZIP reader's tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Zip.h"
#include "common/ZipArchive.h"

namespace ziptest {

inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(VANTREO_SOURCE_DIR) / "tests/common/zip_fixtures" / name;
}

inline std::string ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whole entry through memory extraction in chunks of `chunk` bytes; the
// final result code goes to *rc (0 when the entry ended cleanly).
inline std::string ExtractToString(ZipHandle* h, int index, std::size_t chunk, int* rc) {
    std::string all;
    std::vector<char> buffer(chunk);
    for (;;) {
        std::size_t got = 0;
        *rc = h->archive->ExtractEntry(index, buffer.data(), buffer.size(), kZipMemory, &got);
        if (*rc != kZipMoreData) return all;
        all.append(buffer.data(), got);
    }
}

}  // namespace ziptest
