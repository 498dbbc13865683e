#include "common/ZipEntryStream.h"

#include <algorithm>
#include <cstring>

#include "common/ZipSource.h"

namespace {
constexpr std::size_t kInputChunk = 16384;
}

ZipEntryStream::ZipEntryStream(const ZipSource& source, const Params& params)
    : source_(source), params_(params), input_(kInputChunk) {
    readOffset_ = params.dataOffset;
    compressedLeft_ = params.compressedSize;
    outputLeft_ = params.uncompressedSize;
    crc_ = crc32(0L, Z_NULL, 0);
    if (params.method == 8) {
        // Raw deflate (no zlib header), 32 KB window.
        ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
        inflating_ = ok_;
    } else if (params.method == 0) {
        ok_ = params.compressedSize == params.uncompressedSize;
    } else {
        ok_ = false;
    }
    // An empty entry delivers no byte to check, so check its CRC here.
    if (params.uncompressedSize == 0 && params.crc != 0) ok_ = false;
}

ZipEntryStream::~ZipEntryStream() {
    if (inflating_) inflateEnd(&zs_);
}

long ZipEntryStream::Fail() {
    ok_ = false;
    return -1;
}

bool ZipEntryStream::Refill() {
    std::size_t n = std::min<std::size_t>(kInputChunk, compressedLeft_);
    if (n == 0 || !source_.ReadAt(readOffset_, input_.data(), n)) return false;
    readOffset_ += n;
    compressedLeft_ -= static_cast<std::uint32_t>(n);
    zs_.next_in = input_.data();
    zs_.avail_in = static_cast<uInt>(n);
    return true;
}

long ZipEntryStream::Read(void* buffer, std::size_t n) {
    if (!ok_) return -1;
    std::size_t want = std::min<std::size_t>(n, outputLeft_);
    if (want == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t produced = 0;
    if (params_.method == 0) {
        if (!source_.ReadAt(readOffset_, out, want)) return Fail();
        readOffset_ += want;
        produced = want;
    } else {
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(want);
        while (zs_.avail_out > 0) {
            // With all input taken, inflate may still hold output; when it
            // has none either, it answers Z_BUF_ERROR: the data ended early.
            if (zs_.avail_in == 0 && compressedLeft_ > 0 && !Refill()) return Fail();
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK) return Fail();
        }
        produced = want - zs_.avail_out;
        // The deflate stream ended, but the entry is recorded as longer.
        if (produced < want) return Fail();
    }
    crc_ = crc32(crc_, out, static_cast<uInt>(produced));
    outputLeft_ -= static_cast<std::uint32_t>(produced);
    if (outputLeft_ == 0 && crc_ != params_.crc) return Fail();
    return static_cast<long>(produced);
}
