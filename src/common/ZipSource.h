#pragma once
// Where a ZIP archive's bytes come from: a duplicated file descriptor, a file
// opened by name, or a memory block the caller keeps alive. Reads are
// positioned (pread), so the caller's own descriptor offset is never moved.
#include <cstddef>
#include <cstdint>
#include <string>

class ZipSource {
public:
    ZipSource() = default;
    ~ZipSource();
    ZipSource(const ZipSource&) = delete;
    ZipSource& operator=(const ZipSource&) = delete;

    // Each returns 0 or a ZIP result code. The archive starts at the
    // descriptor's current offset (it may sit in the middle of a file).
    int OpenHandle(int fd);
    int OpenFile(const std::string& path);
    int OpenMemory(const void* data, std::size_t length);
    void Close();

    bool IsOpen() const { return fd_ >= 0 || memory_ != nullptr; }
    std::uint64_t Size() const { return size_; }
    // Reads exactly n bytes at offset (from the archive's start).
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const;

private:
    int OpenDescriptor(int fd);  // takes fd over

    int fd_ = -1;
    std::uint64_t start_ = 0;
    std::uint64_t size_ = 0;
    const unsigned char* memory_ = nullptr;
};
