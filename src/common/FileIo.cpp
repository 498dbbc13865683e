#include "common/FileIo.h"

#include "common/AtomicFile.h"
#include "common/Utf8Conv.h"
#include "platform/FileRead.h"

bool ReadFileBytes(const std::string& path, std::string& bytes, std::size_t maxBytes) {
    return platform::ReadWholeFile(path, bytes, maxBytes);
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

bool ReadTextFile(const std::string& path, ByteText& text) {
    std::string bytes;
    const bool ok = ReadFileBytes(path, bytes);
    text = ByteText::FromBytes(bytes);
    return ok;
}

bool ReadTextFile(const std::wstring& path, ByteText& text) { return ReadTextFile(WideToUtf8(path), text); }

void WriteTextFile(const ByteText& text, const std::string& path) { ReplaceFileAtomic(path, text.Bytes()); }

void WriteTextFile(const ByteText& text, const std::wstring& path) { WriteTextFile(text, WideToUtf8(path)); }
