#pragma once
// The archive behind a ZipHandle: the end record and central directory, the
// entry information, and at most one entry being read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Zip.h"
#include "common/ZipSource.h"

class ZipEntryStream;

class ZipArchive {
public:
    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Kinds and result codes as for ZipOpen.
    int Open(const void* source, std::size_t length, int kind);
    int GetEntry(int index, ZipEntry* entry);
    int FindEntry(const std::wstring& name, bool ignoreCase, int* index, ZipEntry* entry);
    // delivered (optional) receives the bytes written by a memory extraction.
    int ExtractEntry(int index, void* target, std::size_t length, int kind, std::size_t* delivered = nullptr);
    int Close();

    int EntryCount() const { return static_cast<int>(entries_.size()); }

private:
    struct CentralEntry {
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint16_t dosTime = 0;
        std::uint16_t dosDate = 0;
        std::uint32_t crc = 0;
        std::uint32_t compressedSize = 0;
        std::uint32_t uncompressedSize = 0;
        std::uint32_t externalAttributes = 0;
        std::uint64_t localHeaderOffset = 0;  // corrected for bytes before the archive
        std::string rawName;
        std::wstring name;
    };

    int ReadDirectory();
    // Checks the local header; gives where the data starts and the local extra field.
    int CheckLocalHeader(const CentralEntry& e, std::uint64_t* dataOffset, std::string* extra) const;
    int OpenEntry(int index);
    void CloseEntry();
    int ExtractToDescriptor(int index, int fd);
    int ExtractToFile(int index, const std::wstring& path);
    int ExtractToMemory(int index, void* buffer, std::size_t length, std::size_t* delivered);
    // Absolute path below the base folder, or "" when the path would leave it.
    std::string ResolveBelowBase(const std::wstring& path) const;

    ZipSource source_;
    std::vector<CentralEntry> entries_;
    std::string baseFolder_;  // current folder at opening, with a trailing "/"
    std::unique_ptr<ZipEntryStream> stream_;
    int streamIndex_ = -1;
    int memoryIndex_ = -1;  // entry open for memory extraction
    int lastIndex_ = -1;
    ZipEntry lastEntry_;
};
