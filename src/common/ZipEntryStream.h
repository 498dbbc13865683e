#pragma once
// Reads one entry's data: stored bytes are copied, deflated bytes go through
// zlib's raw inflate. The entry must deliver exactly its recorded size with
// its recorded CRC-32; anything else (corrupt data, a stream that ends early,
// a wrong CRC) is a read error rather than a short entry.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class ZipSource;

class ZipEntryStream {
public:
    struct Params {
        std::uint64_t dataOffset = 0;
        std::uint32_t compressedSize = 0;
        std::uint32_t uncompressedSize = 0;
        std::uint16_t method = 0;  // 0 stored, 8 deflated
        std::uint32_t crc = 0;
    };
    ZipEntryStream(const ZipSource& source, const Params& params);
    ~ZipEntryStream();
    ZipEntryStream(const ZipEntryStream&) = delete;
    ZipEntryStream& operator=(const ZipEntryStream&) = delete;

    bool Ok() const { return ok_; }
    // Up to n bytes; 0 at the end of the entry, -1 on any error (sticky).
    long Read(void* buffer, std::size_t n);

private:
    bool Refill();
    long Fail();

    const ZipSource& source_;
    Params params_;
    std::vector<unsigned char> input_;
    z_stream zs_{};
    bool inflating_ = false;
    bool ok_ = true;
    std::uint64_t readOffset_ = 0;      // next compressed byte to fetch
    std::uint32_t compressedLeft_ = 0;  // compressed bytes not yet fetched
    std::uint32_t outputLeft_ = 0;      // uncompressed bytes still to deliver
    std::uint32_t crc_ = 0;
};
