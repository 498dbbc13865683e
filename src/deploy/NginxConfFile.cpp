/*
 * Reads and writes nginx.conf as one wide character per byte and converts configuration values to
 * real text. Reading widens each byte to a character in U+0000 to U+00FF. Writing narrows those
 * back to single bytes and encodes only characters above U+00FF as UTF-8, so read-then-write
 * leaves untouched bytes exactly as they were.
 */
#include "deploy/NginxConfFile.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/AtomicFile.h"
#include "common/Utf8Conv.h"

bool NginxFileExists(const std::wstring& path) {
    struct stat st {};
    return ::stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReadNginxConfFile(const std::wstring& path, std::wstring& text) {
    text.clear();
    std::ifstream in(WideToUtf8(path), std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    text.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned char first, so bytes 0x80 to 0xFF become U+0080 to U+00FF, not negative values.
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    }
    return true;
}

void WriteNginxConfFile(const std::wstring& path, const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Characters below 0x100 are written back as one byte each. A run of higher characters is
        // encoded as UTF-8 in one piece.
        if (static_cast<unsigned long>(text[i]) < 0x100) {
            bytes.push_back(static_cast<char>(text[i++]));
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && static_cast<unsigned long>(text[j]) >= 0x100) ++j;
        bytes += WideToUtf8(std::wstring_view(text).substr(i, j - i));
        i = j;
    }
    ReplaceFileAtomic(WideToUtf8(path), bytes);
}

std::wstring NginxConfValueToWide(const std::wstring& value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (wchar_t c : value) {
        if (static_cast<unsigned long>(c) >= 0x100) return value;  // already real text
        bytes.push_back(static_cast<char>(c));
    }
    return Utf8ToWideLenient(bytes);
}
