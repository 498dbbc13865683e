#pragma once
// Read-only ZIP archives behind a small handle interface with numeric result
// codes (the only error numbers of the system). Archives come from an open
// file descriptor, a file name or a memory block; entries are extracted to a
// descriptor, a file or a memory buffer. ZIP64, spanned and encrypted
// archives are not supported.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Result codes.
inline constexpr int kZipOk = 0;
inline constexpr int kZipDuplicateFailed = 0x100;     // duplicating the source descriptor
inline constexpr int kZipNoFile = 0x200;              // opening the archive or creating the target
inline constexpr int kZipWriteFailed = 0x400;         // writing the target, or reading the entry for it
inline constexpr int kZipNotFound = 0x500;            // ZipFindEntry: no such name
inline constexpr int kZipMoreData = 0x600;            // memory extraction delivered data; call again
inline constexpr int kZipLocalHeaderMismatch = 0x700; // local header disagrees with the directory
inline constexpr int kZipLocalHeaderRead = 0x800;     // reading the local header or its extra field
inline constexpr int kZipBadArgs = 0x10000;
inline constexpr int kZipNotReadable = 0x80000;       // handle is not an archive open for reading
inline constexpr int kZipAlreadyOpen = 0x1000000;
inline constexpr int kZipNotDiskFile = 0x2000000;     // source descriptor is not a regular file
inline constexpr int kZipMemoryReadFailed = 0x5000000;  // memory extraction: bad or corrupt data
inline constexpr int kZipBadArchive = -1;             // end record or central directory unreadable
inline constexpr int kZipBadEndRecord = -103;         // end record or directory inconsistent

// Source and target kinds.
inline constexpr int kZipHandle = 1;    // pointer to an int file descriptor
inline constexpr int kZipFileName = 2;  // const wchar_t* path
inline constexpr int kZipMemory = 3;    // bytes of the given length

// Windows file attributes, as entries report them.
inline constexpr std::uint32_t kZipAttrReadOnly = 0x1;
inline constexpr std::uint32_t kZipAttrHidden = 0x2;
inline constexpr std::uint32_t kZipAttrSystem = 0x4;
inline constexpr std::uint32_t kZipAttrDirectory = 0x10;
inline constexpr std::uint32_t kZipAttrArchive = 0x20;
inline constexpr std::uint32_t kZipAttrNormal = 0x80;

// 100-nanosecond intervals since 1601-01-01 UTC, as a Windows FILETIME.
using ZipFileTime = std::uint64_t;

struct ZipEntry {
    int index = 0;  // for the query with index -1: the number of entries
    std::wstring name;
    std::uint32_t attributes = 0;
    ZipFileTime accessTime = 0;
    ZipFileTime creationTime = 0;
    ZipFileTime modificationTime = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
};

class ZipArchive;

struct ZipHandle {
    int kind = 1;  // 1: an archive open for reading
    std::unique_ptr<ZipArchive> archive;
    ~ZipHandle();
};

// The result code of this thread's last handle call.
extern thread_local int g_zipLastError;

// Returns null on failure, with the code in g_zipLastError.
ZipHandle* ZipOpen(const void* source, std::size_t length, int kind);
int ZipGetEntry(ZipHandle* handle, int index, ZipEntry* entry);
int ZipFindEntry(ZipHandle* handle, const wchar_t* name, bool ignoreCase, int* index, ZipEntry* entry);
// Kind 2 writes the file below the folder that was current when the archive
// was opened; a path that would leave it is refused (kZipNoFile).
int ZipExtractEntry(ZipHandle* handle, int index, void* target, std::size_t length, int kind);
int ZipClose(ZipHandle* handle);

struct ZipHandleCloser {
    void operator()(ZipHandle* handle) const { ZipClose(handle); }
};
using ZipHandlePtr = std::unique_ptr<ZipHandle, ZipHandleCloser>;
