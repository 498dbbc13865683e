/*
 * Gives archive reading one positioned-read call over either an open regular file or a caller's
 * memory block. Opening by descriptor or by path both end in OpenDescriptor, which owns the
 * descriptor from then on and fixes the archive's start and size. ReadAt then addresses bytes from
 * that start, so offsets are the same in both cases.
 */
#include "common/ZipSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Zip.h"

ZipSource::~ZipSource() { Close(); }

void ZipSource::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    memory_ = nullptr;
    size_ = start_ = 0;
}

int ZipSource::OpenHandle(int fd) {
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kZipNotDiskFile;
    // A close-on-exec copy is kept, so the caller may close or move its own descriptor freely.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return kZipDuplicateFailed;
    return OpenDescriptor(copy);
}

int ZipSource::OpenFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kZipNoFile;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kZipNoFile;
    }
    return OpenDescriptor(fd);
}

int ZipSource::OpenDescriptor(int fd) {
    struct stat st{};
    // Example: a descriptor at offset 100 of a 1100-byte file gives start_ 100 and size_ 1000.
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0 || fstat(fd, &st) != 0 || st.st_size < here) {
        // The descriptor was already taken over, so it is closed on failure too.
        close(fd);
        return kZipBadArchive;
    }
    fd_ = fd;
    start_ = static_cast<std::uint64_t>(here);
    size_ = static_cast<std::uint64_t>(st.st_size) - start_;
    return kZipOk;
}

int ZipSource::OpenMemory(const void* data, std::size_t length) {
    if (!data) return kZipBadArgs;
    memory_ = static_cast<const unsigned char*>(data);
    size_ = length;
    return kZipOk;
}

bool ZipSource::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const {
    // Written as n > size_ - offset so that offset + n cannot overflow; with size_ 1000, offset
    // 990 and n 20 fail here.
    if (offset > size_ || n > size_ - offset) return false;
    if (n == 0) return true;
    if (memory_) {
        std::memcpy(buffer, memory_ + offset, n);
        return true;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t at = start_ + offset;
    while (n > 0) {
        ssize_t got = pread(fd_, out, n, static_cast<off_t>(at));
        // A signal before any byte arrived is retried; a return of 0 means the file is now shorter
        // than size_, so the read fails.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}
