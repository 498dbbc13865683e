/*
 * Thin wrappers: wide paths become UTF-8 and go to the narrow forms, reads go to
 * platform::ReadWholeFile and writes to ReplaceFileAtomic.
 */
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

bool ReadTextFile(const std::string& path, ByteText& text) {
    std::string bytes;
    const bool ok = ReadFileBytes(path, bytes);
    // The text is set even when the read fails, from whatever bytes came back.
    text = ByteText::FromBytes(bytes);
    return ok;
}

bool ReadTextFile(const std::wstring& path, ByteText& text) { return ReadTextFile(WideToUtf8(path), text); }

// Any exception from ReplaceFileAtomic passes through.
void WriteTextFile(const ByteText& text, const std::string& path) { ReplaceFileAtomic(path, text.Bytes()); }

void WriteTextFile(const ByteText& text, const std::wstring& path) { WriteTextFile(text, WideToUtf8(path)); }
