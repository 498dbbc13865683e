#include "common/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/AtomicFile.h"
#include "common/UniqueFd.h"
#include "common/Utf8Conv.h"

bool ReadFileBytes(const std::string& path, std::string& bytes, std::size_t maxBytes) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) return false;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) return false;
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    // Read to the end rather than trusting the size: files under /proc report 0.
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd.Get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.append(chunk, static_cast<std::size_t>(n));
        if (data.size() > maxBytes) return false;
    }
    bytes = std::move(data);
    return true;
}

bool ReadFileBytes(const std::wstring& path, std::string& bytes, std::size_t maxBytes) {
    return ReadFileBytes(WideToUtf8(path), bytes, maxBytes);
}

std::wstring BytesToText(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    for (char c : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return text;
}

std::string TextToBytes(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned long>(text[i]) < 0x100) {
            bytes.push_back(static_cast<char>(text[i]));
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && static_cast<unsigned long>(text[end]) >= 0x100) ++end;
        bytes += WideToUtf8(text.substr(i, end - i));
        i = end;
    }
    return bytes;
}

bool ReadTextFile(const std::string& path, std::wstring& text) {
    std::string bytes;
    const bool ok = ReadFileBytes(path, bytes);
    text = BytesToText(bytes);
    return ok;
}

bool ReadTextFile(const std::wstring& path, std::wstring& text) { return ReadTextFile(WideToUtf8(path), text); }

void WriteTextFile(std::wstring_view text, const std::string& path) { ReplaceFileAtomic(path, TextToBytes(text)); }

void WriteTextFile(std::wstring_view text, const std::wstring& path) { WriteTextFile(text, WideToUtf8(path)); }
